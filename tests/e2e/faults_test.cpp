// Both bridges when things go wrong around them: the JACK server dies in the
// middle of a stream, a stop signal comes in a flood, the sending client
// vanishes, and floods far beyond what they hold go on for a minute, into
// both at once.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "loss_judge.h"
#include "numbered_messages.h"
#include "seq_peer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <limits>
#include <map>
#include <set>
#include <thread>

using namespace e2e;
using peers::JackOutgoing;
using peers::JackPeer;
using peers::SeqAddress;
using peers::SeqEvent;
using peers::SeqPeer;
using Bytes = std::vector<unsigned char>;

namespace {

// Sends numbered messages from a thread of its own until stopped, until it
// has sent `limit`, or until the destination is gone.
class SeqFlood {
  public:
    // `burst` messages at a time, then a millisecond's pause: 200 makes some
    // 100,000 messages a second at most, far beyond what a bridge passes.
    SeqFlood(SeqPeer& seq, SeqAddress dest, int burst = 200,
             long limit = std::numeric_limits<long>::max())
        : thread_([this, &seq, dest, burst, limit] {
              try {
                  for (; !stop_ && sent_ < limit; ++sent_) {
                      seq.send_midi(numbered_message(sent_), dest);
                      if (sent_ % burst == burst - 1) std::this_thread::sleep_for(1ms);
                  }
              } catch (const std::exception& e) {
                  // The bridge is gone: the flood ends.
                  failure_ = e.what();
                  failed_ = true;
              }
              sending_ = false;
          }) {}
    ~SeqFlood() {
        stop();
    }
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }
    long sent() const {
        return sent_;
    }
    // Whether it still sends, and whether a send failed (`failure` says why).
    bool sending() const {
        return sending_;
    }
    bool failed() const {
        return failed_;
    }
    std::string failure() const {
        return failed_ ? failure_ : std::string();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> sending_{true};
    std::atomic<bool> failed_{false};
    std::string failure_;
    std::atomic<long> sent_{0};
    std::thread thread_;
};

// A flood beyond what velkin_bridge passes overflows its ring, and may
// overflow the JACK port buffer and the kernel's input pool for it: each is
// reported, and nothing else.
// A flood loads the machine: the server may wake a bridge's thread late,
// which the bridge says (missed_periods_line).
const std::string& missed_line = missed_periods_line;
const std::string dornel_overflow_line = "Overflow, MIDI events are coming in too fast!";

std::vector<std::string> velkin_lines_other_than_overflow(const std::vector<std::string>& lines) {
    std::vector<std::string> other;
    for (const auto& line : lines)
        if (line != "ringbuffer overflow!" &&
            line != "ALSA sequencer input overrun, MIDI events lost!" &&
            line.rfind("JACK port write overflow count now ", 0) != 0 && line != missed_line)
            other.push_back(line);
    return other;
}

// dornel_bridge's lines in a flood: overflow lines, at least one, and lines
// about periods the server did not run it in.
void expect_dornel_flood_lines(const std::vector<std::string>& lines) {
    EXPECT_GE(std::count(lines.begin(), lines.end(), dornel_overflow_line), 1);
    for (const auto& line : lines)
        EXPECT_TRUE(line == dornel_overflow_line || line == missed_line) << line;
}

// One period of a JACK flood: 500 numbered messages, far more than the ring
// holds (113 of them).
std::vector<JackOutgoing> flood_period(long& sent) {
    std::vector<JackOutgoing> events;
    for (int i = 0; i < 500; ++i)
        events.push_back({static_cast<jack_nframes_t>(i), numbered_message(sent++)});
    return events;
}

// What a JACK peer received from velkin_bridge, each message whole again
// where the server handed it on in pieces (PipeWire 1.4's system
// exclusive), and for each whether it came in a run the server disturbed,
// where jackd2 may hand a period's messages twice.
struct JackInput {
    std::vector<Bytes> received;
    std::vector<bool> repeats;
};

JackInput jack_input(const JackPeer& jack) {
    auto events = sysex_in_pieces() ? peers::join_sysex_pieces(jack.received()) : jack.received();
    std::set<std::uint64_t> disturbed = peers::disturbed_runs(events);
    JackInput in;
    for (const auto& e : events) {
        in.received.push_back(e.bytes);
        in.repeats.push_back(disturbed.count(e.period) > 0);
    }
    return in;
}

// A bridge held for three periods in every 8th run of its process callback,
// once the callback has taken its port (the late_cycle preload library).
std::map<std::string, std::string> late_every_8th_run() {
    const long period_us = suite_period * 1000L / 48;
    return {{"LD_PRELOAD", LATE_CYCLE_LIBRARY},
            {"LATE_CYCLE_EVERY", "8"},
            {"LATE_CYCLE_WHERE", "inside"},
            {"LATE_CYCLE_US", std::to_string(3 * period_us)},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

class Faults : public ::testing::Test {
  protected:
    SeqPeer seq{"faults_test_seq"};
};

TEST_F(Faults, VelkinStopsInOrderWhenTheJackServerEndsOrDiesMidStream) {
    for (int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::string server_name = "faults_" + std::to_string(getpid());
        JackServer server(server_name);
        std::map<std::string, std::string> env = server.client_env();
        Child monitor({"jack_midi_dump"}, env);
        BridgeProcess b = start_bridge(
            {VELKIN_BRIDGE}, "velkin_bridge", seq,
            [&] {
                return jack_connect_on(server_name, "velkin_bridge:capture", "midi-monitor:input")
                           ? 0
                           : 1;
            },
            env);
        SeqFlood flood(seq, b.port, 1);
        ASSERT_TRUE(wait_until([&] { return flood.sent() > 50; }, long_wait));
        server.stop(signal_number);
        // Where each of its threads waits, should it not end.
        EXPECT_EQ(b.child->wait_exit(long_wait), 0) << describe_threads(b.child->pid());
        flood.stop();
        auto lines = lines_among(b.child->err_lines(), {"JACK shutdown notification received."});
        EXPECT_EQ(lines.size(), 1u) << b.child->err();
        EXPECT_EQ(b.child->out(), "");
    }
}

// A bridge on the private server `server`, up and running, under the client
// name `name`.
BridgeProcess start_on_server(const std::string& program, const std::string& name,
                              const JackServer& server, SeqPeer& seq) {
    return start_bridge(
        {program, name}, name, seq, [] { return 0; }, server.client_env());
}

// The bound on a stop is 2 s; this leaves room for a loaded machine.
constexpr auto stop_limit = 6s;

const std::vector<std::string> our_lines = {"JACK shutdown notification received.",
                                            "Overflow, MIDI events are coming in too fast!",
                                            "ringbuffer overflow!"};

TEST_F(Faults, BothBridgesStopWithStatusZeroWithinTheBoundWhileTheJackServerIsFrozen) {
    std::string server_name = "frozen_" + std::to_string(getpid());
    JackServer server(server_name);
    for (const std::string program : {VELKIN_BRIDGE, DORNEL_BRIDGE}) {
        for (int signal_number : {SIGINT, SIGTERM}) {
            std::string name = (program == VELKIN_BRIDGE ? "frozen_velkin_" : "frozen_dornel_") +
                               std::to_string(signal_number);
            SCOPED_TRACE(name);
            BridgeProcess b = start_on_server(program, name, server, seq);
            // A frozen server never answers the bridge's close.
            Stopped frozen(server.process().pid());
            b.child->signal(signal_number);
            EXPECT_EQ(b.child->wait_exit(stop_limit), 0) << describe_threads(b.child->pid());
            EXPECT_EQ(lines_among(b.child->err_lines(), our_lines), std::vector<std::string>{});
            EXPECT_EQ(b.child->out(), "");
        }
    }
}

TEST_F(Faults, ASecondStopSignalEndsABridgeAtOnce) {
    std::string server_name = "frozen_" + std::to_string(getpid());
    JackServer server(server_name);
    for (const std::string program : {VELKIN_BRIDGE, DORNEL_BRIDGE}) {
        for (auto [first, second] :
             {std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGTERM}}) {
            std::string name = (program == VELKIN_BRIDGE ? "second_velkin_" : "second_dornel_") +
                               std::to_string(first) + "_" + std::to_string(second);
            SCOPED_TRACE(name);
            BridgeProcess b = start_on_server(program, name, server, seq);
            Stopped frozen(server.process().pid());
            b.child->signal(first);
            // The first signal has been handled once the bridge no longer
            // catches either: it waits for its close, for at most the bound.
            ASSERT_TRUE(wait_until(
                [&] {
                    return !catches_signals(b.child->pid(), {SIGINT}) &&
                           !catches_signals(b.child->pid(), {SIGTERM});
                },
                long_wait));
            b.child->signal(second);
            // Ended by the second signal itself, not by the bound (status 0).
            EXPECT_EQ(b.child->wait_exit(long_wait), 128 + second);
        }
    }
}

TEST_F(Faults, VelkinEndsWithinTheBoundWhenTheJackLibraryHangsInItsClose) {
    if (on_pipewire()) GTEST_SKIP() << "a race of jackd2's library";
    // As jackd shuts down, it tells its clients that its own clients are
    // gone; JACK2's library drops their futexes under a lock, on its
    // notification thread, which jack_client_close cancels at any point and
    // then waits for that lock. libslow_unmap makes the drop take 1.5 s, so
    // that the bridge's close always meets the lock held, and never returns.
    std::string server_name = "deadlock_" + std::to_string(getpid());
    JackServer server(server_name);
    std::map<std::string, std::string> env = server.client_env();
    env["LD_PRELOAD"] = SLOW_UNMAP_LIBRARY;
    env["SLOW_UNMAP_MS"] = "1500";
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    BridgeProcess b = start_bridge(
        {VELKIN_BRIDGE, "deadlock_velkin"}, "deadlock_velkin", seq, [] { return 0; }, env);
    SeqFlood flood(seq, b.port, 1);
    ASSERT_TRUE(wait_until([&] { return flood.sent() > 50; }, long_wait));
    server.process().signal(SIGTERM);
    ASSERT_TRUE(wait_until(
        [&] {
            return !b.child->running() ||
                   b.child->err().find("JACK shutdown notification received.") != std::string::npos;
        },
        long_wait));
    EXPECT_EQ(b.child->wait_exit(stop_limit), 0) << describe_threads(b.child->pid());
    flood.stop();
    EXPECT_EQ(lines_among(b.child->err_lines(), our_lines),
              std::vector<std::string>{"JACK shutdown notification received."});
}

TEST_F(Faults, DornelKeepsRunningWhenTheJackServerDiesMidStream) {
    std::string server_name = "faults_" + std::to_string(getpid());
    JackServer server(server_name);
    std::map<std::string, std::string> env = server.client_env();
    Child feeder({"jack_midiseq", "feeder", "2400", "0", "60", "1200"}, env);
    BridgeProcess b = start_bridge(
        {DORNEL_BRIDGE}, "dornel_bridge", seq,
        [&] {
            return jack_connect_on(server_name, "feeder:out", "dornel_bridge:playback") ? 0 : 1;
        },
        env);
    seq.connect_from(b.port);
    ASSERT_GE(seq.wait_events(20, long_wait).size(), 20u) << "the stream did not come through";
    server.stop(SIGKILL);
    EXPECT_FALSE(wait_until([&] { return !b.child->running(); }, 2s))
        << "it stopped with the server";
    b.child->signal(SIGTERM);
    EXPECT_EQ(b.child->wait_exit(long_wait), 0);
    // The JACK library says that the server went away; the bridge says nothing.
    EXPECT_EQ(lines_among(b.child->err_lines(), {"Overflow, MIDI events are coming in too fast!",
                                                 "JACK shutdown notification received."}),
              std::vector<std::string>{});
    EXPECT_EQ(b.child->out(), "");
}

TEST_F(Faults, VelkinStopsOnSigintAndSigtermInAFlood) {
    JackPeer jack("faults_test_jack");
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        BridgeProcess b = start_velkin(seq, jack, {VELKIN_BRIDGE});
        SeqFlood flood(seq, b.port);
        ASSERT_TRUE(wait_until([&] { return flood.sent() > 2000; }, long_wait));
        b.child->signal(signal_number);
        EXPECT_EQ(b.child->wait_exit(long_wait), 0);
        flood.stop();
        EXPECT_EQ(velkin_lines_other_than_overflow(b.child->err_lines()),
                  std::vector<std::string>{});
        EXPECT_EQ(b.child->out(), "");
    }
}

TEST_F(Faults, DornelStopsOnSigintAndSigtermInAFlood) {
    JackPeer jack("faults_test_jack");
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        BridgeProcess b = start_dornel(seq, jack, {DORNEL_BRIDGE});
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            for (long sent = 0; !stop;)
                jack.send_in_one_period(flood_period(sent), long_wait);
        });
        EXPECT_TRUE(wait_until(
            [&] {
                auto lines = b.child->err_lines();
                return std::count(lines.begin(), lines.end(), dornel_overflow_line) > 0;
            },
            long_wait))
            << "no overflow reported";
        b.child->signal(signal_number);
        EXPECT_EQ(b.child->wait_exit(long_wait), 0);
        stop = true;
        flood.join();
        expect_dornel_flood_lines(b.child->err_lines());
        EXPECT_EQ(b.child->out(), "");
        seq.clear_received();
    }
}

