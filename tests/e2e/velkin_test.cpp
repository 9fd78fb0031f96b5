// velkin_bridge end to end: the real kernel sequencer on one side, a real
// JACK server on the other.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "seq_peer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <csignal>
#include <numeric>

using namespace e2e;
using peers::JackEvent;
using peers::JackPeer;
using peers::SeqAddress;
using peers::SeqPeer;
using Bytes = std::vector<unsigned char>;

namespace {

const std::vector<std::string> our_lines = {
    "Error opening ALSA sequencer.",
    "Error creating sequencer port.",
    "Error initializing ALSA MIDI decoder!",
    "Failed to create ringbuffer!",
    "Failed to connect to JACK server!",
    "Failed to create JACK MIDI port!",
    "Failed to activate JACK client!",
    "JACK shutdown notification received.",
    "ringbuffer overflow!",
    "???? short read from ringbuffer!",
    "ALSA sequencer input overrun, MIDI events lost!",
};

// Puts the bridge's own path in front of the given arguments to make a whole command line:
// {"studio_in"} becomes {VELKIN_BRIDGE, "studio_in"}, and {} becomes the bare path.
std::vector<std::string> velkin_with(std::vector<std::string> args) {
    args.insert(args.begin(), VELKIN_BRIDGE);
    return args;
}

// gtest builds a fresh fixture for each test, so every test has its own sequencer client and JACK
// client to act as the bridge's peers, and they go away with it.
class VelkinBridge : public ::testing::Test {
  protected:
    SeqPeer seq{"velkin_test_seq"};
    JackPeer jack{"velkin_test_jack"};
};

// The cases cover naming. One argument names both clients. No arguments, two or three leave the
// name "velkin_bridge". In every case the bridge must own one sequencer port "playback" with
// exactly these capability and type values, no queue, and one JACK MIDI output "capture".
TEST_F(VelkinBridge, NamesItsClientsAndPortsAsAnotherClientSeesThem) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
    };
    for (const Case& c :
         {Case{{}, "velkin_bridge"}, Case{{"studio_in"}, "studio_in"},
          Case{{"first", "second"}, "velkin_bridge"}, Case{{"a", "b", "c"}, "velkin_bridge"}}) {
        // Names the case in any failure, since one loop runs all four.
        SCOPED_TRACE(c.name + " with " + std::to_string(c.args.size()) + " arguments");
        BridgeProcess v = start_velkin(seq, jack, velkin_with(c.args), c.name);
        EXPECT_EQ(seq.client_name(v.port.client), c.name);
        auto ports = seq.ports_of(v.port.client);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].name, "playback");
        EXPECT_EQ(ports[0].capability, 0x42u);
        EXPECT_EQ(ports[0].type, 0x10000u);
        EXPECT_TRUE(seq.queues_of(v.port.client).empty());

        jack_port_t* port = jack_port_by_name(jack.client(), (c.name + ":capture").c_str());
        ASSERT_NE(port, nullptr);
        EXPECT_STREQ(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE);
        EXPECT_EQ(jack_port_flags(port), JackPortIsOutput);
        // The pattern matches every port of this client. A non-null result holds at least one name
        // and ends in null, so own[1] being null means exactly one port.
        const char** own = jack_get_ports(jack.client(), (c.name + ":.*").c_str(), nullptr, 0);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own[1], nullptr) << "more than one JACK port";
        jack_free(own);
        stop_quietly(*v.child);
    }
}

