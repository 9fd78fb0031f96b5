// The round trip a user measures first, side by side with what else a Linux
// machine offers: jack_midi_latency_test's "out" back to its "in" through
//
//   bridges on jackd2     dornel_bridge, the sequencer, velkin_bridge
//   jackd2 raw MIDI       jackd's own raw MIDI driver (-X alsarawmidi) out to
//                         a virtual raw MIDI device, through the sequencer to
//                         another, and back in: what jackd2 users run instead
//   bridges on PipeWire   both bridges on PipeWire's JACK
//   JACK pass-through     a JACK client that copies its input to its output
//                         in the same period (midi_through), on jackd2: the
//                         floor of the period, the server alone
//   PipeWire pass-through the same on PipeWire's JACK
//
// at each JACK period of BENCH_PERIODS (default "256 1024"), in one boot of
// the sequencer VM, with the kernel's virtual MIDI card loaded. Prints a
// table with the ratio of each to the bridges on jackd2, and writes each
// run's latency distribution (jack_midi_latency_test's 0.1 ms plot) to
// round_trips.csv and a gnuplot script for round_trips.png.
// BENCH_PATHS chooses the paths, of "bridges-jackd2 raw-midi bridges-pipewire
// floor-jackd2 floor-pipewire" (default all, in that order). BENCH_FIGURES
// names a file that gets one line of figures per run, for the table at the
// end of a test run.
//
//   round_trip_bench <output-directory>
//
// BENCH_ROUND_TRIPS: messages per run (default 1024). E2E_JACK_REALTIME=1
// runs jackd2 with real-time scheduling (jackd -R).
#include "bridge_process.h"
#include "harness.h"
#include "seq_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

using namespace e2e;
using peers::SeqAddress;
using peers::SeqPeer;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "round_trip_bench: " << message << "\n";
    std::exit(1);
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

struct Result {
    std::string path;
    int period = 0;
    bool measured = false;
    double average_ms = 0, lowest_ms = 0, highest_ms = 0, peak_jitter_ms = 0, average_jitter_ms = 0;
    int sent = 0, received = 0, xruns = 0;
    std::vector<std::pair<double, int>> plot; // lower bound of each 0.1 ms bin, messages
    std::string problem;
};

// The figure behind `label` in jack_midi_latency_test's report, in ms.
double figure(const std::string& report, const std::string& label) {
    auto at = report.find(label);
    return at == std::string::npos ? 0 : std::atof(report.c_str() + at + label.size());
}

// The file that keeps a run's report.
std::string report_name(const std::string& path, int period) {
    std::string file = path;
    for (char& c : file)
        if (c == ' ') c = '_';
    return "round_trip_" + file + "_" + std::to_string(period) + ".txt";
}

// Runs jack_midi_latency_test from `out` back to `in`, as a client of the
// server that `env` names.
Result latency_test(const std::string& path, int period, const std::string& out,
                    const std::string& in, const std::map<std::string, std::string>& env,
                    const std::string& dir) {
    Result r;
    r.path = path;
    r.period = period;
    std::string samples = env_or("BENCH_ROUND_TRIPS", "1024");
    Child test({"jack_midi_latency_test", "-s", samples, "-t", "30", out, in}, env);
    auto status = test.wait_exit(std::chrono::minutes(15));
    std::string report = test.out();
    std::ofstream(dir + "/" + report_name(path, period)) << report << test.err();
    r.sent = static_cast<int>(figure(report, "Messages sent: "));
    r.received = static_cast<int>(figure(report, "Messages received: "));
    r.xruns = static_cast<int>(figure(report, "Xruns: "));
    r.measured = status == 0 && report.find("Average latency: ") != std::string::npos;
    if (!r.measured) {
        // jack_midi_latency_test gives up on the first message that does
        // not come back, as one lost in an xrun does.
        r.problem = "no figures (exit status " + std::to_string(status.value_or(-1)) + ", " +
                    std::to_string(static_cast<int>(figure(report, "Xruns: "))) + " xruns)";
        return r;
    }
    r.average_ms = figure(report, "Average latency: ");
    r.lowest_ms = figure(report, "Lowest latency: ");
    r.highest_ms = figure(report, "Highest latency: ");
    r.peak_jitter_ms = figure(report, "Peak MIDI jitter: ");
    r.average_jitter_ms = figure(report, "Average MIDI jitter: ");
    std::istringstream lines(report.substr(report.find("Latency Plot:")));
    for (std::string line; std::getline(lines, line);) {
        double low, high;
        int count;
        if (std::sscanf(line.c_str(), "%lf - %lf ms: %d", &low, &high, &count) == 3)
            r.plot.emplace_back(low, count);
    }
    return r;
}

