// Both bridges at a studio period, beside the floor that the JACK server
// itself sets, with each loss accounted for. A JACK client of ours sends a
// numbered message in each of its runs for some seconds, and takes back
//
//   floor     through midi_through (a JACK pass-through): the server alone
//   bridges   through dornel_bridge, the sequencer and velkin_bridge
//
// Every JACK client's runs are traced. Printed per path: sent, back, lost,
// and the runs of the server that the losses fall in; per bridge, what it
// could see and what it said: velkin_bridge's runs that wrote messages, those
// that ended after their period's end by the server's estimate
// (jack_get_cycle_times), those the server's next cycle overtook
// (jack_last_frame_time moved), and the messages lost in them;
// dornel_bridge's gaps (cycles it was not run for), those in which the
// writer ran, and those in which it wrote; each bridge's "JACK periods
// missed" lines.
//
//   studio_periods PERIOD [SECONDS]     (default 10 s)
//
// The JACK server is the harness's: jackd2, with real-time scheduling where
// E2E_JACK_REALTIME=1, or PipeWire with E2E_JACK=pipewire (under pw-jack).
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "loss_judge.h"
#include "numbered_messages.h"
#include "raw_device.h"
#include "seq_peer.h"

#include <jack/jack.h>

#include <cstdio>
#include <iostream>
#include <set>

using namespace e2e;
using peers::JackPeer;
using peers::SeqPeer;

namespace {

struct Stream {
    std::vector<Bytes> sent;
    std::vector<Bytes> back;
};

// Sends a numbered message in each run of `jack` for `seconds`, then waits
// for what is still on its way.
Stream stream(JackPeer& jack, int seconds) {
    Stream s;
    jack.clear_received();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        s.sent.push_back(numbered_message(static_cast<long>(s.sent.size())));
        jack.send_in_one_period({{0, s.sent.back()}}, long_wait);
    }
    jack.wait_events(s.sent.size(), 2s);
    jack.wait_periods(8, long_wait);
    s.back = bytes_of(jack.received());
    return s;
}

std::size_t count_line(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), missed_periods_line));
}

} // namespace