TEST_F(Faults, BridgesGoOnWhenTheirSenderVanishesMidStream) {
    JackPeer jack("faults_test_jack");
    {
        SCOPED_TRACE("velkin_bridge, aplaymidi killed");
        BridgeProcess b = start_velkin(seq, jack, {VELKIN_BRIDGE});
        Child player({"aplaymidi", "-p", "velkin_bridge:0", DEMO_TUNE});
        ASSERT_GE(jack.wait_events(3, long_wait).size(), 3u);
        player.signal(SIGKILL);
        player.wait_exit(long_wait);
        jack.clear_received();
        seq.send_midi({0x9f, 1, 2}, b.port);
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& e : jack.received())
                    if (e.bytes == Bytes{0x9f, 1, 2}) return true;
                return false;
            },
            long_wait));
        stop_quietly(*b.child);
    }
    {
        SCOPED_TRACE("dornel_bridge, jack_midiseq killed");
        BridgeProcess b = start_dornel(seq, jack, {DORNEL_BRIDGE});
        Child feeder({"jack_midiseq", "feeder", "2400", "0", "60", "1200"});
        ASSERT_TRUE(wait_until(
            [&] {
                return jack_connect(jack.client(), "feeder:out", "dornel_bridge:playback") == 0;
            },
            long_wait));
        ASSERT_GE(seq.wait_events(4, long_wait).size(), 4u);
        feeder.signal(SIGKILL);
        feeder.wait_exit(long_wait);
        // Until the server has noticed that the feeder is gone and taken it
        // out of its graph, it waits in each period for a client that never
        // finishes, and dornel_bridge, which takes the feeder's output, runs
        // in no period: a message sent then is lost with that period, and the
        // more so the slower the machine. The feeder's port goes with it.
        ASSERT_TRUE(wait_until(
            [&] { return jack_port_by_name(jack.client(), "feeder:out") == nullptr; }, long_wait));
        seq.clear_received();
        jack.send_in_one_period({{0, {0x9e, 3, 4}}}, long_wait);
        ASSERT_TRUE(wait_until(
            [&] {
                seq.collect_for(10ms);
                for (const auto& e : seq.received())
                    if (e.type == SND_SEQ_EVENT_NOTEON && e.raw.data.note.channel == 14 &&
                        e.raw.data.note.note == 3 && e.raw.data.note.velocity == 4)
                        return true;
                return false;
            },
            long_wait));
        stop_quietly(*b.child);
    }
}

