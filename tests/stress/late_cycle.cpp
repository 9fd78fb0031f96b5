// Preload library that makes a JACK client late: every LATE_CYCLE_EVERY-th
// run of its process callback, once the callback has returned, waits
// LATE_CYCLE_US microseconds before the library tells the server that the
// client is done. The client's output is then complete but finished after
// the server has begun its next cycle: an xrun, as a loaded machine makes
// one, at a known moment and without touching what the client does.
// With LATE_CYCLE_WHERE=before it waits before the callback instead: the
// client's thread woken late, as a busy CPU wakes it. With
// LATE_CYCLE_WHERE=inside it waits in the middle of the callback, once the
// callback has taken its first port buffer of the run
// (jack_port_get_buffer): the thread held while it works, so that the client
// can see, as it ends, how late it was.
#include <dlfcn.h>
#include <jack/jack.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using set_process_callback_function = int (*)(jack_client_t*, JackProcessCallback, void*);

JackProcessCallback client_callback = nullptr;
void* client_argument = nullptr;
long every = 0;
long late_us = 0;
long cycle = 0;
enum class Where { after, before, inside } where = Where::after;
bool hold_inside = false;

long setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atol(value) : 0L;
}

void wait_late() {
    timespec pause{late_us / 1'000'000, late_us % 1'000'000 * 1000};
    nanosleep(&pause, nullptr);
}

int late_callback(jack_nframes_t nframes, void*) {
    bool late = every > 0 && ++cycle % every == 0;
    if (late && where == Where::before) wait_late();
    hold_inside = late && where == Where::inside;
    int result = client_callback(nframes, client_argument);
    hold_inside = false;
    if (late && where == Where::after) wait_late();
    return result;
}

} // namespace

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback,
                                         void* argument) {
    static auto real = reinterpret_cast<set_process_callback_function>(
        dlsym(RTLD_NEXT, "jack_set_process_callback"));
    every = setting("LATE_CYCLE_EVERY");
    late_us = setting("LATE_CYCLE_US");
    const char* setting_where = std::getenv("LATE_CYCLE_WHERE");
    std::string chosen = setting_where ? setting_where : "after";
    where = chosen == "before" ? Where::before : chosen == "inside" ? Where::inside : Where::after;
    client_callback = callback;
    client_argument = argument;
    return real(client, late_callback, nullptr);
}

extern "C" void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t nframes) {
    using get_buffer_function = void* (*)(jack_port_t*, jack_nframes_t);
    static auto real =
        reinterpret_cast<get_buffer_function>(dlsym(RTLD_NEXT, "jack_port_get_buffer"));
    void* buffer = real(port, nframes);
    if (hold_inside) {
        hold_inside = false;
        wait_late();
    }
    return buffer;
}
