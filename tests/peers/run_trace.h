// What a JACK client did in each run of its process callback: the cycle it
// ran for, when it began and ended, and the MIDI in its ports: what it wrote,
// once it was done, and what it found in an input port as it read it. A
// bridge's comes from the trace file that libcycle_trace.so writes as it
// runs; the JACK peer keeps its own.
#pragma once

#include <jack/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peers {

struct TracedRun {
    std::uint64_t index = 0;         // runs of this client, from 0
    jack_nframes_t frame = 0;        // first frame of its cycle
    jack_nframes_t nframes = 0;      // period length
    jack_time_t current_us = 0;      // when the cycle began (server's estimate; 0: unknown)
    jack_time_t next_us = 0;         // when the next one begins (likewise)
    jack_time_t start_us = 0;        // the callback began
    jack_time_t end_us = 0;          // the client was done
    jack_nframes_t frame_at_end = 0; // the server's cycle then
    std::size_t first_event = 0;     // into RunTrace::events
    std::size_t event_count = 0;
    // The server had begun its next cycle before the client was done.
    bool overtaken() const {
        return frame_at_end != frame;
    }
};

struct TracedEvent {
    std::uint64_t run = 0;
    int port = 0;                     // into RunTrace::ports
    jack_nframes_t frame = 0;         // offset within its period
    std::vector<unsigned char> bytes; // its first 16 bytes at most
    std::size_t size = 0;             // of the whole event
};

struct RunTrace {
    std::string client;
    std::vector<std::string> ports;
    std::vector<TracedRun> runs;
    std::vector<TracedEvent> events;

    // Index of the port whose name is `name` (without the client's), or -1.
    int port(const std::string& name) const;
    // Whether `event` is the message `bytes` (as far as the trace keeps it).
    static bool same(const TracedEvent& event, const std::vector<unsigned char>& bytes);
    // The runs for the cycle whose first frame is `frame`. (Through an index
    // of the runs by cycle, made at the first call after runs were added: a
    // minute's flood asks this for each of some 100,000 lost messages.)
    std::vector<const TracedRun*> runs_for(jack_nframes_t frame) const;

  private:
    mutable std::multimap<jack_nframes_t, std::size_t> by_frame_;
    mutable std::size_t indexed_ = 0;
};

// The trace a client preloaded with libcycle_trace.so has written so far
// (CYCLE_TRACE_FILE=path), or nothing if there is none.
std::optional<RunTrace> read_run_trace(const std::string& path, const std::string& client);

} // namespace peers