std::string address(SeqAddress a) {
    return std::to_string(a.client) + ":" + std::to_string(a.port);
}

void aconnect(SeqAddress from, SeqAddress to) {
    Child connect({"aconnect", address(from), address(to)});
    if (connect.wait_exit(long_wait) != 0) fail("aconnect failed: " + connect.err());
}

// How many of a traced run's events were in port `port`.
std::size_t events_in(const peers::RunTrace& trace, const peers::TracedRun& run, int port) {
    std::size_t count = 0;
    for (std::size_t e = run.first_event; e < run.first_event + run.event_count; ++e)
        count += trace.events[e].port == port;
    return count;
}

// jack_midi_latency_test times each message from the frame it puts it at,
// counted from jack_last_frame_time, and gives up as "timed out" in a run
// whose own cycle began 30 s or more after that, a difference it holds
// unsigned. A run that comes after the sending run but for the same cycle
// (the server ran the test twice for it), or one whose cycle began before
// the message's frame (the sending run, overtaken, took the server's next
// cycle for its own), makes that difference negative: it wraps around, and
// the test gives up with the message on its way. Which of them the test's
// trace shows after the run that sent its last message.
std::string late_sender(const peers::RunTrace& test) {
    int out = test.port("out");
    for (std::size_t r = test.runs.size(); r-- > 0;) {
        const auto& run = test.runs[r];
        if (events_in(test, run, out) == 0) continue;
        std::string which =
            "the test's run that sent the last message (cycle " + std::to_string(run.frame) + ")";
        if (run.overtaken())
            return which + " ended in the server's next cycle, which it took for its own";
        if (r + 1 < test.runs.size() && test.runs[r + 1].frame == run.frame)
            return which + " was followed by another run for that cycle";
        return which + " was on time, and the next run was for a later cycle";
    }
    return "no run of the test sent a message";
}

// The messages a traced client's port held, a cycle once: a second run for
// one cycle shows its input port again.
std::vector<Bytes> messages_in(const peers::RunTrace& trace, const std::string& port_name) {
    std::vector<Bytes> messages;
    int port = trace.port(port_name);
    std::set<jack_nframes_t> cycles;
    for (const auto& run : trace.runs) {
        if (!cycles.insert(run.frame).second) continue;
        for (std::size_t e = run.first_event; e < run.first_event + run.event_count; ++e)
            if (trace.events[e].port == port) messages.push_back(trace.events[e].bytes);
    }
    return messages;
}

