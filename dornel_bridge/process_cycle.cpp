// The JACK side: copy the period's MIDI events into the event ring.
// Runs on the real-time thread: no allocation, no lock, no waiting.
#include "bridge.h"

#include <jack/midiport.h>

#include <atomic>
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

// One event's bytes, copied out of the port once. A run that the next cycle
// overtook may read its port while the sender writes it (jackd2 hands a
// reader its sender's own buffer): bytes read twice from the port could
// differ between the two reads. The copy is what is fingerprinted, joined
// and handed on, all of it the same bytes.
std::array<jack_midi_data_t, max_message_size> event_bytes{};

// The cycle the callback ran for last (its first frame), and what it read
// of its port then: the first `read_events` events, and a fingerprint of
// the port's event count and those events. A run that the server's next
// cycle overtook may have read that cycle's events: jackd2 hands a reader
// its writer's own port buffer, which the writer fills anew in the next
// cycle. What it read then counts as read for the cycle that overtook it
// (`read_cycle`). A run that stopped before the end of its port
// (`stopped_short`) leaves the rest to the next run, if the port still
// holds what it read.
bool ran_before = false;
jack_nframes_t last_cycle = 0;
jack_nframes_t read_cycle = 0;
std::uint64_t last_contents = 0;
std::uint32_t read_events = 0;
bool stopped_short = false;
// A fingerprint of the whole port as the run that stopped short left it:
// the next run reads on only if its port is the same. A run that gave up
// what it read, its port written anew, leaves none (`stopped_port_kept`).
std::uint64_t stopped_port = 0;
bool stopped_port_kept = false;

// The last cycle whose port had events. Periods the server ran without the
// bridge are worth a line when MIDI had come that recently before them (a
// player between two notes, say): what came in them is gone unseen. Long
// silence before them makes a loss unlikely, and the line noise.
constexpr jack_nframes_t recent_midi_frames = 1 << 16; // about 1.4 s at 48 kHz
bool had_events = false;
jack_nframes_t last_event_cycle = 0;

// The last run ended late: the server had begun its next cycle before it was
// done (jackd2's frame count moved on), or, where the period end is exact,
// it ended past it. Cycles that go by without a run after that are ones the
// server ran without the bridge, its writers among them. A gap after a run
// that ended in time is the server's own: it ran the cycle for no client
// (jackd2 when none of them got the CPU in time, PipeWire's driver when it
// woke late), and nothing was written then.
bool ended_late = false;

// When the period this run is for ends, by the server's clock, where that is
// when its next cycle begins (period_end_is_exact); 0 elsewhere, or if the
// server does not say.
jack_time_t exact_period_end() {
    if (!period_end_is_exact) return 0;
    jack_nframes_t frames;
    jack_time_t current_usecs, next_usecs;
    float period_usecs;
    if (jack_get_cycle_times(jack_client, &frames, &current_usecs, &next_usecs, &period_usecs) != 0)
        return 0;
    return next_usecs;
}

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

// A run's records, in the ring's format, until the run has made sure that
// its port held, to its end, the events they were copied from: only then do
// they go into the ring. (No more than the ring holds: a record that does
// not fit here would not fit there.)
std::array<unsigned char, event_ring_size> staged{};
std::size_t staged_size = 0;

void stage_record(const jack_midi_data_t* data, std::size_t size) {
    if (size + header_size > staged.size() - staged_size) {
        overflow_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint64_t header = size;
    std::memcpy(staged.data() + staged_size, &header, header_size);
    std::memcpy(staged.data() + staged_size + header_size, data, size);
    staged_size += header_size + size;
}

// Writes the staged records into the ring, each as far as there is room.
void write_staged(jack_ringbuffer_t* ring) {
    for (std::size_t at = 0; at + header_size <= staged_size;) {
        std::uint64_t size;
        std::memcpy(&size, staged.data() + at, header_size);
        write_record(ring, staged.data() + at + header_size, size);
        at += header_size + size;
    }
    staged_size = 0;
}

// Takes the next piece of a message being joined: data bytes, the last
// piece ending in F7. Returns false if the event is no such piece: another
// message has begun, and the one being joined is given up, unsent.
bool join_piece(const jack_midi_event_t& event) {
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
        if (!joined_too_long) stage_record(joined.data(), joined_size);
    }
    return true;
}

// A fingerprint of events, their count, frames and bytes (64-bit FNV-1a):
// two runs that find the same fingerprint found the same events.
constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325;
constexpr std::uint64_t fnv_prime = 0x100000001b3;

void mix(std::uint64_t& hash, std::uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b)
        hash = (hash ^ ((value >> (8 * b)) & 0xff)) * fnv_prime;
}

// The bytes of an event longer than any message sent on do not count: they
// are not copied, and the main thread drops the event.
void mix_event(std::uint64_t& hash, const jack_midi_event_t& event) {
    mix(hash, event.time, 4);
    mix(hash, event.size, 8);
    if (event.size > event_bytes.size()) return;
    for (std::size_t b = 0; b < event.size; ++b)
        mix(hash, event.buffer[b], 1);
}

// The fingerprint of a port's event count and its first `events` events.
std::uint64_t fingerprint(void* port_buffer, std::uint32_t event_count, std::uint32_t events) {
    std::uint64_t hash = fnv_offset;
    mix(hash, event_count, 4);
    for (std::uint32_t index = 0; index < events; ++index) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, port_buffer, index) == 0) mix_event(hash, event);
    }
    return hash;
}

