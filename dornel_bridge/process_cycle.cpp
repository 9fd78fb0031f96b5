// The JACK side: copy the period's MIDI events into the event ring.
// Runs on the real-time thread: no allocation, no lock, no waiting.
#include "bridge.h"

#include <jack/midiport.h>

#include <cstring>

namespace {

constexpr jack_midi_data_t sysex_start = 0xf0;
constexpr jack_midi_data_t sysex_end = 0xf7;
constexpr jack_midi_data_t first_real_time = 0xf8;

// A system-exclusive message that reaches us in pieces, one JACK event each:
// PipeWire 1.4 carries MIDI as MIDI 2.0 packets and hands a long message on
// as one event per packet (F0 and 6 bytes, then 6 bytes each, the last
// ending in F7). As a record each, with a header each, a 1024-byte message
// would need more than the ring holds. The pieces are joined here and the
// message goes into the ring as one record, as if it had come whole. Only
// this thread touches these.
std::array<jack_midi_data_t, max_message_size> joined{};
std::size_t joined_size = 0;
bool joining = false;
// The pieces so far are longer than any message we send on: the rest of the
// message is passed over, and nothing of it is written.
bool joined_too_long = false;

// The cycle the callback ran for last (its first frame), and a fingerprint
// of the port's events then.
bool ran_before = false;
jack_nframes_t last_cycle = 0;
std::uint64_t last_contents = 0;

// The last cycle whose port had events. Periods the server did not run the
// bridge in are worth a line when MIDI had come that recently before them
// (a player between two notes, say): what came in them is gone unseen.
// Long silence before them makes a loss unlikely, and the line noise.
constexpr jack_nframes_t recent_midi_frames = 1 << 16; // about 1.4 s at 48 kHz
bool had_events = false;
jack_nframes_t last_event_cycle = 0;

// Writes one record, header and data, or counts it when the ring has no room
// for the whole record. Room for the whole record first: this thread is the
// only writer, so the room can only grow before both writes are done.
void write_record(jack_ringbuffer_t* ring, const jack_midi_data_t* data, std::size_t size) {
    if (ring_room(ring) < size + header_size) {
        overflow_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint64_t header = size;
    write_to_ring(ring, &header, header_size);
    write_to_ring(ring, data, size);
}

// Takes the next piece of a message being joined: data bytes, the last
// piece ending in F7. Returns false if the event is no such piece: another
// message has begun, and the one being joined is given up, unsent.
bool join_piece(jack_ringbuffer_t* ring, const jack_midi_event_t& event) {
    if (event.size == 0 || event.buffer[0] >= 0x80) {
        joining = false;
        return false;
    }
    if (joined_size + event.size > joined.size()) {
        joined_too_long = true;
    } else {
        std::memcpy(joined.data() + joined_size, event.buffer, event.size);
        joined_size += event.size;
    }
    if (event.buffer[event.size - 1] == sysex_end) {
        joining = false;
        if (!joined_too_long) write_record(ring, joined.data(), joined_size);
    }
    return true;
}

// A fingerprint of the port's events, their frames and bytes (64-bit
// FNV-1a): two runs that find the same fingerprint found the same events.
std::uint64_t fingerprint(void* port_buffer, std::uint32_t event_count) {
    constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325;
    constexpr std::uint64_t fnv_prime = 0x100000001b3;
    std::uint64_t hash = fnv_offset;
    auto mix = [&hash](std::uint64_t value, int bytes) {
        for (int b = 0; b < bytes; ++b)
            hash = (hash ^ ((value >> (8 * b)) & 0xff)) * fnv_prime;
    };
    mix(event_count, 4);
    for (std::uint32_t index = 0; index < event_count; ++index) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, port_buffer, index) != 0) continue;
        mix(event.time, 4);
        mix(event.size, 8);
        for (std::size_t b = 0; b < event.size; ++b)
            mix(event.buffer[b], 1);
    }
    return hash;
}

} // namespace

int process_cycle(jack_nframes_t nframes, void* argument) {
    auto* ring = static_cast<jack_ringbuffer_t*>(argument);
    jack_nframes_t cycle = jack_last_frame_time(jack_client);
    void* port_buffer = jack_port_get_buffer(input_port, nframes);
    std::uint32_t event_count = jack_midi_get_event_count(port_buffer);
    std::uint64_t contents = fingerprint(port_buffer, event_count);
    // A second run for the cycle it ran for last: a server that woke it late
    // runs it again at once (jackd2 when its trigger came during the late
    // run, PipeWire for a period it was late in). Unless the sender has
    // written its port anew since, the port holds what the first run read,
    // and read again it would be handed on twice.
    if (ran_before && cycle == last_cycle && contents == last_contents) return 0;
    // Cycles went by without a run: what reached the port in them, if
    // anything did, is gone. Said when MIDI came after them, or shortly
    // before.
    bool midi_recent =
        event_count > 0 || (had_events && last_cycle - last_event_cycle <= recent_midi_frames);
    if (ran_before && cycle - last_cycle > nframes && midi_recent)
        missed_count.fetch_add(1, std::memory_order_relaxed);
    ran_before = true;
    last_cycle = cycle;
    last_contents = contents;
    if (event_count > 0) {
        had_events = true;
        last_event_cycle = cycle;
    }

    for (std::uint32_t index = 0; index < event_count; ++index) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, port_buffer, index) != 0) continue;
        // A real-time message may come between two pieces, and passes on.
        bool real_time = event.size == 1 && event.buffer[0] >= first_real_time;
        if (joining && !real_time && join_piece(ring, event)) continue;
        // The first piece of a message that comes in pieces: F0 without F7.
        if (event.size > 0 && event.size <= joined.size() && event.buffer[0] == sysex_start &&
            event.buffer[event.size - 1] != sysex_end) {
            std::memcpy(joined.data(), event.buffer, event.size);
            joined_size = event.size;
            joined_too_long = false;
            joining = true;
            continue;
        }
        write_record(ring, event.buffer, event.size);
    }
    return 0;
}
