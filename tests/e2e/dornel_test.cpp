// dornel_bridge end to end: a real JACK server on one side, the real kernel
// sequencer on the other.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "seq_peer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

using namespace e2e;
using peers::JackOutgoing;
using peers::JackPeer;
using peers::SeqAddress;
using peers::SeqEvent;
using peers::SeqPeer;
using Bytes = std::vector<unsigned char>;

namespace {

// The lines dornel_bridge itself writes to standard error. expect_setup_failure checks that only
// the expected one is among them, and the server-stop test checks that none of them appears,
// whatever else the JACK library prints.
const std::vector<std::string> our_lines = {
    "Error opening ALSA sequencer.",         "Error creating sequencer port.",
    "Error initializing ALSA MIDI encoder!", "Failed to connect to JACK server!",
    "Failed to create JACK MIDI port!",      "Failed to create ringbuffer!",
    "Failed to activate JACK client!",       "Overflow, MIDI events are coming in too fast!",
};

// Takes the arguments by value, so putting DORNEL_BRIDGE in front changes only the copy that
// becomes the command line.
std::vector<std::string> dornel_with(std::vector<std::string> args) {
    args.insert(args.begin(), DORNEL_BRIDGE);
    return args;
}

// `length` counts the F0 and F7 too: sysex(30) is F0, 28 bytes of 0x35, then F7.
Bytes sysex(std::size_t length, unsigned char fill = 0x35) {
    Bytes bytes(length, fill);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}

// Distinct note-ons, numbered.
Bytes numbered_note(int i) {
    // Channel is i % 16, note is i / 16 % 128, velocity is 1 + i % 127, so velocity is never 0.
    // Channel and note together are distinct for i from 0 to 2047. For example, i = 37 gives 0x95,
    // 2, 11.
    return {static_cast<unsigned char>(0x90 | (i % 16)), static_cast<unsigned char>(i / 16 % 128),
            static_cast<unsigned char>(1 + i % 127)};
}

// Rebuilds the status byte from the event type. Only a note-on gives 0x90; any other type is taken
// as a note-off (0x80).
Bytes note_of(const SeqEvent& e) {
    return {static_cast<unsigned char>((e.type == SND_SEQ_EVENT_NOTEON ? 0x90 : 0x80) |
                                       e.raw.data.note.channel),
            e.raw.data.note.note, e.raw.data.note.velocity};
}

// Each test gets its own sequencer and JACK peer, built before the test body, for start_dornel to
// connect to the bridge.
class DornelBridge : public ::testing::Test {
  protected:
    SeqPeer seq{"dornel_test_seq"};
    JackPeer jack{"dornel_test_jack"};
};

// One argument names the client; none or two leave the default name. Each case starts its own
// bridge and stops it before the next.
TEST_F(DornelBridge, NamesItsClientsPortsAndQueueAsAnotherClientSeesThem) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
    };
    for (const Case& c : {Case{{}, "dornel_bridge"}, Case{{"studio_out"}, "studio_out"},
                          Case{{"first", "second"}, "dornel_bridge"}}) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.args.size()) + " arguments");
        BridgeProcess d = start_dornel(seq, jack, dornel_with(c.args), c.name);
        EXPECT_EQ(seq.client_name(d.port.client), c.name);
        auto ports = seq.ports_of(d.port.client);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].name, "capture");
        EXPECT_EQ(ports[0].capability, 0x21u);
        EXPECT_EQ(ports[0].type, 0x10000u);
        EXPECT_EQ(seq.queues_of(d.port.client).size(), 1u);

        jack_port_t* port = jack_port_by_name(jack.client(), (c.name + ":playback").c_str());
        ASSERT_NE(port, nullptr);
        EXPECT_STREQ(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE);
        EXPECT_EQ(jack_port_flags(port), JackPortIsInput);
        // The regular expression matches every port of the client. The ASSERT shows there is at
        // least one, own[1] being null shows there is no second, and the array is JACK's to free
        // with jack_free.
        const char** own = jack_get_ports(jack.client(), (c.name + ":.*").c_str(), nullptr, 0);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own[1], nullptr) << "more than one JACK port";
        jack_free(own);
        stop_quietly(*d.child);
    }
}

