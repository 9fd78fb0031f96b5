// Preload library that traces a JACK client's process cycles: for each run
// of its process callback, the cycle's first frame and times
// (jack_get_cycle_times), when the callback began and ended, the server's
// cycle as it ended (jack_last_frame_time), and every MIDI event in each of
// the client's MIDI ports: what it wrote into an output port, once the
// callback is done, and what it found in an input port, as it first counted
// the port's events (jack_midi_get_event_count), or once the callback is done
// if it did not. An input port's events may change during a run: PipeWire
// fills the port's buffer anew from its senders' output at each
// jack_port_get_buffer, and jackd2 hands the reader its sender's own buffer,
// which the sender writes anew in its next cycle. Nothing the client does is
// changed. The trace goes into a file mapped in shared memory as the
// client runs (cycle_trace_format.h), which the end-to-end harness reads
// while the client still runs.
//
//   LD_PRELOAD=libcycle_trace.so CYCLE_TRACE_FILE=path program ...
//   LD_PRELOAD=libcycle_trace.so CYCLE_TRACE_DIR=dir program ...
//
// The second form writes dir/PROGRAM-PID.trace and, at exit, the same as
// text in dir/PROGRAM-PID.txt, one line per run:
//   run N frame F nframes P next_us T start_us T end_us T current_us T
//       frame_at_end F port NAME events K: B1 B2 B3 ...
// (current_us: when the period began, next_us: when the next one begins)
//
// Preloaded with another library that wraps the process callback (a late
// cycle, say), this one goes last, next to the JACK library: its end time is
// then when the client tells the server that it is done.
#include "cycle_trace_format.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using namespace cycle_trace;

jack_client_t* traced_client = nullptr;
JackProcessCallback client_callback = nullptr;
void* client_argument = nullptr;
std::array<jack_port_t*, max_ports> midi_ports{};
std::array<bool, max_ports> input_port{};
std::size_t port_count = 0;

// During a run, on the client's process thread: the run's index, the next
// free place in the event table, each input port's buffer as the client took
// it, and whether what the client found there is recorded yet.
thread_local bool in_run = false;
std::uint64_t run_index = 0;
std::uint64_t next_event = 0;
std::array<void*, max_ports> taken_buffer{};
std::array<bool, max_ports> recorded{};

