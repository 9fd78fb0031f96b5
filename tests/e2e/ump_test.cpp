// Both bridges with MIDI 2.0 clients of the sequencer: a client that speaks
// Universal MIDI Packets (UMP, MIDI 2.0 protocol) sends to velkin_bridge and
// receives from dornel_bridge, and the kernel converts between its packets
// and the bridges' MIDI 1.0 events. Needs alsa-lib's UMP interface (1.2.10
// or later) to build and a kernel whose sequencer has UMP events
// (CONFIG_SND_SEQ_UMP, which Debian's kernels leave out) to run: without one
// the tests skip, unless UMP_EXPECTED=1 says the kernel has them.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "raw_device.h"
#include "seq_peer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <cstdlib>

using namespace e2e;
using peers::JackPeer;
using peers::SeqAddress;
using peers::SeqPeer;
using Packet = std::vector<std::uint32_t>;

namespace {

// A sequencer client of MIDI 2.0 protocol with one port that sends to its
// subscribers and takes what is sent to it.
class UmpClient {
  public:
    explicit UmpClient(const char* name) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
            throw std::runtime_error("UMP client: cannot open the sequencer");
        midi2_ = snd_seq_set_client_midi_version(seq_, SND_SEQ_CLIENT_UMP_MIDI_2_0) == 0;
        snd_seq_set_client_name(seq_, name);
        port_ = snd_seq_create_simple_port(seq_, name,
                                           SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                               SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                               SND_SEQ_PORT_TYPE_APPLICATION);
        if (port_ < 0) throw std::runtime_error("UMP client: cannot create its port");
    }
    ~UmpClient() {
        snd_seq_close(seq_);
    }
    UmpClient(const UmpClient&) = delete;
    UmpClient& operator=(const UmpClient&) = delete;

    bool midi2() const {
        return midi2_;
    }
    SeqAddress address() const {
        return {snd_seq_client_id(seq_), port_};
    }

    // One packet (1 to 4 words) to the port's subscribers, or to `dest`.
    void send(const Packet& words, std::optional<SeqAddress> dest = std::nullopt) {
        snd_seq_ump_event_t ev;
        snd_seq_ump_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, port_);
        if (dest)
            snd_seq_ev_set_dest(&ev, dest->client, dest->port);
        else
            snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        Packet copy = words;
        if (snd_seq_ev_set_ump_data(&ev, copy.data(), copy.size() * sizeof(std::uint32_t)) < 0 ||
            snd_seq_ump_event_output_direct(seq_, &ev) < 0)
            throw std::runtime_error("UMP client: cannot send a packet");
    }

    // The packets received until `count` have come or `timeout` has passed.
    std::vector<Packet> receive(std::size_t count, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (received_.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd fd;
            snd_seq_poll_descriptors(seq_, &fd, 1, POLLIN);
            poll(&fd, 1, 10);
            snd_seq_ump_event_t* ev = nullptr;
            while (snd_seq_ump_event_input(seq_, &ev) >= 0 && ev != nullptr) {
                if (snd_seq_ev_is_ump(ev))
                    received_.push_back(Packet(ev->ump, ev->ump + packet_words(ev->ump[0] >> 28)));
                ev = nullptr;
            }
        }
        auto packets = received_;
        received_.clear();
        return packets;
    }

    // Words in a packet of message type `type`.
    static std::size_t packet_words(std::uint32_t type) {
        static constexpr std::array<std::size_t, 16> words{1, 1, 1, 2, 2, 4, 1, 1,
                                                           2, 2, 2, 3, 3, 4, 4, 4};
        return words[type & 0xf];
    }

  private:
    snd_seq_t* seq_ = nullptr;
    int port_ = -1;
    bool midi2_ = false;
    std::vector<Packet> received_;
};

// MIDI 2.0 channel voice messages (message type 4), group 0.
Packet midi2(std::uint32_t status, std::uint32_t channel, std::uint32_t index, std::uint32_t data) {
    return {0x40000000u | status << 20 | channel << 16 | index << 8, data};
}

