// What becomes of what a JACK writer puts into a period when its run is late,
// and what the writer can see of it through the JACK API. velkin_bridge is
// the writer: every 10th of its runs is late by a share of a period (the
// late_cycle preload library holds its thread: before the process callback,
// as a busy CPU wakes it late; inside it, once it has taken its port's
// buffer; or after it, before the server is told that it is done); a
// sender passes it a numbered message a millisecond; a JACK client of ours
// reads its port, on time. Both JACK
// clients' runs are traced, and each run of the bridge that wrote messages
// is sorted by what the bridge could see: whether its period had ended by
// the run's end (jack_get_cycle_times), and if so whether its next run was
// for a cycle more than one period on (the server ran one without it); and
// whether the server had begun its next cycle before the run's end
// (jack_last_frame_time moved); then by what became of its messages (all
// read, or some lost, by the trace's account).
//
//   late_writer [sync] [before|inside|after] [PERIOD]
//       sync: jackd2 with -S; where the run is held (inside); PERIOD frames (256)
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
    std::string where = "inside";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "sync")
            sync = true;
        else if (arg == "before" || arg == "inside" || arg == "after")
            where = arg;
        else
            period = std::atoi(argv[i]);
    }
    std::string name = "late_" + std::to_string(getpid());
    use_jack_server(name);
    JackServer::Options options;
    if (sync) options.jackd_options.push_back("-S");
    JackServer server(name, period, options);
    const long period_us = period * 1000L / 48;
    std::printf("%s%s, %d frames (%ld us); velkin_bridge's every 10th run held %s its "
                "callback, by a share of a period\n",
                jack_get_version_string(),
                on_pipewire() ? ""
                : sync        ? " (jackd -S)"
                              : " (jackd)",
                period, period_us, where.c_str());
    std::printf("%-5s %-20s %-16s %-16s %-16s %-16s %s\n", "late", "runs with messages",
                "in its period", "past its end", "... and then", "cycle moved", "lines");
    std::printf("%-5s %-20s %-16s %-16s %-16s %-16s\n", "", "", "", "", "a cycle skipped", "");
    SeqPeer seq("late_writer_seq");
    JackPeer jack("late_writer_jack");
    for (double share : {0.5, 0.9, 1.2, 2.5}) {
        long late_us = static_cast<long>(share * static_cast<double>(period_us));
        BridgeProcess b = start_velkin(seq, jack, {VELKIN_BRIDGE, "late_velkin"}, "late_velkin",
                                       {{"LD_PRELOAD", LATE_CYCLE_LIBRARY},
                                        {"LATE_CYCLE_EVERY", "10"},
                                        {"LATE_CYCLE_WHERE", where},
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
        // Where the server hands system exclusive on in pieces, joined again.
        auto received = bytes_of(sysex_in_pieces() ? peers::join_sysex_pieces(jack.received())
                                                   : jack.received());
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
        // The writer's next run after each of its runs.
        auto next_frame = [&](std::uint64_t run) -> std::optional<jack_nframes_t> {
            if (run + 1 < hop.writer.runs.size()) return hop.writer.runs[run + 1].frame;
            return std::nullopt;
        };
        for (std::size_t m = 0; m < sent.size(); ++m) {
            if (!verdict.written_in[m]) continue;
            const auto& w = *verdict.written_in[m];
            auto next = next_frame(w.index);
            bool skipped = next && jack_nframes_t(*next - w.frame) > w.nframes;
            int kind = w.overtaken() ? 3 : w.end_us <= w.next_us ? 0 : skipped ? 2 : 1;
            kind_of_run[w.index] = kind;
            lost_in_run[w.index] = lost_in_run[w.index] || verdict.fates[m] != Fate::arrived;
        }
        for (auto [run, kind] : kind_of_run) {
            ++kinds[kind].runs;
            kinds[kind].lost += lost_in_run[run];
        }
        auto lines = b.child->err_lines();
        auto said = std::count(lines.begin(), lines.end(), missed_periods_line);
        char late[16], all[32], cells[4][32];
        std::snprintf(late, sizeof late, "%.1f", share);
        std::snprintf(all, sizeof all, "%zu, %zu lost", kind_of_run.size(), verdict.lost());
        for (int k = 0; k < 4; ++k)
            std::snprintf(cells[k], sizeof cells[k], "%d (lost in %d)", kinds[k].runs,
                          kinds[k].lost);
        std::printf("%-5s %-20s %-16s %-16s %-16s %-16s %ld\n", late, all, cells[0], cells[1],
                    cells[2], cells[3], static_cast<long>(said));
        if (verdict.lost() > 0 && std::getenv("LATE_WRITER_REPORT"))
            std::cout << verdict.report(sent, hop);
    }
    server.stop();
    return 0;
}