template <typename Function> Function real_function(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using get_buffer_function = void* (*)(jack_port_t*, jack_nframes_t);
using event_count_function = std::uint32_t (*)(void*);
using event_get_function = int (*)(jack_midi_event_t*, void*, std::uint32_t);

Header* header = nullptr;
Run* runs = nullptr;
Event* events = nullptr;
std::string text_path;

// The trace file, mapped once, before the client's first cycle.
bool open_trace() {
    if (header != nullptr) return true;
    std::string path;
    if (const char* file = std::getenv("CYCLE_TRACE_FILE")) {
        path = file;
    } else if (const char* dir = std::getenv("CYCLE_TRACE_DIR")) {
        std::string base =
            std::string(dir) + "/" + program_invocation_short_name + "-" + std::to_string(getpid());
        path = base + ".trace";
        text_path = base + ".txt";
    } else {
        return false;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
        close(fd);
        return false;
    }
    void* map = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    auto* base = static_cast<char*>(map);
    header = new (base) Header{};
    std::memcpy(header->magic, magic, sizeof magic);
    runs = reinterpret_cast<Run*>(base + runs_offset);
    events = reinterpret_cast<Event*>(base + events_offset);
    return true;
}

// Records the events in `buffer`, port `p`'s, as run `run_index`'s.
void record_port(std::size_t p, void* buffer) {
    static auto event_count = real_function<event_count_function>("jack_midi_get_event_count");
    static auto event_get = real_function<event_get_function>("jack_midi_event_get");
    std::uint32_t count = buffer ? event_count(buffer) : 0;
    for (std::uint32_t i = 0; i < count && next_event < max_events; ++i) {
        jack_midi_event_t event;
        if (event_get(&event, buffer, i) != 0) continue;
        Event& out = events[next_event++];
        out.run = static_cast<std::uint32_t>(run_index);
        out.frame = event.time;
        out.size = static_cast<std::uint32_t>(event.size);
        out.port = static_cast<std::uint8_t>(p);
        std::memcpy(out.bytes.data(), event.buffer, std::min(event.size, kept_bytes));
    }
}

int traced_callback(jack_nframes_t nframes, void*) {
    static auto get_buffer = real_function<get_buffer_function>("jack_port_get_buffer");
    std::uint64_t n = header->runs.load(std::memory_order_relaxed);
    Run* run = n < max_runs ? &runs[n] : nullptr;
    if (run != nullptr) {
        jack_nframes_t frames;
        jack_time_t current_us, next_us;
        float period_us;
        if (jack_get_cycle_times(traced_client, &frames, &current_us, &next_us, &period_us) != 0) {
            frames = jack_last_frame_time(traced_client);
            current_us = next_us = 0;
        }
        run->frame = frames;
        run->nframes = nframes;
        run->current_us = current_us;
        run->next_us = next_us;
        run->start_us = jack_get_time();
        run_index = n;
        next_event = header->events.load(std::memory_order_relaxed);
        run->first_event = static_cast<std::uint32_t>(next_event);
        taken_buffer.fill(nullptr);
        recorded.fill(false);
        in_run = true;
    }
    int result = client_callback(nframes, client_argument);
    if (run == nullptr) return result;
    in_run = false;
    run->end_us = jack_get_time();
    run->frame_at_end = jack_last_frame_time(traced_client);
    for (std::size_t p = 0; p < port_count; ++p)
        if (!recorded[p]) record_port(p, get_buffer(midi_ports[p], nframes));
    run->event_count = static_cast<std::uint32_t>(next_event - run->first_event);
    header->events.store(next_event, std::memory_order_release);
    header->runs.store(n + 1, std::memory_order_release);
    return result;
}

void write_text() {
    if (text_path.empty() || header == nullptr) return;
    std::FILE* out = std::fopen(text_path.c_str(), "w");
    if (out == nullptr) return;
    std::uint64_t n = header->runs.load(std::memory_order_acquire);
    for (std::uint64_t r = 0; r < n; ++r) {
        const Run& run = runs[r];
        std::fprintf(out,
                     "run %llu frame %u nframes %u next_us %llu start_us %llu end_us %llu "
                     "current_us %llu frame_at_end %u",
                     static_cast<unsigned long long>(r), run.frame, run.nframes,
                     static_cast<unsigned long long>(run.next_us),
                     static_cast<unsigned long long>(run.start_us),
                     static_cast<unsigned long long>(run.end_us),
                     static_cast<unsigned long long>(run.current_us), run.frame_at_end);
        for (std::size_t p = 0; p < port_count; ++p) {
            std::uint32_t count = 0;
            for (std::uint32_t i = 0; i < run.event_count; ++i)
                count += events[run.first_event + i].port == p;
            std::fprintf(out, " port %s events %u:", header->ports[p].data(), count);
            for (std::uint32_t i = 0; i < run.event_count; ++i) {
                const Event& event = events[run.first_event + i];
                if (event.port != p) continue;
                std::fprintf(out, " ");
                for (std::uint32_t b = 0; b < std::min<std::uint32_t>(event.size, kept_bytes); ++b)
                    std::fprintf(out, "%02X", event.bytes[b]);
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
    if (!open_trace()) return real(client, callback, argument);
    traced_client = client;
    client_callback = callback;
    client_argument = argument;
    static bool exit_handler = (std::atexit(write_text), true);
    (void)exit_handler;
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
        port_count < max_ports && open_trace()) {
        std::snprintf(header->ports[port_count].data(), port_name_size, "%s", name);
        input_port[port_count] = (flags & JackPortIsInput) != 0;
        midi_ports[port_count++] = port;
        header->port_count.store(static_cast<std::uint32_t>(port_count), std::memory_order_release);
    }
    return port;
}

// An input port's buffer, as the client takes it in a run: its events are
// recorded when the client first counts them.
extern "C" void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t nframes) {
    static auto real = real_function<get_buffer_function>("jack_port_get_buffer");
    void* buffer = real(port, nframes);
    if (in_run)
        for (std::size_t p = 0; p < port_count; ++p)
            if (midi_ports[p] == port && input_port[p]) taken_buffer[p] = buffer;
    return buffer;
}

extern "C" std::uint32_t jack_midi_get_event_count(void* buffer) {
    static auto real = real_function<event_count_function>("jack_midi_get_event_count");
    if (in_run && buffer != nullptr)
        for (std::size_t p = 0; p < port_count; ++p)
            if (!recorded[p] && taken_buffer[p] == buffer) {
                recorded[p] = true;
                record_port(p, buffer);
            }
    return real(buffer);
}