// A system-exclusive message (F0 ... F7) as 7-bit system-exclusive packets
// (message type 3): the bytes between F0 and F7, 6 a packet.
std::vector<Packet> sysex7_packets(const Bytes& message) {
    Bytes data(message.begin() + 1, message.end() - 1);
    std::vector<Packet> packets;
    for (std::size_t at = 0; at < data.size() || packets.empty(); at += 6) {
        std::size_t count = std::min<std::size_t>(6, data.size() - at);
        bool first = at == 0, last = at + 6 >= data.size();
        std::uint32_t status = first && last ? 0 : first ? 1 : last ? 3 : 2;
        std::array<std::uint32_t, 6> b{};
        for (std::size_t i = 0; i < count; ++i)
            b[i] = data[at + i];
        packets.push_back({0x30000000u | status << 20 | static_cast<std::uint32_t>(count) << 16 |
                               b[0] << 8 | b[1],
                           b[2] << 24 | b[3] << 16 | b[4] << 8 | b[5]});
    }
    return packets;
}

// The system-exclusive messages that 7-bit system-exclusive packets carry,
// each F0 ... F7; a packet out of place is kept as an empty message.
std::vector<Bytes> sysex7_messages(const std::vector<Packet>& packets) {
    std::vector<Bytes> messages;
    Bytes current;
    bool in_message = false;
    for (const Packet& p : packets) {
        if (p[0] >> 28 != 3) continue;
        std::uint32_t status = p[0] >> 20 & 0xf, count = p[0] >> 16 & 0xf;
        std::array<std::uint32_t, 6> b{p[0] >> 8 & 0x7f,  p[0] & 0x7f,      p[1] >> 24 & 0x7f,
                                       p[1] >> 16 & 0x7f, p[1] >> 8 & 0x7f, p[1] & 0x7f};
        if (status == 0 || status == 1) {
            if (in_message) messages.push_back({});
            current = {0xf0};
            in_message = true;
        } else if (!in_message) {
            messages.push_back({});
            continue;
        }
        for (std::uint32_t i = 0; i < count && i < 6; ++i)
            current.push_back(static_cast<unsigned char>(b[i]));
        if (status == 0 || status == 3) {
            current.push_back(0xf7);
            messages.push_back(current);
            in_message = false;
        }
    }
    return messages;
}

class Ump : public ::testing::Test {
  protected:
    SeqPeer seq{"ump_test_seq"};
    JackPeer jack{"ump_test_jack"};
    UmpClient ump{"ump_test_midi2"};

    void SetUp() override {
        bool expected =
            std::getenv("UMP_EXPECTED") && std::string(std::getenv("UMP_EXPECTED")) == "1";
        // The kernel converts a MIDI 2.0 note for a MIDI 1.0 client, if its
        // sequencer has UMP events.
        bool converts = false;
        if (ump.midi2()) {
            try {
                ump.send(midi2(0x9, 0, 60, 0x8000u << 16), seq.address());
                for (const auto& e : seq.wait_events(1, 2s))
                    converts = converts || e.type == SND_SEQ_EVENT_NOTEON;
            } catch (const std::runtime_error&) {
                // A sequencer without UMP events refuses the packet.
            }
            seq.clear_received();
        }
        if (!converts) {
            if (expected) FAIL() << "UMP_EXPECTED=1, but the sequencer converts no MIDI 2.0 event";
            GTEST_SKIP() << "the kernel's sequencer has no MIDI 2.0 (UMP) events";
        }
    }
};

// What a MIDI 2.0 keyboard sends reaches JACK as the MIDI 1.0 messages the
// kernel makes of it: notes, controllers, pitch bend, program changes at
// 7 and 14 bits, and system exclusive whole (15 bytes at most) or not at
// all, however many packets it came in.
TEST_F(Ump, WhatAMidi2ClientSendsReachesJackThroughVelkinWhole) {
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(ump.address(), v.port);
    struct Case {
        std::string what;
        std::vector<Packet> sent;
        std::vector<Bytes> expected;
    };
    Bytes six = sysex(6, 1), fifteen = sysex(15, 2), long_one = sysex(300, 3);
    auto with_note = [](std::vector<Packet> packets, unsigned char key) {
        packets.push_back(midi2(0x9, 0, key, 0xc800u << 16));
        return packets;
    };
    const std::vector<Case> cases = {
        {"note on and off, 16-bit velocity",
         {midi2(0x9, 3, 64, 0xfe00u << 16), midi2(0x8, 3, 64, 0x8000u << 16)},
         {{0x93, 64, 0x7f}, {0x83, 64, 0x40}}},
        {"controller, 32-bit value", {midi2(0xb, 5, 7, 0x64000000u)}, {{0xb5, 7, 0x32}}},
        {"pitch bend, 32-bit value", {midi2(0xe, 0, 0, 0x80000000u)}, {{0xe0, 0x00, 0x40}}},
        {"program change", {midi2(0xc, 9, 0, 0x05000000u)}, {{0xc9, 0x05}}},
        {"channel pressure", {midi2(0xd, 1, 0, 0x40000000u)}, {{0xd1, 0x20}}},
        {"system exclusive of 6 bytes, one packet",
         with_note(sysex7_packets(six), 0x30),
         {six, {0x90, 0x30, 0x64}}},
        {"system exclusive of 15 bytes, three packets",
         with_note(sysex7_packets(fifteen), 0x31),
         {fifteen, {0x90, 0x31, 0x64}}},
        {"system exclusive of 300 bytes, 50 packets",
         with_note(sysex7_packets(long_one), 0x32),
         {{0x90, 0x32, 0x64}}},
    };
    jack_time_t since = jack_get_time();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Packet& p : c.sent)
            ump.send(p);
        auto received = velkin_output(v, jack, c.expected, since);
        if (IsSkipped()) return;
        EXPECT_EQ(received, c.expected);
    }
    stop_quietly(*v.child);
}