TEST_F(DornelBridge, NoteOnReachesSubscribersFromItsPortOnItsQueueAtRelativeTickZero) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    auto queues = seq.queues_of(d.port.client);
    ASSERT_EQ(queues.size(), 1u);

    jack_time_t from = jack_get_time();
    // Frame 17 of one period; 0x93 is a note-on on channel 3, which is what the channel check
    // further down expects.
    jack.send_in_one_period({{17, {0x93, 60, 100}}}, long_wait);
    const auto& events = seq.wait_events(1, long_wait);
    // With nothing received, the trace of the hop decides whether the JACK server lost the
    // message. If so the test is skipped; otherwise the ASSERT below fails.
    if (events.empty()) SKIP_IF_LOST_TO_SERVER({{0x93, 60, 100}}, {}, dornel_hop(jack, d, from));
    ASSERT_EQ(events.size(), 1u);
    const SeqEvent& e = events[0];
    EXPECT_EQ(e.type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(e.source, d.port);
    EXPECT_EQ(e.dest, seq.address());
    EXPECT_EQ(e.queue, static_cast<unsigned>(queues[0]));
    // Sent at relative tick 0; the kernel delivers it stamped with the
    // queue's tick at that moment, which stays 0: the queue's start request
    // waits in the output buffer, which the bridge never drains.
    EXPECT_EQ(e.flags & SND_SEQ_TIME_STAMP_MASK, SND_SEQ_TIME_STAMP_TICK);
    EXPECT_EQ(e.time.tick, 0u);
    EXPECT_EQ(e.tag, 0u);
    EXPECT_EQ(e.raw.data.note.channel, 3);
    EXPECT_EQ(e.raw.data.note.note, 60);
    EXPECT_EQ(e.raw.data.note.velocity, 100);
    stop_quietly(*d.child);
}

// Four periods of 20 note-ons at frames 0, 50, …, 950, numbered 0 to 79. All are distinct, so a
// swap or a loss shows in the comparison index by index.
TEST_F(DornelBridge, KeepsTheOrderOfEventsWithinAndAcrossPeriods) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    jack_time_t from = jack_get_time();
    std::vector<Bytes> sent;
    for (int period = 0; period < 4; ++period) {
        std::vector<JackOutgoing> events;
        for (int i = 0; i < 20; ++i) {
            sent.push_back(numbered_note(period * 20 + i));
            events.push_back({static_cast<jack_nframes_t>(i * 50), sent.back()});
        }
        jack.send_in_one_period(events, long_wait);
    }
    const auto& events = seq.wait_events(sent.size(), long_wait);
    // The received notes are rebuilt only to show the loss judgment which of the sent ones are
    // missing.
    if (events.size() < sent.size()) {
        std::vector<Bytes> received;
        for (const SeqEvent& e : events)
            received.push_back(note_of(e));
        SKIP_IF_LOST_TO_SERVER(sent, received, dornel_hop(jack, d, from));
    }
    ASSERT_EQ(events.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(note_of(events[i]), sent[i]) << "event " << i;
    stop_quietly(*d.child);
}

// A system-exclusive message in the pieces in which PipeWire 1.4 hands one
// on: F0 and 6 bytes, then 6 bytes each, the last ending in F7; each piece
// a JACK event of its own, all at `frame`.
std::vector<JackOutgoing> in_pieces(const Bytes& message, jack_nframes_t frame = 0) {
    // For example, a 20-byte message gives pieces of 7, 6, 6 and 1 bytes (at 0, 7, 13, 19), the
    // last piece being just the F7. A 1024-byte message gives 171 pieces.
    std::vector<JackOutgoing> pieces;
    for (std::size_t at = 0; at < message.size();) {
        std::size_t size = std::min<std::size_t>(at == 0 ? 7 : 6, message.size() - at);
        pieces.push_back({frame, Bytes(message.begin() + at, message.begin() + at + size)});
        at += size;
    }
    return pieces;
}

// What a subscriber receives, in the bytes it stands for.
Bytes bytes_of(const SeqEvent& e) {
    // Sysex events are compared by their data. An unexpected event type turns into 0xff and the
    // type, so it shows up in a failed comparison instead of matching.
    switch (e.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
        return note_of(e);
    case SND_SEQ_EVENT_PGMCHANGE:
        return {static_cast<unsigned char>(0xc0 | e.raw.data.control.channel),
                static_cast<unsigned char>(e.raw.data.control.value)};
    case SND_SEQ_EVENT_CLOCK:
        return {0xf8};
    case SND_SEQ_EVENT_SYSEX:
        return e.ext;
    default:
        return {0xff, static_cast<unsigned char>(e.type)};
    }
}