// A flood lasts a minute (FLOOD_SECONDS), or in simulated time, where
// sending takes no time and a sender that never waits never lets the clock
// move, until it has sent its count: each flood stops at its own, so that
// the one into velkin_bridge does not go on while the JACK one waits for
// its periods.
const auto flood_time = std::chrono::seconds(
    std::getenv("FLOOD_SECONDS") ? std::atoi(std::getenv("FLOOD_SECONDS")) : 60);
constexpr long flood_seq_count = 1'000'000;
constexpr long flood_jack_count = 100'000;

// Both bridges flooded for a minute at once on one JACK server, each far
// beyond what it passes: velkin_bridge from the sequencer, dornel_bridge from
// JACK, while each also competes with the other for the server's periods and
// the machine's CPUs.
// dornel_bridge late in its own runs: a preload library holds every 8th run
// of its process callback for three periods once the callback has taken its
// port, and the server, which does not wait for it, runs those periods
// without it. What reached its port then is lost, and it says so; what came
// out is whole, each once, in order.
TEST_F(Faults, DornelSaysSoWhenItsServerRanPeriodsWithoutItWhileMidiCame) {
    JackPeer jack("faults_test_jack");
    BridgeProcess d =
        start_dornel(seq, jack, {DORNEL_BRIDGE}, "dornel_bridge", late_every_8th_run());
    // A message in each period that the sender is run in.
    jack_time_t from = jack_get_time();
    std::vector<Bytes> sent;
    while (sent.size() < 60) {
        sent.push_back(numbered_message(static_cast<long>(sent.size())));
        jack.send_in_one_period({{0, sent.back()}}, long_wait);
    }
    seq.collect_for(1s);
    std::vector<Bytes> received;
    for (const auto& e : seq.received())
        received.push_back(e.ext);
    d.child->signal(SIGTERM);
    EXPECT_EQ(d.child->wait_exit(long_wait), 0);
    std::cout << "dornel_bridge late every 8th run: " << sent.size() << " sent, " << received.size()
              << " came out\n";
    for (const Bytes& bytes : received)
        std::cout << " " << number_of(bytes);
    std::cout << "\n";
    // Here the test itself makes the server run periods without the bridge,
    // in simulated time too: each loss must be the server's, in a period the
    // bridge was not run for, or (both servers, now and then) the one it
    // catches up in, where the server hands it a port without the message,
    // or (jackd2 on an emulated machine) one in which the server ran the
    // sender twice, the bridge between the two runs; and the bridge must say
    // so.
    JackHop hop = dornel_hop(jack, d, from);
    Verdict verdict = judge(sent, received, hop);
    EXPECT_EQ(verdict.order_problem, "") << verdict.report(sent, hop);
    EXPECT_EQ(verdict.count(Fate::reader_not_run) + verdict.count(Fate::not_handed_on) +
                  verdict.count(Fate::reader_ran_before) + verdict.count(Fate::written_anew),
              verdict.lost())
        << verdict.report(sent, hop);
    EXPECT_GT(visible_to_bridge(verdict, hop, Role::reader), 0u) << verdict.report(sent, hop);
    auto lines = d.child->err_lines();
    EXPECT_GE(lines.size(), 1u) << "periods missed while MIDI came, and not a word";
    EXPECT_LE(lines.size(), line_causes(hop.reader, "playback", Role::reader));
    EXPECT_EQ(lines, std::vector<std::string>(lines.size(), missed_line));
}

