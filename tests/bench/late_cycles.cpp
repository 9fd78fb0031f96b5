// What a JACK receiver sees of velkin_bridge's output when the bridge
// finishes some of its cycles late (an xrun), beside what the JACK server
// says of it. velkin_bridge runs under the late_cycle preload library: every
// 25th cycle finishes 30 ms late, past the start of the next one (period
// 1024 frames at 48000 Hz, 21.3 ms), as on a loaded machine. A sender passes
// it a numbered message a millisecond, within what it holds, for 15 s.
//
// Printed: each run of the receiver that an xrun disturbed (one that shares
// its cycle with another run, or that the next cycle overtook) with the runs
// around it, each with the numbers of the messages it saw; then what was
// sent, what came out, twice or out of order, and what was lost; then
// jackd's own lines on late clients (jackd2 runs with -v).
//
//   late_cycles [sync]     sync: jackd2 with -S, which waits for a late client
//
// scripts/server-behaviour.sh runs it on every server of a release.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "numbered_messages.h"
#include "seq_peer.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

using namespace e2e;
using peers::JackEvent;
using peers::JackPeer;
using peers::SeqPeer;

namespace {

// "10950-11135 11200-11210": the numbers of the messages of one run.
std::string numbers_of_run(const std::vector<JackEvent>& events, std::uint64_t run) {
    std::string out;
    long first = -2, previous = -2;
    auto flush = [&] {
        if (first != -2)
            out += " " + std::to_string(first) +
                   (previous != first ? "-" + std::to_string(previous) : "");
    };
    for (const auto& e : events) {
        if (e.period != run) continue;
        long n = number_of(e.bytes);
        if (n != previous + 1 || n < 0) {
            flush();
            first = n;
        }
        previous = n;
    }
    flush();
    return out.empty() ? " nothing" : out;
}

} // namespace

int main(int argc, char** argv) {
    if (!has_sequencer()) {
        std::cerr << "late_cycles: no ALSA sequencer (/dev/snd/seq): run it in the sequencer VM\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool sync = argc > 1 && std::string(argv[1]) == "sync";
    std::string name = "late_" + std::to_string(getpid());
    use_jack_server(name);
    JackServer::Options options;
    options.jackd_options = {"-v"};
    if (sync) options.jackd_options.push_back("-S");
    JackServer server(name, 1024, options);
    std::printf("JACK: %s%s, period 1024 frames; velkin_bridge finishes every 25th cycle 30 ms "
                "late\n",
                jack_get_version_string(),
                on_pipewire() ? ""
                : sync        ? " (jackd -S)"
                              : " (jackd)");
    SeqPeer seq("late_cycles_seq");
    JackPeer jack("late_cycles_jack");
    BridgeProcess b = start_velkin(seq, jack, {VELKIN_BRIDGE, "late_velkin"}, "late_velkin",
                                   {{"LD_PRELOAD", LATE_CYCLE_LIBRARY},
                                    {"LATE_CYCLE_EVERY", "25"},
                                    {"LATE_CYCLE_US", "30000"}});

    std::atomic<bool> stop{false};
    long sent = 0;
    std::thread sender([&] {
        for (; !stop; ++sent) {
            seq.send_midi(numbered_message(sent), b.port);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(15));
    stop = true;
    sender.join();
    wait_read_all(b);
    jack.wait_periods(3, long_wait);

    // Where the server hands system exclusive on in pieces, joined again.
    auto events = sysex_in_pieces() ? peers::join_sysex_pieces(jack.received()) : jack.received();
    std::set<std::uint64_t> disturbed = peers::disturbed_runs(events);
    std::map<std::uint64_t, jack_nframes_t> cycle_of_run;
    std::set<std::uint64_t> overtaken;
    for (const auto& e : events) {
        cycle_of_run[e.period] = e.period_start;
        if (e.overtaken) overtaken.insert(e.period);
    }
    for (std::uint64_t run : disturbed) {
        if (disturbed.count(run - 1)) continue; // shown with the one before
        std::printf("disturbed:\n");
        for (std::uint64_t r = run - 1; r <= run + 2; ++r)
            if (cycle_of_run.count(r))
                std::printf("  %s run %llu, cycle at frame %u%s:%s\n",
                            disturbed.count(r) ? "*" : " ", static_cast<unsigned long long>(r),
                            cycle_of_run[r], overtaken.count(r) ? ", overtaken" : "",
                            numbers_of_run(events, r).c_str());
    }

    std::vector<int> times_seen(static_cast<std::size_t>(sent));
    long last = -1, out_of_order = 0, not_sent = 0;
    for (const auto& e : events) {
        long n = number_of(e.bytes);
        if (n < 0 || n >= sent) {
            ++not_sent;
            continue;
        }
        ++times_seen[static_cast<std::size_t>(n)];
        if (n <= last) ++out_of_order;
        last = std::max(last, n);
    }
    long twice = 0, lost = 0;
    for (int t : times_seen) {
        twice += t > 1;
        lost += t == 0;
    }
    std::printf("sent %ld, came out %zu, %zu runs disturbed; %ld came out more than once, %ld out "
                "of order, %ld lost, %ld not sent whole\n",
                sent, events.size(), disturbed.size(), twice, out_of_order, lost, not_sent);

    b.child->signal(SIGTERM);
    b.child->wait_exit(long_wait);
    server.stop();
    if (!on_pipewire()) {
        // Counted by wording, the figures in them folded into N.
        std::map<std::string, int> lines;
        for (const auto& line : server.process().err_lines()) {
            if (line.find("XRun") == std::string::npos) continue;
            std::string folded;
            for (char c : line)
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    folded += c;
                else if (folded.empty() || folded.back() != 'N')
                    folded += 'N';
            ++lines[folded];
        }
        for (const auto& [line, count] : lines)
            std::printf("jackd, %d times: %s\n", count, line.c_str());
    }
    return 0;
}