// Whether `received` is a part of the numbered notes 0 to `burst` - 1, in
// order, every one whole.
::testing::AssertionResult in_order_part_of_burst(const std::vector<Bytes>& received, int burst) {
    // Greedy matching as a subsequence: `next` only moves forward. Received notes 3 then 7 pass; 7
    // then 3 fail at event 1, as does the same note twice. An empty `received` passes.
    int next = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        while (next < burst && numbered_note(next) != received[i])
            ++next;
        if (next == burst)
            return ::testing::AssertionFailure()
                   << "event " << i << " was not sent, or came out of order";
        ++next;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(DornelBridge, SendsWhatEachJackEventStartsWithAndSysexUpTo1024BytesWhole) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    const Bytes marker{0xc2, 9};
    const Bytes two_messages{0x90, 60, 100, 0x80, 60, 0};
    std::vector<JackOutgoing> with_clock = in_pieces(sysex(100, 0x21));
    // The clock goes in as the fourth JACK event, after three pieces and at the same frame. It is
    // expected first because the sysex is sent on only once its F7 has arrived.
    with_clock.insert(with_clock.begin() + 3, {0, {0xf8}});
    struct Case {
        const char* what;
        std::vector<JackOutgoing> period; // the JACK events of one period
        std::vector<Bytes> arrives;       // what the subscriber gets of them
        // Sent in pieces, as PipeWire 1.4 hands a message on. PipeWire 1.4
        // itself passes on only the first piece a client sends, and these
        // are left out there.
        bool pieces = false;
    };
    // Each in a period of its own, the next one once the bridge has sent what
    // it will send, so the ring has room for each. A marker follows those
    // that send nothing.
    const std::vector<Case> cases = {
        {"an event of 0 bytes: nothing", {{0, {}}}, {}},
        // PipeWire 1.4 hands the bridge one event per message.
        {"two messages in one event: the first",
         {{0, two_messages}},
         splits_events() ? std::vector<Bytes>{{0x90, 60, 100}, {0x80, 60, 0}}
                         : std::vector<Bytes>{{0x90, 60, 100}}},
        {"the longest system exclusive sent on, whole", {{0, sysex(1024)}}, {sysex(1024)}},
        {"the same in pieces, joined", in_pieces(sysex(1024, 0x36)), {sysex(1024, 0x36)}, true},
        {"pieces with a clock between them", with_clock, {{0xf8}, sysex(100, 0x21)}, true},
        {"pieces cut off by a new message: the message",
         [] {
             // The 20-byte sysex comes in pieces of 7, 6, 6 and 1 bytes. Its last piece, the F7,
             // is replaced by a note-on, so the sysex never ends and only the note is expected.
             auto cut = in_pieces(sysex(20, 0x22));
             cut.back() = {0, {0x90, 61, 101}};
             return cut;
         }(),
         {{0x90, 61, 101}},
         true},
        {"longer: dropped whole", {{0, sysex(1025, 0x44)}}, {}},
        {"longer, in pieces: dropped whole", in_pieces(sysex(1100, 0x45)), {}, true},
        {"about what the ring holds: dropped whole", {{0, sysex(2000, 0x55)}}, {}},
        {"and the bridge goes on", {{0, {0x80, 60, 0}}}, {{0x80, 60, 0}}},
    };
    // Cases in pieces are left out where sysex_in_pieces() holds, the setting the `pieces` comment
    // describes.
    std::vector<Case> sent;
    for (const Case& c : cases)
        if (!c.pieces || !sysex_in_pieces()) sent.push_back(c);
    // A running total over all cases, because the sequencer peer's record is not cleared between
    // cases.
    std::size_t expected = 0;
    for (const Case& c : sent) {
        SCOPED_TRACE(c.what);
        jack_time_t from = jack_get_time();
        // If the count is still `before` after the wait, nothing of this case arrived, and the
        // whole case goes to the loss judgment.
        std::size_t before = expected;
        jack.send_in_one_period(c.period, long_wait);
        std::vector<Bytes> written;
        for (const JackOutgoing& event : c.period)
            written.push_back(event.bytes);
        expected += c.arrives.size();
        // A case that sends nothing is followed by the marker. Then every case ends in a known
        // event, so the wait shows that the bridge has handled the case before the next period
        // goes out.
        if (c.arrives.empty()) {
            jack.send_in_one_period({{0, marker}}, long_wait);
            written.push_back(marker);
            expected += 1;
        }
        // Short: each JACK event of the case is judged, as if none came out.
        if (seq.wait_events(expected, long_wait).size() == before)
            SKIP_IF_LOST_TO_SERVER(written, {}, dornel_hop(jack, d, from));
        // An exact count, so an extra event from a case fails here as well as a missing one.
        ASSERT_EQ(seq.received().size(), expected);
    }
    // Another 200 ms catches events that arrive late; the total must still match before the
    // contents are compared.
    const auto& events = seq.collect_for(200ms);
    ASSERT_EQ(events.size(), expected);
    // `at` walks the received events in the order the cases were sent, with one marker for each
    // empty case.
    std::size_t at = 0;
    for (const Case& c : sent) {
        SCOPED_TRACE(c.what);
        for (const Bytes& bytes : c.arrives)
            EXPECT_EQ(bytes_of(events[at++]), bytes);
        if (c.arrives.empty()) {
            EXPECT_EQ(bytes_of(events[at++]), marker);
        }
    }
    stop_quietly(*d.child);
}

