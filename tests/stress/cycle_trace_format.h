// The file a traced JACK client's runs go into (libcycle_trace.so), read by
// the end-to-end harness while the client still runs. One writer (the
// client's process thread), any number of readers in other processes: a run
// and its events are written first, then published by the counts, stored
// with release order; a reader loads the counts with acquire order and reads
// only what lies below them.
#pragma once

#include <jack/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cycle_trace {

inline constexpr char magic[8] = "CYCTRC2";
inline constexpr std::size_t max_ports = 4;
inline constexpr std::size_t port_name_size = 64;
inline constexpr std::size_t max_runs = std::size_t{1} << 18;
inline constexpr std::size_t max_events = std::size_t{1} << 21;
inline constexpr std::size_t kept_bytes = 16;

// One run of the client's process callback.
struct Run {
    jack_nframes_t frame;        // first frame of its cycle (jack_get_cycle_times)
    jack_nframes_t nframes;      // period length
    jack_time_t current_us;      // when the cycle began, by the server's estimate
    jack_time_t next_us;         // when the next one begins, by the same
    jack_time_t start_us;        // jack_get_time() as the callback began
    jack_time_t end_us;          // ... and once the client's callback had returned
    jack_nframes_t frame_at_end; // jack_last_frame_time() then: the server's cycle
    std::uint32_t first_event;   // index of its first event in the event table
    std::uint32_t event_count;   // events of all its MIDI ports (Event)
    std::uint32_t reserved;
};

// One MIDI event in one of the client's MIDI ports: what it wrote into an
// output port, once its callback was done; what it found in an input port,
// as it first counted the port's events (or, if it did not, once its
// callback was done).
struct Event {
    std::uint32_t run;
    std::uint32_t frame; // offset within the period
    std::uint32_t size;  // of the whole event; the first kept_bytes are kept
    std::uint8_t port;   // index into Header::ports
    std::array<std::uint8_t, kept_bytes> bytes;
    std::array<std::uint8_t, 3> reserved;
};

struct Header {
    char magic[8];
    std::atomic<std::uint64_t> runs;
    std::atomic<std::uint64_t> events;
    std::atomic<std::uint32_t> port_count;
    std::array<std::array<char, port_name_size>, max_ports> ports;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr std::size_t runs_offset = (sizeof(Header) + 63) / 64 * 64;
inline constexpr std::size_t events_offset = runs_offset + max_runs * sizeof(Run);
inline constexpr std::size_t file_size = events_offset + max_events * sizeof(Event);

} // namespace cycle_trace