// The messages jack_midi_latency_test put into its "out" that
// dornel_bridge's "playback" was not handed, each judged by both clients'
// traces; the trace's account of each goes to the run's report.
std::string first_hop(const peers::RunTrace& dornel, const TraceFile& test_file,
                      const std::string& report_file) {
    auto test = peers::read_run_trace(test_file.path(), "midi-latency-test");
    if (!test || test->port("out") < 0) return ""; // the last hop's account says so
    std::vector<Bytes> put = messages_in(*test, "out");
    JackHop hop{*test, "out", dornel, "playback", 0};
    Verdict verdict = judge(put, messages_in(dornel, "playback"), hop);
    if (verdict.lost() == 0) return "";
    std::ofstream(report_file, std::ios::app)
        << "\nThe first hop, jack_midi_latency_test's out to dornel_bridge:playback:\n"
        << verdict.report(put, hop);
    std::string account = std::to_string(verdict.lost()) + " of the test's " +
                          std::to_string(put.size()) + " not handed to dornel_bridge:";
    for (Fate fate : {Fate::not_written, Fate::reader_not_run, Fate::reader_ran_before,
                      Fate::not_handed_on, Fate::written_anew, Fate::read_and_lost})
        if (verdict.count(fate) > 0)
            account += " " + std::to_string(verdict.count(fate)) + " " + describe(fate) + ";";
    bool servers = std::all_of(verdict.fates.begin(), verdict.fates.end(), [](Fate fate) {
        return fate == Fate::arrived || servers_doing(fate);
    });
    return account + (servers ? " (the server's; its runs in " : " (its runs in ") + report_file +
           "); ";
}

// The messages velkin_bridge put into its JACK port that did not reach
// jack_midi_latency_test's "in", each judged by both clients' traces: how
// many of each fate, for the table; the trace's account of each goes to the
// run's report (`report_file`).
std::string last_hop(const peers::RunTrace& velkin, const TraceFile& test_file,
                     const std::string& report_file) {
    auto test = peers::read_run_trace(test_file.path(), "midi-latency-test");
    if (!test || test->port("in") < 0) return "jack_midi_latency_test's runs not traced";
    std::vector<Bytes> put = messages_in(velkin, "capture");
    JackHop hop{velkin, "capture", *test, "in", 0};
    Verdict verdict = judge(put, messages_in(*test, "in"), hop);
    std::ofstream report(report_file, std::ios::app);
    report << "\nThe last hop, velkin_bridge:capture to jack_midi_latency_test's in:\n"
           << verdict.report(put, hop) << "jack_midi_latency_test's last runs:\n";
    int in = test->port("in"), out = test->port("out");
    for (std::size_t r = test->runs.size() > 6 ? test->runs.size() - 6 : 0; r < test->runs.size();
         ++r) {
        const auto& run = test->runs[r];
        std::size_t got = events_in(*test, run, in), sent = events_in(*test, run, out);
        report << "  run " << run.index << " for cycle " << run.frame << ": began +"
               << run.start_us - run.current_us << " us, done +" << run.end_us - run.current_us
               << " us into the period (next +" << run.next_us - run.current_us
               << " us), the server's cycle then " << run.frame_at_end << "; " << got << " in, "
               << sent << " out\n";
    }
    if (verdict.lost() == 0)
        return "every one reached jack_midi_latency_test's port; " + late_sender(*test);
    // A message written for a cycle after the test's last run came after
    // the test had given up: it is not one the server lost.
    std::size_t after_the_test = 0;
    for (std::size_t m = 0; m < put.size(); ++m) {
        const auto& w = verdict.written_in[m];
        jack_nframes_t ahead = w ? w->frame - test->runs.back().frame : 0;
        after_the_test += verdict.fates[m] != Fate::arrived && ahead != 0 && ahead < (1u << 31);
    }
    if (after_the_test > 0)
        report << "(The test's last run was for cycle " << test->runs.back().frame
               << ": what was written for a later cycle came after it had stopped.)\n";
    if (after_the_test == verdict.lost())
        return "the last came back after the test had stopped running; " + late_sender(*test);
    std::string account = std::to_string(verdict.lost()) + " lost on the last hop:";
    for (Fate fate :
         {Fate::reader_not_run, Fate::reader_ran_before, Fate::not_handed_on, Fate::written_anew})
        if (verdict.count(fate) > 0)
            account += " " + std::to_string(verdict.count(fate)) + " " + describe(fate) + ";";
    return account + " (the server's; its runs in " + report_file + ")";
}