// Three note-ons on channel index 2. The wait is cumulative: round i waits for i + 1 events in
// all. Each note must sit at frame 0, in a period no earlier than the count read just before it
// was sent.
TEST_F(VelkinBridge, NoteOnComesOutAtFrameZeroOfALaterPeriod) {
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    seq.connect_to(v.port);
    for (int i = 0; i < 3; ++i) {
        std::uint64_t period_before = jack.periods();
        jack_time_t from = jack_get_time();
        const Bytes note{0x92, static_cast<unsigned char>(60 + i), 100};
        seq.send_midi(note, v.port);
        auto events = jack.wait_events(i + 1, long_wait);
        // Fewer than i + 1 events: the macro gets the note, nothing received and velkin_hop's
        // account from `from`, before the hard assertions below run.
        if (events.size() <= static_cast<std::size_t>(i))
            SKIP_IF_LOST_TO_SERVER({note}, {}, velkin_hop(v, jack, from));
        ASSERT_EQ(events.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(events[i].bytes, (Bytes{0x92, static_cast<unsigned char>(60 + i), 100}));
        EXPECT_EQ(events[i].frame, 0u);
        EXPECT_GE(events[i].period, period_before);
    }
    stop_quietly(*v.child);
}

// Skipped when held_server_holds_the_period() says holding the server does not stop its period.
TEST_F(VelkinBridge, EventsBetweenTwoPeriodsComeOutInOnePeriodInOrder) {
    if (!held_server_holds_the_period()) GTEST_SKIP() << "a held PipeWire daemon holds no period";
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    const std::vector<Bytes> sent = {
        {0x90, 60, 100}, {0x90, 64, 90}, {0x80, 60, 0}, {0xb1, 7, 127}, {0xe0, 0x00, 0x40}};
    jack_time_t from = jack_get_time();
    {
        // With the server held, the bridge takes all of them into its ring
        // before the next period starts.
        Stopped hold(suite_server().process().pid());
        for (const auto& bytes : sent)
            seq.send_midi(bytes, v.port);
        // All five must have left the bridge's sequencer input before the server runs again.
        // Otherwise some could spill into a later period and fail the same-period check.
        ASSERT_TRUE(wait_read_all(v)) << describe_intake(v);
    }
    auto events = jack.wait_events(sent.size(), long_wait);
    if (events.size() < sent.size())
        SKIP_IF_LOST_TO_SERVER(sent, bytes_of(events), velkin_hop(v, jack, from));
    ASSERT_EQ(events.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(events[i].bytes, sent[i]) << "event " << i;
        EXPECT_EQ(events[i].frame, 0u);
        EXPECT_EQ(events[i].period, events[0].period);
    }
    stop_quietly(*v.child);
}

// Of three system-exclusive messages, only the 15-byte one may pass, along with the final marker.
// The 16- and 200-byte ones and four event types without a MIDI form must all vanish.
TEST_F(VelkinBridge, ForwardsShortSysexAndDropsLongSysexAndEventsWithoutMidiForm) {
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    jack_time_t from = jack_get_time();
    // Builds a message of `length` bytes: 0xf0, then length - 2 bytes of 0x11, then 0xf7. So
    // sysex(15) has 13 filler bytes.
    auto sysex = [](std::size_t length) {
        Bytes bytes(length, 0x11);
        bytes.front() = 0xf0;
        bytes.back() = 0xf7;
        return bytes;
    };
    seq.send_midi(sysex(15), v.port);
    seq.send_midi(sysex(16), v.port);
    seq.send_midi(sysex(200), v.port);
    // Each event is cleared and given only a type, so it carries no MIDI bytes for the bridge to
    // decode.
    for (int type : {SND_SEQ_EVENT_PORT_SUBSCRIBED, SND_SEQ_EVENT_CLIENT_START, SND_SEQ_EVENT_ECHO,
                     SND_SEQ_EVENT_USR0}) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        event.type = type;
        seq.send(event, v.port);
    }
    seq.send_midi({0x91, 1, 2}, v.port); // the last one, so we know when all were handled

    if (!wait_until(
            [&] { return !jack.received().empty() && jack.received().back().bytes[0] == 0x91; },
            long_wait))
        SKIP_IF_LOST_TO_SERVER((std::vector<Bytes>{sysex(15), {0x91, 1, 2}}),
                               bytes_of(peers::join_sysex_pieces(jack.received())),
                               velkin_hop(v, jack, from));
    ASSERT_FALSE(jack.received().empty());
    ASSERT_EQ(jack.received().back().bytes[0], 0x91);
    // Three more periods let anything still in the bridge come out before the events are counted.
    // A dropped message showing up late would then break the count of two.
    ASSERT_TRUE(jack.wait_periods(3, long_wait));
    auto events = jack.received();
    if (sysex_in_pieces()) {
        // The bridge puts the message into one JACK event; the server hands
        // it to the receiver in three.
        std::vector<std::size_t> sizes;
        for (const auto& e : events)
            sizes.push_back(e.bytes.size());
        // The pieces 7 + 6 + 2 add up to the 15-byte message; the last 3 are the marker note.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 6, 2, 3}));
        events = peers::join_sysex_pieces(events);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, sysex(15));
    EXPECT_EQ(events[1].bytes, (Bytes{0x91, 1, 2}));
    stop_quietly(*v.child);
}

