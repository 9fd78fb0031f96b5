// Both bridges against a raw MIDI device, as a hardware MIDI interface brings
// one: the kernel's virtual raw MIDI cards (snd-virmidi), whose sequencer
// ports behave like an interface's. Bytes are written into a device as a
// keyboard sends them (amidi, or a writer of our own where the test chooses
// how they are cut) and read back from one as a synthesizer would (a small
// rawmidi reader of our own, for exact bytes).
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "raw_device.h"
#include "seq_peer.h"

#include <gtest/gtest.h>

using namespace e2e;
using peers::JackPeer;
using peers::SeqAddress;
using peers::SeqPeer;

namespace {

// A raw MIDI device of a virtual card: "hw:C,D", and the sequencer port of
// the client "Virtual Raw MIDI C-D" that the kernel gives it.
struct RawDevice {
    std::string name;
    SeqAddress port;
};

std::optional<RawDevice> virtual_device(const SeqPeer& seq, int device) {
    for (int card = 0; card < 8; ++card) {
        std::string id = std::to_string(card) + "-" + std::to_string(device);
        if (auto client = seq.find_client("Virtual Raw MIDI " + id))
            return RawDevice{"hw:" + std::to_string(card) + "," + std::to_string(device),
                             {*client, 0}};
    }
    return std::nullopt;
}

Bytes note_on(unsigned char key) {
    return {0x90, key, 0x64};
}

class RawMidi : public ::testing::Test {
  protected:
    SeqPeer seq{"rawmidi_test_seq"};
    JackPeer jack{"rawmidi_test_jack"};
    jack_time_t since = jack_get_time();

