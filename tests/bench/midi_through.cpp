// A JACK MIDI pass-through: every event of its port "in" goes out of its port
// "out" in the same period, at the same frame. The floor of a round trip at a
// period: jack_midi_latency_test through this client measures the server
// alone, without a sequencer or a bridge.
//
//   midi_through CLIENT-NAME     runs until SIGTERM or SIGINT
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

jack_port_t* in_port = nullptr;
jack_port_t* out_port = nullptr;
std::atomic<int> running{1};

int process(jack_nframes_t nframes, void*) {
    void* in = jack_port_get_buffer(in_port, nframes);
    void* out = jack_port_get_buffer(out_port, nframes);
    jack_midi_clear_buffer(out);
    std::uint32_t count = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, in, i) == 0)
            jack_midi_event_write(out, event.time, event.buffer, event.size);
    }
    return 0;
}

void stop(int) {
    running = 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: midi_through CLIENT-NAME\n");
        return 2;
    }
    jack_client_t* client = jack_client_open(argv[1], JackNoStartServer, nullptr);
    if (client == nullptr) return 1;
    in_port = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (in_port == nullptr || out_port == nullptr ||
        jack_set_process_callback(client, process, nullptr) != 0 || jack_activate(client) != 0)
        return 1;
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    std::printf("midi_through: running\n");
    std::fflush(stdout);
    while (running)
        usleep(10000);
    jack_client_close(client);
    return 0;
}