// dornel_bridge's "capture" into velkin_bridge's "playback" on the
// sequencer; the test's "out" into dornel_bridge, velkin_bridge into its
// "in".
Result through_the_bridges(const std::string& path, int period, bool pipewire, SeqPeer& seq,
                           const std::string& dir) {
    std::string name = "round_trip_" + std::to_string(getpid()) + "_" + std::to_string(period);
    JackServer server(name, period, {pipewire});
    auto env = server.client_env();
    BridgeProcess dornel = start_bridge(
        {DORNEL_BRIDGE, "rt_dornel"}, "rt_dornel", seq, [] { return 0; }, env);
    BridgeProcess velkin = start_bridge(
        {VELKIN_BRIDGE, "rt_velkin"}, "rt_velkin", seq, [] { return 0; }, env);
    wait_main_loop(velkin, "rt_velkin");
    aconnect(dornel.port, velkin.port);
    // jack_midi_latency_test's runs are traced too: a message lost on the
    // last hop, from velkin_bridge's port into the test's, is laid beside
    // both clients' runs for its cycle.
    TraceFile test_trace;
    Result r = latency_test(path, period, "rt_dornel:playback", "rt_velkin:capture",
                            traced_env(env, test_trace), dir);
    // Where a message went missing: how many each bridge's JACK runs took
    // from its port or put into it, by their traces, and what became of
    // those lost on the first hop and on the last.
    if (!r.measured) {
        auto events_in = [](const peers::RunTrace& trace, const std::string& port) {
            int p = trace.port(port);
            return std::count_if(trace.events.begin(), trace.events.end(),
                                 [p](const peers::TracedEvent& e) { return e.port == p; });
        };
        r.problem += "; dornel_bridge took " +
                     std::to_string(events_in(dornel.trace(), "playback")) +
                     " from JACK, velkin_bridge put " +
                     std::to_string(events_in(velkin.trace(), "capture")) + " into JACK; " +
                     first_hop(dornel.trace(), test_trace, dir + "/" + report_name(path, period)) +
                     last_hop(velkin.trace(), test_trace, dir + "/" + report_name(path, period));
    }
    // What each bridge said goes beside the test's report.
    std::ofstream report(dir + "/" + report_name(path, period), std::ios::app);
    for (auto* bridge : {&velkin, &dornel}) {
        bridge->child->signal(SIGTERM);
        if (bridge->child->wait_exit(long_wait) != 0) r.problem += " a bridge did not stop cleanly";
        report << "\n"
               << (bridge == &velkin ? "velkin_bridge" : "dornel_bridge") << " said:\n"
               << bridge->child->err();
    }
    return r;
}

// The floor: jack_midi_latency_test through a JACK client that passes its
// input on in the same period.
Result through_a_pass_through(int period, bool pipewire, const std::string& dir) {
    std::string name = "through_" + std::to_string(getpid()) + "_" + std::to_string(period);
    JackServer server(name, period, {pipewire});
    auto env = server.client_env();
    Child through({MIDI_THROUGH, "rt_through"}, env);
    if (!wait_until([&] { return through.out().find("running") != std::string::npos; }, long_wait))
        fail("midi_through did not start: " + through.err());
    Result r = latency_test(pipewire ? "PipeWire pass-through" : "JACK pass-through", period,
                            "rt_through:in", "rt_through:out", env, dir);
    through.signal(SIGTERM);
    through.wait_exit(long_wait);
    return r;
}

// The JACK port whose alias `jack_lsp -A` shows as `alias`.
std::string port_with_alias(const std::map<std::string, std::string>& env,
                            const std::string& alias) {
    Child lsp({"jack_lsp", "-A"}, env);
    lsp.wait_exit(long_wait);
    std::istringstream lines(lsp.out());
    std::string port;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ')
            port = line;
        else if (line.find(alias) != std::string::npos)
            return port;
    }
    fail("no JACK port has the alias \"" + alias + "\"");
}

