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

} // namespace

int process_cycle(jack_nframes_t nframes, void* argument) {
    auto* ring = static_cast<jack_ringbuffer_t*>(argument);
    void* port_buffer = jack_port_get_buffer(input_port, nframes);
    std::uint32_t event_count = jack_midi_get_event_count(port_buffer);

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