// Whether the server's next cycle has begun since the run's began: on jackd2
// the port is the sender's own buffer, which the sender writes anew for that
// cycle once the server's frame count has moved on; or the port's event
// count has changed (the sender clears its buffer before it writes). Either
// way an event copied now may hold other bytes than the run's. The event's
// bytes are read before the frame count is (the fence). On PipeWire the port
// is this client's own copy, filled when the run took it, and holds the
// run's events to its end.
bool port_written_anew(void* port_buffer, jack_nframes_t cycle, std::uint32_t event_count) {
    if (period_end_is_exact) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return jack_last_frame_time(jack_client) != cycle ||
           jack_midi_get_event_count(port_buffer) != event_count;
}

// Whether the port still holds what was copied out of it: its event count,
// and its first `events` events as `read` has them. On jackd2 the sender may
// write its buffer anew while a late run reads it, even in the run's own
// cycle (a run woken before its sender), and the run may have been held
// through the whole of that write: the events copied before it and after it
// are then two periods' halves. Looked at once all is copied (the fence).
bool port_still_holds(void* port_buffer, std::uint32_t event_count, std::uint32_t events,
                      std::uint64_t read) {
    if (period_end_is_exact) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    return jack_midi_get_event_count(port_buffer) == event_count &&
           fingerprint(port_buffer, event_count, events) == read;
}

} // namespace

int process_cycle(jack_nframes_t nframes, void* argument) {
    auto* ring = static_cast<jack_ringbuffer_t*>(argument);
    jack_nframes_t cycle = jack_last_frame_time(jack_client);
    void* port_buffer = jack_port_get_buffer(input_port, nframes);
    std::uint32_t event_count = jack_midi_get_event_count(port_buffer);
    // A second run for a cycle whose events it has read, all or some: a
    // server that woke it late runs it again at once (jackd2 when its
    // trigger came during the late run, PipeWire for a period it was late
    // in), or the run before was overtaken by this cycle. Unless the sender
    // has written its port anew since, the port holds what was read, and
    // only the rest is read now: read again it would be handed on twice.
    bool resumes = false;
    std::uint64_t read = fingerprint(port_buffer, event_count, 0);
    if (ran_before && cycle == read_cycle && read_events <= event_count &&
        (!stopped_short || (stopped_port_kept &&
                            fingerprint(port_buffer, event_count, event_count) == stopped_port))) {
        std::uint64_t prefix = fingerprint(port_buffer, event_count, read_events);
        resumes = prefix == last_contents;
        if (resumes) read = prefix;
    }
    std::uint32_t first = resumes ? read_events : 0;
    // Cycles went by without a run after a run that ended late: what reached
    // the port in them, if anything did, is gone. Said when MIDI came after
    // them, or shortly before. So is the rest of a port that a run left
    // unread, written anew before this run could read it.
    bool midi_recent =
        event_count > 0 || (had_events && last_cycle - last_event_cycle <= recent_midi_frames);
    bool gap = ran_before && ended_late && cycle - last_cycle > nframes && midi_recent;
    if (gap || (stopped_short && !resumes)) missed_count.fetch_add(1, std::memory_order_relaxed);
    bool read_already = resumes && first == event_count;
    ran_before = true;
    last_cycle = cycle;
    stopped_short = false;
    if (read_already) return 0;
    read_cycle = cycle;
    if (event_count > 0) {
        had_events = true;
        last_event_cycle = cycle;
    }

    // Each event is copied out of the port and staged, unless the sender
    // began to write the port anew meanwhile: the copy may then hold the
    // next cycle's bytes, and the run stops there, the rest left to the next
    // run. The staged records go into the ring if the port still holds what
    // they were copied from; if not, the run gives up all it read. `read` is
    // the fingerprint of what was handed on, which a second run for the
    // cycle must find read already.
    const std::uint64_t read_before = read;
    std::uint32_t index = first;
    for (; index < event_count; ++index) {
        jack_midi_event_t event;
        bool got = jack_midi_event_get(&event, port_buffer, index) == 0;
        // An event longer than any message sent on is written as it stands,
        // for the main thread to drop.
        if (got && event.size <= event_bytes.size()) {
            std::memcpy(event_bytes.data(), event.buffer, event.size);
            event.buffer = event_bytes.data();
        }
        if (port_written_anew(port_buffer, cycle, event_count)) break;
        if (!got) continue;
        mix_event(read, event);
        // A real-time message may come between two pieces, and passes on.
        bool real_time = event.size == 1 && event.buffer[0] >= first_real_time;
        if (joining && !real_time && join_piece(event)) continue;
        // The first piece of a message that comes in pieces: F0 without F7.
        if (event.size > 0 && event.size <= joined.size() && event.buffer[0] == sysex_start &&
            event.buffer[event.size - 1] != sysex_end) {
            std::memcpy(joined.data(), event.buffer, event.size);
            joined_size = event.size;
            joined_too_long = false;
            joining = true;
            continue;
        }
        stage_record(event.buffer, event.size);
    }
    stopped_port_kept = port_still_holds(port_buffer, event_count, index, read);
    if (stopped_port_kept) {
        write_staged(ring);
        if (index < event_count) stopped_port = fingerprint(port_buffer, event_count, event_count);
    } else {
        staged_size = 0;
        joining = false;
        read = read_before;
        index = first;
    }
    last_contents = read;
    read_events = index;
    stopped_short = index < event_count;
    jack_time_t end = exact_period_end();
    jack_nframes_t cycle_now = jack_last_frame_time(jack_client);
    ended_late = cycle_now != cycle || (end != 0 && jack_get_time() > end);
    read_cycle = cycle_now;
    return 0;
}
