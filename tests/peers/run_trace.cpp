/*
 * Turns a trace file written by the preloaded tracing library into a RunTrace and answers lookups
 * on it. read_run_trace maps the file read-only and checks its size and magic. It copies the
 * published runs, then the events they cover, into owned vectors and unmaps before returning.
 * runs_for finds a cycle's runs through an index by frame that it builds lazily.
 */
#include "run_trace.h"

#include "cycle_trace_format.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace peers {

int RunTrace::port(const std::string& name) const {
    for (std::size_t p = 0; p < ports.size(); ++p)
        if (ports[p] == name) return static_cast<int>(p);
    return -1;
}

// Comparing sizes first means `bytes` has at least as many elements as the kept prefix. Only that
// prefix is compared, so an event that differs after its kept bytes still counts as the same.
bool RunTrace::same(const TracedEvent& event, const std::vector<unsigned char>& bytes) {
    if (event.size != bytes.size()) return false;
    return std::equal(event.bytes.begin(), event.bytes.end(), bytes.begin());
}

std::vector<const TracedRun*> RunTrace::runs_for(jack_nframes_t frame) const {
    // If runs has fewer entries than were indexed, it has shrunk, so the index is rebuilt from
    // nothing.
    if (indexed_ > runs.size()) {
        by_frame_.clear();
        indexed_ = 0;
    }
    // Each call indexes only the runs appended since the last one, and a second run for the same
    // cycle shares its frame key.
    for (; indexed_ < runs.size(); ++indexed_)
        by_frame_.emplace(runs[indexed_].frame, indexed_);
    std::vector<const TracedRun*> found;
    auto [first, last] = by_frame_.equal_range(frame);
    for (auto it = first; it != last; ++it)
        found.push_back(&runs[it->second]);
    // The pointers point into runs and become invalid if runs reallocates.
    return found;
}

std::optional<RunTrace> read_run_trace(const std::string& path, const std::string& client) {
    using namespace cycle_trace;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // A file shorter than the fixed layout yields nothing rather than a mapping past its end.
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < file_size) {
        close(fd);
        return std::nullopt;
    }
    void* map = mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return std::nullopt;
    const auto* base = static_cast<const char*>(map);
    const auto* header = reinterpret_cast<const Header*>(base);
    RunTrace trace;
    trace.client = client;
    // Without the magic, the result is a trace with only the client name, not nullopt.
    if (std::memcmp(header->magic, magic, sizeof magic) == 0) {
        // The runs first: every event of a published run is published.
        std::uint64_t run_count = header->runs.load(std::memory_order_acquire);
        std::uint64_t event_count = header->events.load(std::memory_order_acquire);
        std::uint32_t port_count = header->port_count.load(std::memory_order_acquire);
        for (std::uint32_t p = 0; p < port_count && p < max_ports; ++p)
            trace.ports.emplace_back(header->ports[p].data(),
                                     strnlen(header->ports[p].data(), port_name_size));
        const auto* runs = reinterpret_cast<const Run*>(base + runs_offset);
        const auto* events = reinterpret_cast<const Event*>(base + events_offset);
        for (std::uint64_t r = 0; r < run_count && r < max_runs; ++r) {
            const Run& run = runs[r];
            // Reading stops at the first run whose events were not all published: first_event 10
            // with 3 events needs an event count of at least 13.
            if (run.first_event + std::uint64_t{run.event_count} > event_count) break;
            trace.runs.push_back({r, run.frame, run.nframes, run.current_us, run.next_us,
                                  run.start_us, run.end_us, run.frame_at_end, run.first_event,
                                  run.event_count});
        }
        std::uint64_t used =
            trace.runs.empty() ? 0 : trace.runs.back().first_event + trace.runs.back().event_count;
        for (std::uint64_t e = 0; e < used; ++e) {
            const Event& event = events[e];
            std::size_t kept = std::min<std::size_t>(event.size, kept_bytes);
            trace.events.push_back({event.run,
                                    event.port,
                                    event.frame,
                                    {event.bytes.begin(), event.bytes.begin() + kept},
                                    event.size});
        }
    }
    munmap(map, file_size);
    return trace;
}

} // namespace peers