// jackd's raw MIDI driver opens every virtual raw MIDI device; the test's
// "out" goes to the first device, whose sequencer port is connected to the
// second device's, and comes back in from the second.
Result through_the_raw_midi_driver(int period, SeqPeer& seq, const std::string& dir) {
    auto first = seq.find_client("Virtual Raw MIDI 0-0");
    auto second = seq.find_client("Virtual Raw MIDI 0-1");
    if (!first || !second) fail("no virtual raw MIDI card 0: load snd-virmidi");
    aconnect({*first, 0}, {*second, 0});
    std::string name = "raw_midi_" + std::to_string(getpid()) + "_" + std::to_string(period);
    // No sound card to reserve through D-Bus: the dummy driver has none.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    JackServer server(name, period, {false, {"-X", "alsarawmidi"}});
    auto env = server.client_env();
    // The driver names its ports after the card and device, counted from 1.
    Result r =
        latency_test("jackd2 raw MIDI", period, port_with_alias(env, "1-1 Virtual Raw MIDI 1 out"),
                     port_with_alias(env, "1-2 Virtual Raw MIDI 1 in"), env, dir);
    Child disconnect({"aconnect", "-d", address({*first, 0}), address({*second, 0})});
    disconnect.wait_exit(long_wait);
    return r;
}

void print(const std::vector<Result>& results) {
    std::printf("\nRound trip with jack_midi_latency_test (%s messages a run), ms; ratio: the "
                "average\nto that of the bridges on jackd2 at the same period.\n\n",
                env_or("BENCH_ROUND_TRIPS", "1024").c_str());
    std::printf("%-20s %6s %8s %8s %8s %11s %11s %5s %5s %6s\n", "path", "period", "average",
                "lowest", "highest", "peak jitter", "avg. jitter", "lost", "xruns", "ratio");
    for (const Result& r : results) {
        double ours = 0;
        for (const Result& o : results)
            if (o.period == r.period && o.path == "bridges on jackd2" && o.measured)
                ours = o.average_ms;
        if (!r.measured) {
            std::printf("%-20s %6d %s %s\n", r.path.c_str(), r.period, r.problem.c_str(),
                        ("(sent " + std::to_string(r.sent) + ", received " +
                         std::to_string(r.received) + ")")
                            .c_str());
            continue;
        }
        std::printf("%-20s %6d %8.2f %8.2f %8.2f %11.2f %11.2f %5d %5d %6.2f%s\n", r.path.c_str(),
                    r.period, r.average_ms, r.lowest_ms, r.highest_ms, r.peak_jitter_ms,
                    r.average_jitter_ms, r.sent - r.received, r.xruns,
                    ours > 0 ? r.average_ms / ours : 0, r.problem.c_str());
    }
    std::printf("\nWhat the others do that the bridges do not: jackd2's raw MIDI driver carries a\n"
                "system-exclusive message of any length (velkin_bridge drops those over 15 bytes,\n"
                "dornel_bridge those over 1024) and keeps each message's time within the period\n"
                "(velkin_bridge puts every message at the period's first frame, dornel_bridge\n"
                "sends each about a millisecond after its period, whatever its frame). It needs\n"
                "a raw MIDI device: it cannot reach sequencer clients such as programs. The\n"
                "bridges on PipeWire do what they do on jackd2.\n");
}

// One line a run: path, period, average and highest latency, messages back.
void write_figures(const std::string& file, const std::vector<Result>& results) {
    std::ofstream out(file);
    char line[200];
    for (const Result& r : results) {
        std::snprintf(line, sizeof line, "%-22s %5d frames  ", r.path.c_str(), r.period);
        out << line;
        // A run without figures says why at whatever length that takes.
        if (!r.measured) {
            out << r.problem << ", " << r.received << " of " << r.sent << " back\n";
            continue;
        }
        std::snprintf(line, sizeof line, "average %6.2f ms  highest %6.2f ms  %d of %d back",
                      r.average_ms, r.highest_ms, r.received, r.sent);
        out << line << "\n";
    }
}