// What dornel_bridge sends reaches a MIDI 2.0 synthesizer as the same
// messages, at MIDI 2.0's resolution: the top bits of each value are those
// sent, and system exclusive arrives whole in its packets.
TEST_F(Ump, WhatDornelSendsReachesAMidi2ClientAsTheSameMessages) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    aconnect(d.port, ump.address());
    const std::vector<Bytes> messages = {
        {0x93, 64, 0x7f}, {0x83, 64, 0x40}, {0xb5, 7, 0x32}, {0xe0, 0x00, 0x40}, {0xd1, 0x20}};
    std::vector<peers::JackOutgoing> events;
    for (std::size_t i = 0; i < messages.size(); ++i)
        events.push_back({static_cast<jack_nframes_t>(i), messages[i]});
    jack_time_t from = jack_get_time();
    jack.send_in_one_period(events, long_wait);
    auto packets = ump.receive(5, long_wait);
    if (packets.size() < 5) SKIP_IF_LOST_TO_SERVER(messages, {}, dornel_hop(jack, d, from));
    ASSERT_EQ(packets.size(), 5u);
    auto status_of = [](const Packet& p) { return p[0] >> 16 & 0xff; }; // status and channel
    auto index_of = [](const Packet& p) { return p[0] >> 8 & 0x7f; };
    for (const Packet& p : packets)
        EXPECT_EQ(p[0] >> 28, 4u) << "a MIDI 2.0 channel voice message";
    EXPECT_EQ(status_of(packets[0]), 0x93u);
    EXPECT_EQ(index_of(packets[0]), 64u);
    EXPECT_EQ(packets[0][1] >> 16 >> 9, 0x7fu) << "velocity";
    EXPECT_EQ(status_of(packets[1]), 0x83u);
    EXPECT_EQ(packets[1][1] >> 16 >> 9, 0x40u) << "release velocity";
    EXPECT_EQ(status_of(packets[2]), 0xb5u);
    EXPECT_EQ(index_of(packets[2]), 7u);
    EXPECT_EQ(packets[2][1] >> 25, 0x32u) << "controller value";
    EXPECT_EQ(status_of(packets[3]), 0xe0u);
    EXPECT_EQ(packets[3][1] >> 18, 0x2000u) << "pitch bend, the middle";
    EXPECT_EQ(status_of(packets[4]), 0xd1u);
    EXPECT_EQ(packets[4][1] >> 25, 0x20u) << "pressure";

    for (std::size_t length : {6, 15, 300, 1024}) {
        SCOPED_TRACE("system exclusive of " + std::to_string(length) + " bytes");
        Bytes message = sysex(length, static_cast<unsigned>(length));
        from = jack_get_time();
        jack.send_in_one_period({{0, message}}, long_wait);
        std::size_t expected_packets = sysex7_packets(message).size();
        auto received = ump.receive(expected_packets, long_wait);
        if (received.size() < expected_packets)
            SKIP_IF_LOST_TO_SERVER({message}, {}, dornel_hop(jack, d, from));
        EXPECT_EQ(sysex7_messages(received), std::vector<Bytes>{message});
    }
    stop_quietly(*d.child);
}

} // namespace
