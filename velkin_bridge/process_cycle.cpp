// The JACK side: empty the event ring into the output port, all at frame 0.
// Runs on the real-time thread: no allocation, no lock, no waiting.
#include "bridge.h"

#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

std::array<unsigned char, max_record_size> record{};

// The cycle the callback ran for last (its first frame), and when that
// cycle's period ends.
bool ran_before = false;
jack_nframes_t last_cycle = 0;
jack_time_t last_cycle_end = 0;

// The last run put messages into its cycle and ended past that cycle's
// period, on a server whose period end is exact. Whether the messages are
// lost shows at the next run: PipeWire skips a client that finished late
// for the next cycle, and hands its readers nothing of the late one.
bool ended_late = false;

// When the period this run is for ends, by the server's clock; 0 if the
// server does not say.
jack_time_t period_end() {
    jack_nframes_t frames;
    jack_time_t current_usecs, next_usecs;
    float period_usecs;
    if (jack_get_cycle_times(jack_client, &frames, &current_usecs, &next_usecs, &period_usecs) != 0)
        return 0;
    return next_usecs;
}

// Only reached when the ring's contents are not whole records, which the
// main thread never writes; worth a line even from this thread.
void report_short_read() {
    std::fputs("???? short read from ringbuffer!\n", stderr);
}

} // namespace

int process_cycle(jack_nframes_t nframes, void*) {
    jack_nframes_t cycle = jack_last_frame_time(jack_client);
    void* port_buffer = jack_port_get_buffer(output_port, nframes);
    // Run again for a cycle it has run for already, within that cycle's
    // period: PipeWire does so when the thread was woken late. The port's
    // buffer holds that cycle's messages, which its readers may not have
    // taken yet: it stays as it is, and what the ring holds now goes out in
    // the next cycle. Past the period's end the run is taken for a new
    // cycle: a frame count that stood still would otherwise hold every
    // message in the ring.
    if (ran_before && cycle == last_cycle && jack_get_time() < last_cycle_end) return 0;
    // The server ran a cycle without us right after a run that ended late
    // (or its frame count stood still: a run for no new cycle).
    if (ended_late && cycle - last_cycle != nframes)
        missed_count.fetch_add(1, std::memory_order_relaxed);
    ended_late = false;
    ran_before = true;
    last_cycle = cycle;
    last_cycle_end = period_end();
    jack_midi_clear_buffer(port_buffer);
    auto* bytes = reinterpret_cast<char*>(record.data());
    bool had_messages = false;

    for (std::size_t readable; (readable = ring_readable()) != 0;) {
        if (jack_ringbuffer_peek(event_ring, bytes, 1) == 0) continue;
        std::size_t size = record[0];
        if (size == 0 || size > max_midi_bytes) {
            // Not a length byte: the stream has lost its framing. Drop what
            // is readable now; the writer adds whole records only, so the
            // next byte it writes starts a record again.
            report_short_read();
            drop_from_ring(readable);
            continue;
        }
        if (take_from_ring(bytes, std::min(size + 1, readable)) != size + 1) {
            report_short_read();
            continue;
        }
        jack_midi_data_t* slot = jack_midi_event_reserve(port_buffer, 0, size);
        if (slot == nullptr) {
            overflow_count.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        std::memcpy(slot, record.data() + 1, size);
        had_messages = true;
    }
    // Messages put into a cycle that the server's next one overtook before
    // the run was done (jackd2, whose frame count moves on then): its
    // readers take the next cycle's output in their place. Counted, for the
    // main loop's line. A period end that jackd2 estimates may pass with
    // nothing lost, and in sync mode it waits for us: only its frame count
    // tells.
    if (!had_messages) return 0;
    if (jack_last_frame_time(jack_client) != cycle)
        missed_count.fetch_add(1, std::memory_order_relaxed);
    else if (period_end_is_exact && last_cycle_end != 0 && jack_get_time() > last_cycle_end)
        ended_late = true;
    return 0;
}
