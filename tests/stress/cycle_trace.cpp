// Preload library that traces a JACK client's process cycles: for each run
// of its process callback, the cycle's start (jack_get_cycle_times), the
// time the callback began and ended, and every MIDI event in each of the
// client's MIDI ports once the callback is done (what it wrote into an
// output port, what it was given in an input port). Nothing the client does
// is changed; the trace is kept in memory made before the first cycle and
// written at exit.
//
//   LD_PRELOAD=libcycle_trace.so CYCLE_TRACE_DIR=dir program ...
//
// writes dir/PROGRAM-PID.txt for each process that has a process callback.
// One line per run:
//   run N frame F nframes P next_us T start_us T end_us T current_us T
//       port NAME events K: B1 B2 B3 ...
// (current_us: when the period began, next_us: when the next one begins)
#include <dlfcn.h>
#include <errno.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t max_ports = 4;
constexpr std::size_t max_events = 64;
constexpr std::size_t max_runs = 1 << 18;

struct PortRecord {
    std::uint32_t count = 0;
    std::array<std::array<unsigned char, 4>, max_events> events{}; // size, up to 3 bytes
};

struct Run {
    jack_nframes_t frame = 0;
    jack_nframes_t nframes = 0;
    jack_time_t current_us = 0;
    jack_time_t next_us = 0;
    jack_time_t start_us = 0;
    jack_time_t end_us = 0;
    std::array<PortRecord, max_ports> ports{};
};

jack_client_t* traced_client = nullptr;
JackProcessCallback client_callback = nullptr;
void* client_argument = nullptr;
std::array<jack_port_t*, max_ports> midi_ports{};
std::array<std::array<char, 64>, max_ports> port_names{};
std::size_t port_count = 0;
std::vector<Run>* runs = nullptr;
std::atomic<std::size_t> run_count{0};

int traced_callback(jack_nframes_t nframes, void*) {
    std::size_t n = run_count.load(std::memory_order_relaxed);
    Run* run = n < max_runs ? &(*runs)[n] : nullptr;
    if (run != nullptr) {
        jack_nframes_t frames;
        jack_time_t current_us, next_us;
        float period_us;
        jack_get_cycle_times(traced_client, &frames, &current_us, &next_us, &period_us);
        run->frame = frames;
        run->nframes = nframes;
        run->current_us = current_us;
        run->next_us = next_us;
        run->start_us = jack_get_time();
    }
    int result = client_callback(nframes, client_argument);
    if (run != nullptr) {
        for (std::size_t p = 0; p < port_count; ++p) {
            void* buffer = jack_port_get_buffer(midi_ports[p], nframes);
            PortRecord& record = run->ports[p];
            record.count = buffer ? jack_midi_get_event_count(buffer) : 0;
            for (std::uint32_t i = 0; i < record.count && i < max_events; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) != 0) continue;
                record.events[i][0] =
                    static_cast<unsigned char>(std::min<std::size_t>(event.size, 255));
                std::memcpy(record.events[i].data() + 1, event.buffer,
                            std::min<std::size_t>(event.size, 3));
            }
        }
        run->end_us = jack_get_time();
        run_count.store(n + 1, std::memory_order_release);
    }
    return result;
}

void write_trace() {
    const char* dir = std::getenv("CYCLE_TRACE_DIR");
    if (dir == nullptr || runs == nullptr) return;
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s-%d.txt", dir, program_invocation_short_name, getpid());
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::size_t n = std::min(run_count.load(), max_runs);
    for (std::size_t r = 0; r < n; ++r) {
        const Run& run = (*runs)[r];
        std::fprintf(out,
                     "run %zu frame %u nframes %u next_us %llu start_us %llu end_us %llu "
                     "current_us %llu",
                     r, run.frame, run.nframes, static_cast<unsigned long long>(run.next_us),
                     static_cast<unsigned long long>(run.start_us),
                     static_cast<unsigned long long>(run.end_us),
                     static_cast<unsigned long long>(run.current_us));
        for (std::size_t p = 0; p < port_count; ++p) {
            const PortRecord& record = run.ports[p];
            std::fprintf(out, " port %s events %u:", port_names[p].data(), record.count);
            for (std::uint32_t i = 0; i < record.count && i < max_events; ++i) {
                std::fprintf(out, " ");
                for (int b = 0; b < std::min<int>(record.events[i][0], 3); ++b)
                    std::fprintf(out, "%02X", record.events[i][1 + b]);
            }
        }
        std::fprintf(out, "\n");
    }
    std::fclose(out);
}

} // namespace

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback,
                                         void* argument) {
    using function = int (*)(jack_client_t*, JackProcessCallback, void*);
    static auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "jack_set_process_callback"));
    traced_client = client;
    client_callback = callback;
    client_argument = argument;
    if (runs == nullptr) {
        runs = new std::vector<Run>(max_runs);
        std::atexit(write_trace);
    }
    return real(client, traced_callback, nullptr);
}

extern "C" jack_port_t* jack_port_register(jack_client_t* client, const char* name,
                                           const char* type, unsigned long flags,
                                           unsigned long buffer_size) {
    using function =
        jack_port_t* (*)(jack_client_t*, const char*, const char*, unsigned long, unsigned long);
    static auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "jack_port_register"));
    jack_port_t* port = real(client, name, type, flags, buffer_size);
    if (port != nullptr && std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0 &&
        port_count < max_ports) {
        std::snprintf(port_names[port_count].data(), port_names[port_count].size(), "%s", name);
        midi_ports[port_count++] = port;
    }
    return port;
}