int main(int argc, char** argv) {
    if (!has_sequencer() || argc < 2) {
        std::cerr << "usage: studio_periods PERIOD [SECONDS], where the ALSA sequencer is\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int period = std::atoi(argv[1]);
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    std::string name = "studio_" + std::to_string(getpid());
    use_jack_server(name);
    JackServer server(name, period);
    const char* realtime = std::getenv("E2E_JACK_REALTIME");
    std::printf("== %s%s, %d frames (%.2f ms), %d s\n", jack_get_version_string(),
                on_pipewire()                              ? ""
                : realtime && std::string(realtime) == "1" ? " (jackd -R)"
                                                           : " (jackd)",
                period, period / 48.0, seconds);
    SeqPeer seq("studio_seq");
    JackPeer jack("studio_jack");

    // The floor.
    {
        Child through({MIDI_THROUGH, "studio_through"});
        bool up = wait_until(
            [&] {
                return jack_connect(jack.client(), jack.out_port().c_str(), "studio_through:in") ==
                           0 &&
                       jack_connect(jack.client(), "studio_through:out", jack.in_port().c_str()) ==
                           0;
            },
            long_wait);
        if (!up) {
            std::cerr << "studio_periods: the pass-through did not come up\n";
            return 1;
        }
        jack.wait_periods(16, long_wait);
        Stream s = stream(jack, seconds);
        std::printf("floor    sent %zu, back %zu, lost %zu\n", s.sent.size(), s.back.size(),
                    s.sent.size() - std::min(s.sent.size(), s.back.size()));
        through.signal(SIGTERM);
        through.wait_exit(long_wait);
    }

    // Both bridges; dornel_bridge's first subscriber, which takes the probe
    // at its start, goes with it.
    BridgeProcess d = [&] {
        SeqPeer probe("studio_probe");
        return start_dornel(probe, jack, {DORNEL_BRIDGE});
    }();
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(d.port, v.port);
    jack.wait_periods(16, long_wait);
    jack_time_t from = jack_get_time();
    Stream s = stream(jack, seconds);
    d.child->signal(SIGTERM);
    v.child->signal(SIGTERM);
    d.child->wait_exit(long_wait);
    v.child->wait_exit(long_wait);

    // Each loss on the hop it happened on.
    JackHop into = dornel_hop(jack, d, from);
    JackHop out_of = velkin_hop(v, jack, from);
    Verdict through = judge(s.sent, s.back, into);
    // What each bridge's trace shows it took in (dornel_bridge) and put out
    // (velkin_bridge): the stream's messages, once each (a second run for
    // one cycle shows the same port again).
    auto stream_in = [&](const peers::RunTrace& trace, const std::string& port_name) {
        std::vector<Bytes> messages;
        int port = trace.port(port_name);
        long last = -1;
        for (const auto& e : trace.events) {
            long n = number_of(e.bytes);
            if (e.port != port || n <= last) continue;
            messages.push_back(e.bytes);
            last = n;
        }
        return messages;
    };
    std::vector<Bytes> read_by_dornel = stream_in(into.reader, "playback");
    std::vector<Bytes> written_by_velkin = stream_in(out_of.writer, "capture");
    Verdict first = judge(s.sent, read_by_dornel, into);
    Verdict last = judge(s.sent, s.back, out_of);
    std::size_t lost = through.lost();
    std::size_t not_written = s.sent.size() - written_by_velkin.size();
    std::printf("bridges  sent %zu, back %zu, lost %zu: %zu not given to dornel_bridge "
                "(%zu not run after the writer, %zu run with a port without them), "
                "%zu lost between the bridges, %zu not given to the receiver\n",
                s.sent.size(), s.back.size(), lost, first.lost(),
                first.count(Fate::reader_not_run) + first.count(Fate::reader_ran_before),
                first.count(Fate::not_handed_on), not_written - first.lost(), lost - not_written);

    // velkin_bridge: its runs that wrote messages.
    std::set<std::uint64_t> runs, past_end, overtaken, lost_in;
    for (std::size_t m = 0; m < s.sent.size(); ++m) {
        if (!last.written_in[m]) continue;
        const auto& w = *last.written_in[m];
        runs.insert(w.index);
        if (w.next_us != 0 && w.end_us > w.next_us) past_end.insert(w.index);
        if (w.overtaken()) overtaken.insert(w.index);
        if (last.fates[m] != Fate::arrived) lost_in.insert(w.index);
    }
    auto lost_among = [&](const std::set<std::uint64_t>& some) {
        std::size_t n = 0;
        for (auto r : some)
            n += lost_in.count(r);
        return n;
    };
    std::printf("velkin_bridge: %zu runs wrote messages; %zu ended past their period's end "
                "(lost in %zu), %zu were overtaken by the next cycle (lost in %zu), lost in "
                "%zu in all, %zu where it could see it; said the line %zu times\n",
                runs.size(), past_end.size(), lost_among(past_end), overtaken.size(),
                lost_among(overtaken), lost_in.size(),
                visible_to_bridge(last, out_of, Role::writer), count_line(v.child->err_lines()));

    // dornel_bridge: the cycles it was not run for, and the writer's runs in
    // them.
    const auto& reader = into.reader;
    const auto& writer = into.writer;
    std::size_t gaps = 0, writer_ran = 0, writer_wrote = 0;
    int out_port = writer.port("out");
    for (std::size_t r = 1; r < reader.runs.size(); ++r) {
        const auto& a = reader.runs[r - 1];
        const auto& b = reader.runs[r];
        if (b.start_us < from || jack_nframes_t(b.frame - a.frame) <= a.nframes) continue;
        ++gaps;
        bool ran = false, wrote = false;
        for (const auto& w : writer.runs) {
            if (jack_nframes_t(w.frame - a.frame) == 0 || jack_nframes_t(b.frame - w.frame) == 0 ||
                jack_nframes_t(w.frame - a.frame) > jack_nframes_t(b.frame - a.frame))
                continue;
            ran = true;
            for (std::size_t e = w.first_event; e < w.first_event + w.event_count; ++e)
                wrote = wrote || writer.events[e].port == out_port;
        }
        writer_ran += ran;
        writer_wrote += wrote;
    }
    std::size_t late_gaps = 0;
    for (std::size_t r = 1; r < reader.runs.size(); ++r)
        late_gaps += reader.runs[r].start_us >= from &&
                     jack_nframes_t(reader.runs[r].frame - reader.runs[r - 1].frame) >
                         reader.runs[r - 1].nframes &&
                     ended_late(reader.runs[r - 1]);
    std::printf("dornel_bridge: %zu gaps (cycles it was not run for); the writer ran in %zu "
                "of them and wrote in %zu; %zu came after a run of its own that ended late; "
                "%zu messages lost where it could see it; said the line %zu times\n",
                gaps, writer_ran, writer_wrote, late_gaps,
                visible_to_bridge(first, into, Role::reader), count_line(d.child->err_lines()));
    if (std::getenv("STUDIO_REPORT") && lost > 0) std::cout << through.report(s.sent, into);
    return 0;
}