    void SetUp() override {
        if (!virtual_device(seq, 0) || !virtual_device(seq, 1))
            GTEST_SKIP() << "no virtual raw MIDI card: load snd-virmidi";
    }
};

TEST_F(RawMidi, WhatAKeyboardSendsReachesJackThroughVelkinAsWholeMessages) {
    RawDevice keyboard = *virtual_device(seq, 0);
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(keyboard.port, v.port);
    // As a keyboard sends them: running status (the second note-on has no
    // status byte), a clock and an active sensing byte in the middle of a
    // message, and a system-exclusive message.
    amidi_send(keyboard.name, {0x90, 0x3C, 0x64, 0x3E, 0x64, 0x90, 0x40, 0xF8, 0x64, 0x80, 0x3C,
                               0xFE, 0x00, 0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7});
    // Each a whole message with its status byte, a realtime byte before the
    // message it interrupted.
    const std::vector<Bytes> expected = {{0x90, 0x3c, 0x64},
                                         {0x90, 0x3e, 0x64},
                                         {0xf8},
                                         {0x90, 0x40, 0x64},
                                         {0xfe},
                                         {0x80, 0x3c, 0x00},
                                         {0xf0, 0x7d, 0x01, 0x02, 0x03, 0xf7}};
    auto received = velkin_output(v, jack, expected, since);
    if (IsSkipped()) return;
    EXPECT_EQ(received, expected);
    stop_quietly(*v.child);
}

// The kernel hands a device's system-exclusive message to the sequencer in
// pieces of at most 256 bytes. Whatever the length, a message comes out
// whole (15 bytes at most) or not at all, and the note behind it comes out.
TEST_F(RawMidi, LongSystemExclusiveFromADeviceComesOutWholeOrNotAtAll) {
    RawDevice keyboard = *virtual_device(seq, 0);
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(keyboard.port, v.port);
    unsigned char key = 0x30;
    for (std::size_t length : {15, 16, 200, 255, 256, 257, 265, 271, 272, 300, 512, 513, 520}) {
        SCOPED_TRACE("system exclusive of " + std::to_string(length) + " bytes");
        Bytes message = sysex(length, key);
        amidi_send(keyboard.name, message + note_on(key));
        std::vector<Bytes> expected = {note_on(key)};
        if (length <= 15) expected.insert(expected.begin(), message);
        auto received = velkin_output(v, jack, expected, since);
        if (IsSkipped()) return;
        EXPECT_EQ(received, expected);
        ++key;
    }
    stop_quietly(*v.child);
}

// Real-time bytes in the middle of a system-exclusive message pass as they
// come; another message in the middle of one ends it, and what was sent of
// it is not passed on.
TEST_F(RawMidi, RealTimeBytesPassThroughSystemExclusiveAndAnotherMessageEndsIt) {
    RawDevice keyboard = *virtual_device(seq, 0);
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(keyboard.port, v.port);
    struct Case {
        std::string what;
        Bytes sent;
        std::vector<Bytes> expected;
    };
    // A clock after the first piece of 256 bytes: the last piece, 9 bytes,
    // comes after it.
    Bytes long_one = sysex(265, 1);
    Bytes with_clock(long_one.begin(), long_one.begin() + 260);
    with_clock.push_back(0xf8);
    with_clock.insert(with_clock.end(), long_one.begin() + 260, long_one.end());
    const std::vector<Case> cases = {
        {"a clock inside a short message",
         {0xf0, 0x7d, 0x01, 0xf8, 0x02, 0xf7, 0x90, 0x41, 0x64},
         {{0xf8}, {0xf0, 0x7d, 0x01, 0x02, 0xf7}, note_on(0x41)}},
        {"a clock inside a long message after its first piece",
         with_clock + note_on(0x42),
         {{0xf8}, note_on(0x42)}},
        {"a note ends a long message after its first piece",
         Bytes(long_one.begin(), long_one.begin() + 262) + note_on(0x43) + note_on(0x44),
         {note_on(0x43), note_on(0x44)}},
        {"a short message after the broken one comes out",
         Bytes(long_one.begin(), long_one.begin() + 260) + sysex(8, 2) + note_on(0x45),
         {sysex(8, 2), note_on(0x45)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        amidi_send(keyboard.name, c.sent);
        auto received = velkin_output(v, jack, c.expected, since);
        if (IsSkipped()) return;
        EXPECT_EQ(received, c.expected);
    }
    stop_quietly(*v.child);
}

// Two devices that send long messages at the same time: their pieces reach
// the bridge interleaved, and each device's messages are kept apart.
TEST_F(RawMidi, TwoDevicesSendingLongSystemExclusiveAtOnceAreKeptApart) {
    RawDevice first = *virtual_device(seq, 0);
    RawDevice second = *virtual_device(seq, 1);
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(first.port, v.port);
    aconnect(second.port, v.port);
    RawWriter to_first(first.name);
    RawWriter to_second(second.name);
    std::vector<Bytes> expected;
    for (unsigned char round = 0; round < 4; ++round) {
        // Cut so that each device's pieces fall between the other's: the
        // kernel passes a piece on at every 256th byte and at F7, and the
        // last pieces of these are short (8 and 9 bytes).
        Bytes a = sysex(520, round) + sysex(12, round) + note_on(0x20 + round);
        Bytes b = sysex(777, round + 8) + sysex(15, round + 8) + note_on(0x60 + round);
        for (std::size_t at = 0; at < std::max(a.size(), b.size()); at += 100) {
            if (at < a.size())
                to_first.write(Bytes(a.begin() + at, a.begin() + std::min(a.size(), at + 100)));
            if (at < b.size())
                to_second.write(Bytes(b.begin() + at, b.begin() + std::min(b.size(), at + 100)));
        }
        expected.insert(expected.end(), {sysex(12, round), note_on(0x20 + round),
                                         sysex(15, round + 8), note_on(0x60 + round)});
    }
    // (Judged as if in one order, on a loss only: the runs that lost any.)
    auto received = velkin_output(v, jack, expected, since);
    if (IsSkipped()) return;
    // Each device's own messages in the order sent; between the two devices
    // any order.
    auto of_device = [](const std::vector<Bytes>& messages, bool first_device) {
        std::vector<Bytes> own;
        for (const Bytes& m : messages) {
            bool from_first = m[0] == 0x90 ? m[1] < 0x60 : m.size() == 12;
            if (from_first == first_device) own.push_back(m);
        }
        return own;
    };
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_EQ(of_device(received, true), of_device(expected, true));
    EXPECT_EQ(of_device(received, false), of_device(expected, false));
    stop_quietly(*v.child);
}

TEST_F(RawMidi, WhatDornelSendsToADeviceReadsBackAsTheBytesSent) {
    RawDevice synth = *virtual_device(seq, 1);
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    aconnect(d.port, synth.port);
    RawReader reader(synth.name);
    // Each with a status of its own: the kernel writes a repeated status
    // byte as running status, as MIDI allows.
    const std::vector<Bytes> messages = {{0x90, 0x3c, 0x64}, {0x80, 0x3c, 0x40},
                                         {0xc2, 0x05},       {0xb1, 0x07, 0x7f},
                                         {0xe0, 0x00, 0x40}, {0xf0, 0x7d, 0x10, 0x20, 0xf7}};
    std::vector<peers::JackOutgoing> events;
    Bytes sent;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        events.push_back({static_cast<jack_nframes_t>(i * 100), messages[i]});
        sent = sent + messages[i];
    }
    jack.send_in_one_period(events, long_wait);
    if (reader.wait_bytes(sent.size()).size() < sent.size())
        SKIP_IF_LOST_TO_SERVER(messages, {}, dornel_hop(jack, d, since));
    EXPECT_EQ(reader.bytes(), sent);
    stop_quietly(*d.child);
}

// System exclusive up to the 1024 bytes dornel_bridge sends on reads back
// from the device whole, each message with the note behind it.
TEST_F(RawMidi, LongSystemExclusiveFromDornelReadsBackWhole) {
    RawDevice synth = *virtual_device(seq, 1);
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    aconnect(d.port, synth.port);
    RawReader reader(synth.name);
    Bytes sent;
    unsigned char key = 0x30;
    for (std::size_t length : {15, 16, 255, 256, 257, 300, 512, 513, 1000, 1024}) {
        SCOPED_TRACE("system exclusive of " + std::to_string(length) + " bytes");
        Bytes message = sysex(length, key);
        jack_time_t from = jack_get_time();
        jack.send_in_one_period({{0, message}, {10, note_on(key)}}, long_wait);
        sent = sent + message + note_on(key);
        if (reader.wait_bytes(sent.size()).size() < sent.size())
            SKIP_IF_LOST_TO_SERVER({message, note_on(key)}, {}, dornel_hop(jack, d, from));
        EXPECT_EQ(reader.bytes(), sent);
        ++key;
    }
    stop_quietly(*d.child);
}

} // namespace
