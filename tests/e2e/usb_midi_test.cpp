// Both bridges with a USB MIDI device, through the kernel's own USB MIDI
// driver (snd-usb-audio). The device is a USB gadget of this machine: the
// MIDI function of the kernel's gadget framework, set up through configfs and
// plugged into the emulated host controller (dummy_hcd), so that the host
// side enumerates it as any USB MIDI keyboard. The gadget's own raw MIDI
// device is the keyboard's keys (what is written into it, the host reads
// from USB) and its synthesizer (what the host sends over USB is read from
// it). Unbinding the gadget from its controller pulls the cable.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "raw_device.h"
#include "seq_peer.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace e2e;
using peers::JackPeer;
using peers::SeqAddress;
using peers::SeqPeer;

namespace {

namespace fs = std::filesystem;

const fs::path configfs = "/sys/kernel/config";
const fs::path controller = "/sys/class/udc/dummy_udc.0";
const fs::path gadget = configfs / "usb_gadget/bridge_test_keys";
// The gadget's sound card, by its id; the host names the device after its
// product string.
const std::string gadget_card = "BridgeKeys";
const std::string gadget_device = "hw:" + gadget_card + ",0";
const std::string product = "USB Test Keys";

void write_attribute(const fs::path& path, const std::string& value) {
    std::ofstream file(path);
    file << value << '\n';
    file.flush();
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A USB MIDI device with one MIDI port each way, plugged in while it lives.
class UsbKeyboard {
  public:
    UsbKeyboard() {
        fs::create_directories(gadget / "strings/0x409");
        write_attribute(gadget / "idVendor", "0x1d6b");  // the Linux Foundation
        write_attribute(gadget / "idProduct", "0x0104"); // its multifunction gadget
        write_attribute(gadget / "strings/0x409/manufacturer", "midi-bridges tests");
        write_attribute(gadget / "strings/0x409/product", product);
        fs::create_directories(gadget / "functions/midi.keys");
        write_attribute(gadget / "functions/midi.keys/id", gadget_card);
        fs::create_directories(gadget / "configs/c.1");
        fs::create_symlink(gadget / "functions/midi.keys", gadget / "configs/c.1/midi.keys");
    }
    ~UsbKeyboard() {
        unplug();
        std::error_code ignored;
        fs::remove(gadget / "configs/c.1/midi.keys", ignored);
        for (const char* dir : {"configs/c.1", "functions/midi.keys", "strings/0x409", ""})
            rmdir((gadget / dir).c_str());
    }
    UsbKeyboard(const UsbKeyboard&) = delete;
    UsbKeyboard& operator=(const UsbKeyboard&) = delete;

    // Plugs it in and waits until the host has it: its sequencer port (that
    // of the client the host names after the product), and the gadget's own
    // raw MIDI device.
    SeqAddress plug_in(const SeqPeer& seq) {
        write_attribute(gadget / "UDC", controller.filename());
        std::optional<int> client;
        bool up = wait_until(
            [&] {
                client = seq.find_client(product);
                return client && !seq.ports_of(*client).empty() &&
                       snd_card_get_index(gadget_card.c_str()) >= 0;
            },
            long_wait);
        if (!up) throw std::runtime_error("the host did not enumerate the USB MIDI gadget");
        return {*client, seq.ports_of(*client)[0].port};
    }

    // Pulls the cable, and waits until the host has let the device go.
    void unplug(const SeqPeer* seq = nullptr) {
        write_attribute(gadget / "UDC", "");
        if (seq != nullptr && !wait_until([&] { return !seq->find_client(product); }, long_wait))
            throw std::runtime_error("the host kept the unplugged USB MIDI device");
    }
};

Bytes note_on(unsigned char key, unsigned char channel = 0) {
    return {static_cast<unsigned char>(0x90 | channel), key, 0x64};
}

// Messages of each kind a keyboard sends.
const std::vector<Bytes> playing = {note_on(0x3c),      {0x80, 0x3c, 0x40},
                                    {0xb0, 0x07, 0x64}, {0xb0, 0x40, 0x7f},
                                    {0xe0, 0x00, 0x40}, {0xe0, 0x7f, 0x7f},
                                    {0xc0, 0x05},       {0xd0, 0x30},
                                    {0xa0, 0x3c, 0x20}, {0xf8},
                                    note_on(0x3e, 9),   {0x89, 0x3e, 0x00},
                                    sysex(15, 1),       {0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7}};

class UsbMidi : public ::testing::Test {
  protected:
    SeqPeer seq{"usb_midi_test_seq"};
    JackPeer jack{"usb_midi_test_jack"};
    std::optional<UsbKeyboard> keyboard;
    SeqAddress device;
    jack_time_t since = jack_get_time();

    void SetUp() override {
        if (geteuid() != 0 || !fs::exists(controller))
            GTEST_SKIP() << "no emulated USB controller: as root, load dummy_hcd, libcomposite, "
                            "usb_f_midi, snd-usb-audio and snd-seq-midi";
        if (mount("none", configfs.c_str(), "configfs", 0, nullptr) != 0 && errno != EBUSY)
            FAIL() << "cannot mount configfs";
        keyboard.emplace();
        device = keyboard->plug_in(seq);
    }
};

// What the keyboard plays reaches JACK through velkin_bridge: every kind of
// message, a short system-exclusive message whole, long ones (which the
// kernel hands on in pieces of 256 bytes, the last of these 9 bytes long)
// not at all, and a burst.
TEST_F(UsbMidi, WhatTheDevicePlaysReachesJackThroughVelkin) {
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    aconnect(device, v.port);
    Bytes stream;
    for (const Bytes& m : playing)
        stream = stream + m;
    amidi_send(gadget_device,
               stream + sysex(300, 2) + note_on(0x40) + sysex(265, 3) + note_on(0x41));
    std::vector<Bytes> expected = playing;
    expected.push_back(note_on(0x40));
    expected.push_back(note_on(0x41));
    auto received = velkin_output(v, jack, expected, since);
    if (IsSkipped()) return;
    EXPECT_EQ(received, expected);

    Bytes burst;
    expected.clear();
    for (int i = 0; i < 300; ++i) {
        Bytes m = i % 2 ? Bytes{0x80, static_cast<unsigned char>(i / 3), 0}
                        : note_on(static_cast<unsigned char>(i / 3), i % 16);
        burst = burst + m;
        expected.push_back(m);
    }
    amidi_send(gadget_device, burst);
    received = velkin_output(v, jack, expected, since);
    if (IsSkipped()) return;
    EXPECT_EQ(received, expected);
    stop_quietly(*v.child);
}

// What JACK sends through dornel_bridge reaches the keyboard's synthesizer:
// every kind of message, system exclusive up to 1024 bytes whole, a burst.
TEST_F(UsbMidi, WhatJackSendsReachesTheDeviceThroughDornel) {
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    aconnect(d.port, device);
    RawReader synth(gadget_device);
    std::vector<Bytes> sent = playing;
    sent.push_back(sysex(1024, 3));
    sent.push_back(note_on(0x40));
    Bytes sent_bytes;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        jack.send_in_one_period({{0, sent[i]}}, long_wait);
        sent_bytes = sent_bytes + sent[i];
    }
    if (synth.wait_bytes(sent_bytes.size()).size() < sent_bytes.size())
        SKIP_IF_LOST_TO_SERVER(sent, split_messages(synth.bytes()), dornel_hop(jack, d, since));
    EXPECT_EQ(split_messages(synth.bytes()), sent);

    // Bursts of 150 messages in one period (as many as the bridge holds in
    // one), each once the device has read the one before: what a period
    // holds, not how fast the machine's USB stack drains it (an emulated
    // 32-bit ARM machine took longer than a period for 150 messages, and
    // bursts in periods one after another then overflowed the ring).
    for (int period = 0; period < 4; ++period) {
        std::vector<peers::JackOutgoing> events;
        for (int i = 0; i < 150; ++i) {
            Bytes m{static_cast<unsigned char>(0xb0 | (i % 16)),
                    static_cast<unsigned char>(i % 120), static_cast<unsigned char>(period)};
            events.push_back({static_cast<jack_nframes_t>(i), m});
            sent.push_back(m);
            sent_bytes = sent_bytes + m;
        }
        jack.send_in_one_period(events, long_wait);
        if (synth.wait_bytes(sent_bytes.size()).size() < sent_bytes.size())
            SKIP_IF_LOST_TO_SERVER(sent, split_messages(synth.bytes()), dornel_hop(jack, d, since));
    }
    EXPECT_EQ(split_messages(synth.bytes()), sent);
    stop_quietly(*d.child);
}

// The cable pulled while messages flow both ways, plugged in again and
// connected again with aconnect: both bridges run on and say nothing, what
// is sent after the reconnection arrives whole, and both stop cleanly.
TEST_F(UsbMidi, UnpluggedWhileMessagesFlowAndPluggedInAgain) {
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    aconnect(device, v.port);
    aconnect(d.port, device);
    {
        // The keyboard plays notes and long system exclusive until its device
        // goes; JACK sends a note each period into dornel_bridge.
        Bytes round = note_on(0x30) + sysex(600, 4) + Bytes{0x80, 0x30, 0} + sysex(10, 5);
        Child keys({"sh", "-c",
                    "while amidi -p " + gadget_device + " -S '" + hex(round) + "'; do :; done"});
        std::atomic<bool> flowing{true};
        std::thread from_jack([&] {
            while (flowing.load())
                jack.send_in_one_period({{0, note_on(0x31)}}, long_wait);
        });
        jack.wait_events(20, long_wait);
        RawReader synth(gadget_device);
        synth.wait_bytes(30);

        keyboard->unplug(&seq);
        keys.signal(SIGKILL);
        keys.wait_exit(long_wait);
        jack.wait_periods(4, long_wait);
        flowing.store(false);
        from_jack.join();
    }
    EXPECT_TRUE(v.child->running());
    EXPECT_TRUE(d.child->running());

    device = keyboard->plug_in(seq);
    aconnect(device, v.port);
    aconnect(d.port, device);
    jack.wait_periods(2, long_wait);
    jack.clear_received();
    since = jack_get_time();
    std::vector<Bytes> expected = playing;
    Bytes stream;
    for (const Bytes& m : playing)
        stream = stream + m;
    amidi_send(gadget_device, sysex(400, 6) + stream);
    auto received = velkin_output(v, jack, expected, since);
    if (IsSkipped()) return;
    EXPECT_EQ(received, expected);

    RawReader synth(gadget_device);
    Bytes sent_bytes;
    for (const Bytes& m : playing) {
        jack.send_in_one_period({{0, m}}, long_wait);
        sent_bytes = sent_bytes + m;
    }
    if (synth.wait_bytes(sent_bytes.size()).size() < sent_bytes.size())
        SKIP_IF_LOST_TO_SERVER(playing, split_messages(synth.bytes()), dornel_hop(jack, d, since));
    EXPECT_EQ(split_messages(synth.bytes()), playing);

    stop_quietly(*v.child);
    stop_quietly(*d.child);
}

} // namespace
