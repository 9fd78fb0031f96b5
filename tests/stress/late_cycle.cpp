// Preload library that makes a JACK client late: every LATE_CYCLE_EVERY-th
// run of its process callback, once the callback has returned, waits
// LATE_CYCLE_US microseconds before the library tells the server that the
// client is done. The client's output is then complete but finished after
// the server has begun its next cycle: an xrun, as a loaded machine makes
// one, at a known moment and without touching what the client does.
#include <dlfcn.h>
#include <jack/jack.h>

#include <cstdlib>
#include <ctime>

namespace {

using set_process_callback_function = int (*)(jack_client_t*, JackProcessCallback, void*);

JackProcessCallback client_callback = nullptr;
void* client_argument = nullptr;
long every = 0;
long late_us = 0;
long cycle = 0;

long setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atol(value) : 0L;
}

int late_callback(jack_nframes_t nframes, void*) {
    int result = client_callback(nframes, client_argument);
    if (every > 0 && ++cycle % every == 0) {
        timespec pause{late_us / 1'000'000, late_us % 1'000'000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return result;
}

} // namespace

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback,
                                         void* argument) {
    static auto real = reinterpret_cast<set_process_callback_function>(
        dlsym(RTLD_NEXT, "jack_set_process_callback"));
    every = setting("LATE_CYCLE_EVERY");
    late_us = setting("LATE_CYCLE_US");
    client_callback = callback;
    client_argument = argument;
    return real(client, late_callback, nullptr);
}