void write_plot(const std::string& dir, const std::vector<Result>& results) {
    std::ofstream csv(dir + "/round_trips.csv");
    csv << "path,period,latency_ms,messages\n";
    for (const Result& r : results)
        for (const auto& [low, count] : r.plot)
            csv << r.path << "," << r.period << "," << low << "," << count << "\n";
    // One panel per period: each path's share of messages at or below a
    // latency.
    std::ofstream plot(dir + "/round_trips.gp");
    // Periods with something to draw: gnuplot takes no empty plot.
    std::vector<int> periods;
    for (const Result& r : results)
        if (!r.plot.empty() && std::find(periods.begin(), periods.end(), r.period) == periods.end())
            periods.push_back(r.period);
    plot << "set terminal pngcairo size 1100," << 420 * periods.size()
         << "\nset output 'round_trips.png'\nset datafile separator ','\n"
            "set multiplot layout "
         << periods.size()
         << ",1\nset xlabel 'round-trip latency, ms'\nset ylabel 'share of messages'\n"
            "set key bottom right\nset grid\n";
    for (int period : periods) {
        plot << "set title 'jack_midi_latency_test round trip, period " << period
             << " frames at 48000 Hz'\nplot ";
        bool first = true;
        for (const Result& r : results) {
            if (r.period != period || r.plot.empty()) continue;
            std::string file = r.path;
            for (char& c : file)
                if (c == ' ') c = '_';
            std::string data = "round_trip_" + file + "_" + std::to_string(period) + ".dat";
            std::ofstream points(dir + "/" + data);
            int total = 0, seen = 0;
            for (const auto& bin : r.plot)
                total += bin.second;
            for (const auto& [low, count] : r.plot) {
                seen += count;
                points << low + 0.1 << "," << static_cast<double>(seen) / total << "\n";
            }
            plot << (first ? "" : ", ") << "'" << data << "' using 1:2 with steps lw 2 title '"
                 << r.path << "'";
            first = false;
        }
        plot << "\n";
    }
    plot << "unset multiplot\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: round_trip_bench <output-directory>");
    std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    if (!has_sequencer()) fail("no ALSA sequencer (/dev/snd/seq): run it in the sequencer VM");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SeqPeer seq("round_trip_seq");
    std::vector<Result> results;
    std::istringstream list(env_or("BENCH_PERIODS", "256 1024"));
    std::string paths =
        " " +
        env_or("BENCH_PATHS", "bridges-jackd2 raw-midi bridges-pipewire floor-jackd2 "
                              "floor-pipewire") +
        " ";
    auto chosen = [&](const char* path) {
        return paths.find(" " + std::string(path) + " ") != std::string::npos;
    };
    for (int period; list >> period;) {
        if (chosen("bridges-jackd2"))
            results.push_back(through_the_bridges("bridges on jackd2", period, false, seq, dir));
        if (chosen("raw-midi")) results.push_back(through_the_raw_midi_driver(period, seq, dir));
        if (chosen("bridges-pipewire"))
            results.push_back(through_the_bridges("bridges on PipeWire", period, true, seq, dir));
        if (chosen("floor-jackd2")) results.push_back(through_a_pass_through(period, false, dir));
        if (chosen("floor-pipewire")) results.push_back(through_a_pass_through(period, true, dir));
        std::cerr << "period " << period << ": done\n";
    }
    print(results);
    if (const char* figures = std::getenv("BENCH_FIGURES")) write_figures(figures, results);
    write_plot(dir, results);
    std::printf("\nPlot script: %s/round_trips.gp (round_trips.png)\n", dir.c_str());
    return 0;
}
