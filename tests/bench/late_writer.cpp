// What becomes of what a JACK writer puts into a period when its run is late,
// and what the writer can see of it through the JACK API. velkin_bridge is
// the writer: every 10th of its runs begins late (the late_cycle preload
// library holds its thread before the process callback, as a busy CPU
// does), by a share of a period; a sender passes it a numbered message a
// millisecond; a JACK client of ours reads its port, on time. Both JACK
// clients' runs are traced, and each run of the bridge that wrote messages
// is sorted by what the bridge could see at its end: whether its period had
// ended by then (jack_get_cycle_times), and whether the server had begun
// its next cycle (jack_last_frame_time moved); then by what became of its
// messages (all read, or some lost, by the trace's account).
//
//   late_writer [sync] [PERIOD]    sync: jackd2 with -S; PERIOD frames (256)
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "loss_judge.h"
#include "numbered_messages.h"
#include "seq_peer.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

using namespace e2e;
using peers::JackPeer;
using peers::SeqPeer;

int main(int argc, char** argv) {
    if (!has_sequencer()) {
        std::cerr << "late_writer: no ALSA sequencer (/dev/snd/seq)\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool sync = false;
    int period = 256;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "sync")
            sync = true;
        else
            period = std::atoi(argv[i]);
    }
    std::string name = "late_" + std::to_string(getpid());
    use_jack_server(name);
    JackServer::Options options;
    if (sync) options.jackd_options.push_back("-S");
    JackServer server(name, period, options);
    const long period_us = period * 1000L / 48;
    std::printf("%s%s, %d frames (%ld us); velkin_bridge's every 10th run begins late\n",
                jack_get_version_string(),
                on_pipewire() ? ""
                : sync        ? " (jackd -S)"
                              : " (jackd)",
                period, period_us);
    std::printf("%-6s %-24s %-26s %-26s %-26s %s\n", "late", "runs with messages",
                "ended in its period", "past its end, same cycle", "past its end, cycle moved",
                "lines");
    SeqPeer seq("late_writer_seq");
    JackPeer jack("late_writer_jack");
    for (double share : {0.5, 0.9, 1.2, 2.5}) {
        long late_us = static_cast<long>(share * static_cast<double>(period_us));
        BridgeProcess b = start_velkin(seq, jack, {VELKIN_BRIDGE, "late_velkin"}, "late_velkin",
                                       {{"LD_PRELOAD", LATE_CYCLE_LIBRARY},
                                        {"LATE_CYCLE_EVERY", "10"},
                                        {"LATE_CYCLE_WHERE", "before"},
                                        {"LATE_CYCLE_US", std::to_string(late_us)}});
        jack_time_t from = jack_get_time();
        std::vector<Bytes> sent;
        for (int n = 0; n < 3000; ++n) {
            sent.push_back(numbered_message(n));
            seq.send_midi(sent.back(), b.port);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        wait_read_all(b);
        jack.wait_periods(3, long_wait);
        auto received = bytes_of(jack.received());
        jack.clear_received();
        b.child->signal(SIGTERM);
        b.child->wait_exit(long_wait);
        JackHop hop = velkin_hop(b, jack, from);
        Verdict verdict = judge(sent, received, hop);
        // Per kind of run: runs, and runs some of whose messages were lost.
        struct Count {
            int runs = 0, lost = 0;
        };
        std::map<int, Count> kinds;
        std::map<std::uint64_t, bool> lost_in_run;
        std::map<std::uint64_t, int> kind_of_run;
        for (std::size_t m = 0; m < sent.size(); ++m) {
            if (!verdict.written_in[m]) continue;
            const auto& w = *verdict.written_in[m];
            int kind = w.end_us <= w.next_us ? 0 : w.overtaken() ? 2 : 1;
            kind_of_run[w.index] = kind;
            lost_in_run[w.index] = lost_in_run[w.index] || verdict.fates[m] != Fate::arrived;
        }
        for (auto [run, kind] : kind_of_run) {
            ++kinds[kind].runs;
            kinds[kind].lost += lost_in_run[run];
        }
        auto lines = b.child->err_lines();
        auto said = std::count(lines.begin(), lines.end(), missed_periods_line);
        char late[16], all[32], cells[3][32];
        std::snprintf(late, sizeof late, "%.1f", share);
        std::snprintf(all, sizeof all, "%zu, %zu of %zu lost", kind_of_run.size(), verdict.lost(),
                      sent.size());
        for (int k = 0; k < 3; ++k)
            std::snprintf(cells[k], sizeof cells[k], "%d (lost in %d)", kinds[k].runs,
                          kinds[k].lost);
        std::printf("%-6s %-24s %-26s %-26s %-26s %ld\n", late, all, cells[0], cells[1], cells[2],
                    static_cast<long>(said));
        if (verdict.lost() > 0 && std::getenv("LATE_WRITER_REPORT"))
            std::cout << verdict.report(sent, hop);
    }
    server.stop();
    return 0;
}