TEST_F(VelkinBridge, FullRingDropsRecordsWithALineEachAndKeepsTheRestIntact) {
    if (!held_server_holds_the_period()) GTEST_SKIP() << "a held PipeWire daemon holds no period";
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    // A 2048-byte ring holds 2047 bytes: 511 records of a note-on (4 bytes
    // each), with 3 bytes left over.
    constexpr int fitting = 511, sent_notes = 600;
    std::vector<Bytes> sent;
    // Numbers note i by channel i % 16, key i / 16 and velocity i % 128. For example, i = 17 gives
    // {0x91, 1, 17}.
    for (int i = 0; i < sent_notes; ++i)
        sent.push_back({static_cast<unsigned char>(0x90 | (i % 16)),
                        static_cast<unsigned char>(i / 16), static_cast<unsigned char>(i % 128)});
    jack_time_t from = jack_get_time();
    {
        Stopped hold(suite_server().process().pid());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Every 25 notes the test waits for room in the bridge's input. This way the losses
            // happen in the ring, where each one prints a line, and not earlier in the sequencer.
            if (i % 25 == 0) {
                ASSERT_TRUE(wait_input_room(v));
            }
            seq.send_midi(sent[i], v.port);
        }
        ASSERT_TRUE(wait_read_all(v)) << describe_intake(v);
        // Waits for at least 600 - 511 = 89 error lines, apart from missed-period lines, before
        // going on.
        ASSERT_TRUE(wait_until(
            [&] {
                return without_missed_periods(v.child->err_lines()).size() >= sent_notes - fitting;
            },
            long_wait));
        // A program change is a 3-byte record: it fits the room left.
        seq.send_midi({0xc5, 42}, v.port);
        ASSERT_TRUE(wait_read_all(v)) << describe_intake(v);
    }
    // Waits for the 512 expected events, then three more periods, then reads everything again. Any
    // extra event would then show in the count.
    auto events = jack.wait_events(fitting + 1, long_wait);
    ASSERT_TRUE(jack.wait_periods(3, long_wait));
    events = jack.received();
    if (events.size() < fitting + 1) {
        std::vector<Bytes> expected(sent.begin(), sent.begin() + fitting);
        expected.push_back({0xc5, 42});
        SKIP_IF_LOST_TO_SERVER(expected, bytes_of(events), velkin_hop(v, jack, from));
    }
    ASSERT_EQ(events.size(), static_cast<std::size_t>(fitting + 1));
    // The ring keeps the first 511 notes in the order they were sent; the later 89 are the ones
    // dropped.
    for (int i = 0; i < fitting; ++i)
        ASSERT_EQ(events[i].bytes, sent[i]) << "event " << i;
    EXPECT_EQ(events[fitting].bytes, (Bytes{0xc5, 42}));
    EXPECT_EQ(without_missed_periods(v.child->err_lines()),
              std::vector<std::string>(sent_notes - fitting, "ringbuffer overflow!"));

    // Even after overflows, SIGTERM must end the bridge with status 0 and nothing on standard
    // output.
    v.child->signal(SIGTERM);
    EXPECT_EQ(v.child->wait_exit(long_wait), 0);
    EXPECT_EQ(v.child->out(), "");
}

// Distinct note-ons, numbered: channel, key and velocity tell them apart.
Bytes numbered_note(int i) {
    // Channel and key repeat every 2048 notes and velocity every 127, so the triple repeats only
    // after 2048 × 127 notes. Velocity starts at 1, so it is never 0. For example, i = 20 gives
    // {0x94, 1, 21}.
    return {static_cast<unsigned char>(0x90 | (i % 16)), static_cast<unsigned char>(i / 16 % 128),
            static_cast<unsigned char>(1 + i % 127)};
}