// velkin_bridge late in its own runs: every 8th run of its process callback
// is held for three periods once it has taken its port, before it writes
// into it. The server does not wait: jackd2 and PipeWire 0.3 begin their
// next cycles meanwhile (jackd2 here runs the reader, which waits on the
// bridge, only once the late run is done, for the cycle then current, and
// it takes the late run's messages then; held for a period or two at short
// periods, they are lost), PipeWire 1.4 and later mark the run finished past
// the period's end and skip the bridge's next cycle, and its messages are
// lost. The bridge sees the server go on without it and says so, no more
// often than its runs give cause; what came out is in order, and each loss
// is the server's.
TEST_F(Faults, VelkinSaysSoWhenTheServerWentOnWithoutItsLateRun) {
    JackPeer jack("faults_test_jack");
    const long period_us = suite_period * 1000L / 48;
    BridgeProcess v =
        start_velkin(seq, jack, {VELKIN_BRIDGE}, "velkin_bridge", late_every_8th_run());
    jack_time_t from = jack_get_time();
    // About eight messages a period, for some 60 periods.
    std::vector<Bytes> sent;
    for (long n = 0; n < 600; ++n) {
        sent.push_back(numbered_message(n));
        seq.send_midi(sent.back(), v.port);
        std::this_thread::sleep_for(std::chrono::microseconds(period_us / 8));
    }
    ASSERT_TRUE(wait_read_all(v)) << describe_intake(v);
    ASSERT_TRUE(jack.wait_periods(3, long_wait));
    v.child->signal(SIGTERM);
    EXPECT_EQ(v.child->wait_exit(long_wait), 0);

    JackHop hop = velkin_hop(v, jack, from);
    JackInput in = jack_input(jack);
    Verdict verdict = judge(sent, in.received, hop, in.repeats);
    std::cout << "velkin_bridge late every 8th run: " << sent.size() << " sent, "
              << verdict.count(Fate::arrived) << " came out\n";
    EXPECT_EQ(verdict.order_problem, "") << verdict.report(sent, hop);
    EXPECT_EQ(verdict.count(Fate::reader_not_run) + verdict.count(Fate::reader_ran_before) +
                  verdict.count(Fate::not_handed_on) + verdict.count(Fate::written_anew),
              verdict.lost())
        << verdict.report(sent, hop);
    auto lines = v.child->err_lines();
    EXPECT_GE(lines.size(), 1u) << "the server went on without its late runs, and not a word";
    EXPECT_EQ(lines, std::vector<std::string>(lines.size(), missed_line));
    if (!strict_judging())
        expect_true_missed_line(lines, verdict, hop, Role::writer);
    else
        EXPECT_LE(lines.size(), line_causes(hop.writer, "capture", Role::writer));
}