TEST_F(DornelBridge, AMessageThatFindsTheRingFullDamagesNothingThatFollows) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    // A period of 1000 note-ons overflows the ring (it holds 186); a system-
    // exclusive message behind them, whole or in pieces, then passes whole or
    // not at all, and what follows in later periods passes whole.
    constexpr int burst = 1000;
    // 300 bytes keeps the long message below the 1024-byte limit, so it is dropped only because
    // the ring is full, not because of its length.
    const Bytes long_message = sysex(300, 0x23), next_note{0x91, 5, 6}, short_message = sysex(30);
    for (bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "in pieces" : "whole");
        seq.clear_received();
        std::vector<JackOutgoing> period;
        jack_time_t from = 0;
        for (int i = 0; i < burst; ++i)
            period.push_back({0, numbered_note(i)});
        if (pieces) {
            auto message = in_pieces(long_message);
            period.insert(period.end(), message.begin(), message.end());
        } else {
            period.push_back({0, long_message});
        }
        jack.send_in_one_period(period, long_wait);
        // `from` is taken after the overflowing period, so the loss judgment looks only at the
        // periods of the two messages that must come out.
        from = jack_get_time();
        jack.send_in_one_period({{0, next_note}}, long_wait);
        jack.send_in_one_period({{0, short_message}}, long_wait);
        // Polls in 10 ms steps until the last event received is the short sysex, which is the last
        // thing sent.
        bool came = wait_until(
            [&] {
                seq.collect_for(10ms);
                return !seq.received().empty() && bytes_of(seq.received().back()) == short_message;
            },
            long_wait);
        // The two after the full period must come out.
        if (!came)
            SKIP_IF_LOST_TO_SERVER((std::vector<Bytes>{next_note, short_message}), {},
                                   dornel_hop(jack, d, from));
        ASSERT_TRUE(came);
        std::vector<Bytes> received;
        for (const SeqEvent& e : seq.received())
            received.push_back(bytes_of(e));
        ASSERT_GE(received.size(), 2u);
        EXPECT_EQ(received.back(), short_message);
        received.pop_back();
        EXPECT_EQ(received.back(), next_note);
        received.pop_back();
        // The long message may be there, but only whole. Everything before it must be an in-order
        // subset of the burst.
        if (!received.empty() && received.back() == long_message) received.pop_back();
        EXPECT_TRUE(in_order_part_of_burst(received, burst));
    }
    // Both passes overflow the ring, so there should be at least two overflow lines, and no line
    // of any other kind.
    auto lines = without_missed_periods(d.child->err_lines());
    EXPECT_GE(lines.size(), 2u);
    EXPECT_EQ(lines, std::vector<std::string>(lines.size(),
                                              "Overflow, MIDI events are coming in too fast!"));
    // Stopped by hand rather than with stop_quietly, which would fail on the overflow lines.
    d.child->signal(SIGTERM);
    EXPECT_EQ(d.child->wait_exit(long_wait), 0);
    EXPECT_EQ(d.child->out(), "");
}