TEST_F(VelkinBridge, ABurstWhileItIsHeldPassesWholeUpToItsInputPoolAndAnOverrunIsReported) {
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    const Bytes marker{0xc3, 7};
    struct Case {
        int burst;
        bool overrun;
    };
    // The bridge held (a loaded machine) while a burst comes: the kernel
    // queues it in the bridge's input pool (2000 cells). 500 note-ons fit
    // there and in the ring (511). 2500 overflow the pool: the kernel refuses
    // what comes on top and drops all it holds when the bridge reads again.
    for (Case c : {Case{500, false}, Case{2500, true}}) {
        SCOPED_TRACE(std::to_string(c.burst) + " note-ons");
        jack.clear_received();
        jack_time_t from = jack_get_time();
        // Counts the notes the sequencer would not take while the bridge was stopped.
        int refused = 0;
        {
            // The bridge process itself is held, not the server, so the burst piles up in its
            // sequencer input.
            Stopped bridge(v.child->pid());
            for (int i = 0; i < c.burst; ++i)
                if (!seq.try_send_midi(numbered_note(i), v.port)) ++refused;
        }
        ASSERT_TRUE(wait_read_all(v)) << describe_intake(v);
        // A refusal must happen in the 2500 case and only in that one.
        EXPECT_EQ(refused > 0, c.overrun) << refused << " refused";
        // A later message still passes.
        seq.send_midi(marker, v.port);
        bool came = wait_until(
            [&] {
                auto events = jack.received();
                return !events.empty() && events.back().bytes == marker;
            },
            long_wait);
        std::vector<Bytes> expected;
        for (int i = 0; !c.overrun && i < c.burst; ++i)
            expected.push_back(numbered_note(i));
        expected.push_back(marker);
        // With the overrun, only the marker is sure to come out.
        if (!came || jack.received().size() < expected.size())
            SKIP_IF_LOST_TO_SERVER(expected,
                                   c.overrun ? std::vector<Bytes>{} : bytes_of(jack.received()),
                                   velkin_hop(v, jack, from));
        ASSERT_TRUE(came);
        auto events = jack.received();
        // Drops the marker, which came tells us is last, leaving only what came from the burst.
        events.pop_back();
        // What came out of the burst is whole and in order.
        int next = 0;
        for (const JackEvent& e : events) {
            // Moves forward through the numbered notes to the one that matches. Gaps from an
            // overrun are allowed, but a note that was never sent, or one that goes backwards,
            // runs next up to burst. For example, 0, 1, 5 passes, but 5 then 3 fails.
            while (next < c.burst && numbered_note(next) != e.bytes)
                ++next;
            ASSERT_LT(next, c.burst) << "an event that was not sent, or out of order";
            ++next;
        }
        // With no overrun there may be no gaps: every one of the 500 notes must have come out.
        if (!c.overrun) {
            EXPECT_EQ(events.size(), static_cast<std::size_t>(c.burst));
        }
        // Exactly one overrun line in the 2500 case and none in the 500 case.
        EXPECT_EQ(without_missed_periods(v.child->err_lines()),
                  std::vector<std::string>(c.overrun ? 1 : 0,
                                           "ALSA sequencer input overrun, MIDI events lost!"));
    }
    v.child->signal(SIGTERM);
    EXPECT_EQ(v.child->wait_exit(long_wait), 0);
    EXPECT_EQ(v.child->out(), "");
}

// Each signal gets a fresh bridge. After it exits 0 with no output lines of its own, no client
// named velkin_bridge may remain.
TEST_F(VelkinBridge, StopsOnSigintAndSigtermWithStatusZero) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
        v.child->signal(signal_number);
        EXPECT_EQ(v.child->wait_exit(long_wait), 0);
        EXPECT_EQ(without_missed_periods(v.child->err_lines()), std::vector<std::string>{});
        EXPECT_EQ(v.child->out(), "");
        EXPECT_FALSE(seq.find_client("velkin_bridge"));
    }
}

TEST_F(VelkinBridge, StopsWhenTheJackServerShutsDown) {
    // A private server whose name includes this process's id. Stopping it leaves the suite's
    // shared server running.
    std::string server_name = "velkin_shutdown_" + std::to_string(getpid());
    JackServer server(server_name);
    Child bridge({VELKIN_BRIDGE, "velkin_shutdown"}, server.client_env());
    Child monitor({"jack_midi_dump"}, server.client_env());
    // The bridge in its main loop, its client active (PipeWire lets a port be
    // connected before the client's activation is done), then connected.
    ASSERT_TRUE(wait_until(
        [&] {
            // Ends early if the bridge exits, so the assertion below can report its error output
            // instead of timing out.
            return !bridge.running() ||
                   (waiting_in_main_loop(bridge.pid()) &&
                    jack_connect_on(server_name, "velkin_shutdown:capture", "midi-monitor:input"));
        },
        long_wait))
        << "bridge: " << bridge.err() << describe_threads(bridge.pid())
        << "monitor: " << monitor.err() << describe_threads(monitor.pid())
        << "server: " << server.process().err();
    ASSERT_TRUE(bridge.running()) << bridge.err();
    // Stopping the server must make the bridge exit with status 0. Of its own lines it may print
    // only the shutdown notice.
    server.stop();
    EXPECT_EQ(bridge.wait_exit(long_wait), 0) << bridge.err();
    EXPECT_EQ(lines_among(bridge.err_lines(), our_lines),
              std::vector<std::string>{"JACK shutdown notification received."});
    EXPECT_EQ(bridge.out(), "");
}

// With no sequencer, and then with no JACK server reachable, setup fails with the matching line
// from our_lines.
TEST(VelkinBridgeSetup, FailsWithItsLineAndStatusOneWithoutSequencerOrJackServer) {
    expect_setup_failure(without_sequencer({VELKIN_BRIDGE}), {}, "Error opening ALSA sequencer.",
                         our_lines);
    expect_setup_failure({VELKIN_BRIDGE}, no_jack_server_env(), "Failed to connect to JACK server!",
                         our_lines);
}

} // namespace