TEST_F(Faults, BothBridgesThroughAMinuteOfFloodAtOnceHandOnOnlyWhatWasSentInOrder) {
    JackPeer jack("faults_test_jack", 1 << 20);
    BridgeProcess velkin = start_velkin(seq, jack, {VELKIN_BRIDGE});
    BridgeProcess dornel = start_dornel(seq, jack, {DORNEL_BRIDGE});
    // The sequencer flood comes from a client of its own, so that `seq` only
    // reads what dornel_bridge hands on.
    SeqPeer flooder("faults_test_flood");
    SeqFlood seq_flood(flooder, velkin.port, 200,
                       strict_judging() ? flood_seq_count : std::numeric_limits<long>::max());
    long jack_sent = 0;
    auto end = std::chrono::steady_clock::now() + flood_time;
    auto flooding = [&] {
        if (seq_flood.failed()) return false;
        if (strict_judging()) return jack_sent < flood_jack_count || seq_flood.sending();
        return std::chrono::steady_clock::now() < end;
    };
    while (flooding()) {
        jack.send_in_one_period(flood_period(jack_sent), long_wait);
        seq.collect_for(1ms); // read as we go: a full input pool loses all it holds
    }
    ASSERT_FALSE(seq_flood.failed())
        << "the flood into velkin_bridge ended: " << seq_flood.failure() << "\n"
        << describe_intake(velkin);
    long seq_sent = seq_flood.stop();
    ASSERT_TRUE(wait_read_all(velkin)) << describe_intake(velkin);
    ASSERT_TRUE(jack.wait_periods(3, long_wait));
    seq.collect_for(1s);
    for (BridgeProcess* b : {&velkin, &dornel}) {
        b->child->signal(SIGTERM);
        EXPECT_EQ(b->child->wait_exit(long_wait), 0);
        EXPECT_EQ(b->child->out(), "");
    }

    // velkin_bridge: where the server hands each message to the receiver in
    // pieces, the pieces are joined again: the bridge sent each in one JACK
    // event. What it did not write it dropped with its ring full (a line
    // each), its input pool overrun or its port full (a line for many).
    {
        std::vector<Bytes> sent;
        for (long n = 0; n < seq_sent; ++n)
            sent.push_back(numbered_message(n));
        JackHop hop = velkin_hop(velkin, jack);
        JackInput in = jack_input(jack);
        Verdict verdict = judge(sent, in.received, hop, in.repeats);
        std::cout << "velkin_bridge flood: " << seq_sent << " sent, "
                  << verdict.count(Fate::arrived) << " came out, "
                  << verdict.count(Fate::not_written) << " dropped by it\n";
        EXPECT_GT(verdict.count(Fate::arrived), 0u);
        auto lines = velkin.child->err_lines();
        EXPECT_EQ(velkin_lines_other_than_overflow(lines), std::vector<std::string>{});
        auto overflows = static_cast<std::size_t>(
            std::count(lines.begin(), lines.end(), std::string("ringbuffer overflow!")));
        bool for_many = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line == "ALSA sequencer input overrun, MIDI events lost!" ||
                   line.rfind("JACK port write overflow count now ", 0) == 0;
        });
        EXPECT_LE(overflows, verdict.count(Fate::not_written));
        expect_only_servers_losses(verdict, sent, hop, Fate::not_written,
                                   for_many ? unlimited : overflows);
        expect_true_missed_line(lines, verdict, hop, Role::writer);
    }

    // dornel_bridge: what it was given and did not send on, it dropped with
    // its ring full, and said so.
    {
        std::vector<Bytes> sent, received;
        for (long n = 0; n < jack_sent; ++n)
            sent.push_back(numbered_message(n));
        for (const auto& e : seq.received())
            received.push_back(e.ext);
        JackHop hop = dornel_hop(jack, dornel);
        Verdict verdict = judge(sent, received, hop);
        std::cout << "dornel_bridge flood: " << jack_sent << " sent, "
                  << verdict.count(Fate::arrived) << " came out\n";
        EXPECT_GT(verdict.count(Fate::arrived), 0u)
            << describe_threads(dornel.child->pid()) << read_file("/proc/asound/seq/clients")
            << read_file("/proc/asound/seq/queues");
        auto lines = dornel.child->err_lines();
        expect_dornel_flood_lines(lines);
        expect_only_servers_losses(verdict, sent, hop, Fate::read_and_lost, unlimited);
        expect_true_missed_line(lines, verdict, hop, Role::reader);
    }
}

} // namespace