TEST_F(DornelBridge, APeriodBeyondTheRingDropsEventsReportsThemAndCorruptsNone) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    // A note-on is an 11-byte record: the 2047 bytes of the ring hold 186.
    constexpr int burst = 1000;
    std::vector<JackOutgoing> events;
    for (int i = 0; i < burst; ++i)
        events.push_back({static_cast<jack_nframes_t>(i), numbered_note(i)});
    jack.send_in_one_period(events, long_wait);

    // Waits for the overflow report first, so the count below is taken after the bridge has
    // dropped events.
    ASSERT_TRUE(wait_until([&] { return !without_missed_periods(d.child->err_lines()).empty(); },
                           long_wait));
    seq.wait_events(186, long_wait);
    const auto& received = seq.collect_for(1s);
    // At least what the ring holds, but fewer than the burst, so some were dropped. The in-order
    // check shows that none of the ones delivered was damaged or reordered.
    EXPECT_GE(received.size(), 186u);
    EXPECT_LT(received.size(), static_cast<std::size_t>(burst));
    std::vector<Bytes> notes;
    for (const SeqEvent& e : received)
        notes.push_back(bytes_of(e));
    EXPECT_TRUE(in_order_part_of_burst(notes, burst));
    auto lines = without_missed_periods(d.child->err_lines());
    EXPECT_GE(lines.size(), 1u);
    EXPECT_EQ(lines, std::vector<std::string>(lines.size(),
                                              "Overflow, MIDI events are coming in too fast!"));

    // The bridge goes on.
    seq.clear_received();
    jack_time_t from = jack_get_time();
    jack.send_in_one_period({{0, {0x91, 2, 3}}}, long_wait);
    if (seq.wait_events(1, long_wait).empty())
        SKIP_IF_LOST_TO_SERVER({{0x91, 2, 3}}, {}, dornel_hop(jack, d, from));
    ASSERT_EQ(seq.received().size(), 1u);
    EXPECT_EQ(note_of(seq.received()[0]), (Bytes{0x91, 2, 3}));

    d.child->signal(SIGTERM);
    EXPECT_EQ(d.child->wait_exit(long_wait), 0);
    EXPECT_EQ(d.child->out(), "");
}

TEST_F(DornelBridge, StopsOnSigintAndSigtermPromptlyAlsoDuringAStream) {
    for (bool streaming : {false, true}) {
        for (int signal_number : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) +
                         (streaming ? " during a stream" : " while idle"));
            BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
            std::atomic<bool> stop{false};
            // When idle, `streaming` is false and the loop ends at once. When streaming, each
            // period carries two notes, at frames 0 and 100, until `stop` is set.
            std::thread stream([&] {
                for (int i = 0; streaming && !stop; ++i)
                    jack.send_in_one_period(
                        {{0, numbered_note(i % 2000)}, {100, numbered_note((i + 1) % 2000)}},
                        long_wait);
            });
            // Waiting for ten events makes sure the stream is flowing when the signal is sent.
            if (streaming) seq.wait_events(10, long_wait);
            d.child->signal(signal_number);
            EXPECT_EQ(d.child->wait_exit(long_wait), 0);
            // `stop` is set only after the bridge has exited, so sending goes on through the whole
            // shutdown. The join comes before the next round because the thread captures this
            // round's locals by reference.
            stop = true;
            stream.join();
            EXPECT_EQ(without_missed_periods(d.child->err_lines()), std::vector<std::string>{});
            EXPECT_EQ(d.child->out(), "");
            seq.clear_received();
        }
    }
}

TEST_F(DornelBridge, KeepsRunningWhenTheJackServerStopsUntilASignal) {
    // The process ID in the name keeps this private server apart from the suite's shared one.
    std::string server_name = "dornel_shutdown_" + std::to_string(getpid());
    JackServer server(server_name);
    Child bridge({DORNEL_BRIDGE, "dornel_shutdown"}, server.client_env());
    // A note every half second into the bridge, also while the server stops.
    Child sequencer({"jack_midiseq", "feeder", "24000", "0", "60", "12000"}, server.client_env());
    // The connection succeeds once the bridge's client is active.
    ASSERT_TRUE(wait_until(
        [&] {
            // Returns true as soon as the bridge has ended, so a crash does not use up the whole
            // long wait; the ASSERT below reports it.
            return !bridge.running() ||
                   (jack_connect_on(server_name, "feeder:out", "dornel_shutdown:playback") &&
                    catches_signals(bridge.pid(), {SIGINT, SIGTERM}));
        },
        long_wait));
    ASSERT_TRUE(bridge.running()) << bridge.err();

    server.stop();
    // The bridge must still be running two seconds after the server has stopped.
    EXPECT_FALSE(wait_until([&] { return !bridge.running(); }, 2s)) << "it stopped with the server";
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(long_wait), 0) << bridge.err();
    // Only the bridge's own lines are checked, because after the server stops the JACK library may
    // print messages of its own.
    EXPECT_EQ(lines_among(without_missed_periods(bridge.err_lines()), our_lines),
              std::vector<std::string>{});
    EXPECT_EQ(bridge.out(), "");
}

TEST(DornelBridgeSetup, FailsWithItsLineAndStatusOneWithoutSequencerOrJackServer) {
    // One failure at each end: no sequencer, then no JACK server. Each must exit with status 1,
    // print its own line last and print nothing else from `our_lines`.
    expect_setup_failure(without_sequencer({DORNEL_BRIDGE}), {}, "Error opening ALSA sequencer.",
                         our_lines);
    expect_setup_failure({DORNEL_BRIDGE}, no_jack_server_env(), "Failed to connect to JACK server!",
                         our_lines);
}

} // namespace
