// System exclusive as a JACK server hands it on, and the longest message
// each bridge passes whole, on the server of the harness (jackd2, or
// PipeWire's JACK with E2E_JACK=pipewire under pw-jack):
//
//   - what a JACK client receives, event by event, of a message that another
//     JACK client (or velkin_bridge) sent as one event;
//   - the longest message that dornel_bridge hands to the sequencer whole
//     when it reaches "playback" in one period, searched between 16 and
//     2047 bytes, a fresh bridge for each try;
//   - what one bridge does with messages around its limit in a row: each
//     one whole or not at all, and a note-on in the next period after each.
//
//   sysex_limits [dornel_bridge]      (default: this build's)
//
// scripts/sysex-limits.sh runs it on every server and release.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "seq_peer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

using namespace e2e;
using peers::JackEvent;
using peers::JackPeer;
using peers::SeqPeer;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr char dornel_name[] = "sysex_dornel";
constexpr char velkin_name[] = "sysex_velkin";

Bytes sysex(std::size_t length, unsigned char fill) {
    Bytes bytes(length, fill);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}

// "7 6x169 5 (1 period)": the sizes of the events, runs of one size folded.
std::string pattern(const std::vector<JackEvent>& events) {
    std::ostringstream out;
    for (std::size_t i = 0; i < events.size();) {
        std::size_t run = 1;
        while (i + run < events.size() && events[i + run].bytes.size() == events[i].bytes.size())
            ++run;
        out << (i ? " " : "") << events[i].bytes.size();
        if (run > 1) out << "x" << run;
        i += run;
    }
    std::uint64_t periods = events.empty() ? 0 : events.back().period - events.front().period + 1;
    out << " (" << events.size() << " events, " << periods << " period" << (periods == 1 ? "" : "s")
        << ")";
    return out.str();
}

// What `receiver` gets of what `send` sends: all that comes within a few
// periods after the first event.
std::vector<JackEvent> receive(JackPeer& receiver, const std::function<void()>& send) {
    receiver.clear_received();
    send();
    receiver.wait_events(1, long_wait);
    receiver.wait_periods(4, long_wait);
    return receiver.received();
}

// The system exclusive of the sequencer events that arrived, and whether
// the note-on that marks the end of a try is among them.
struct Arrival {
    std::vector<Bytes> sysex;
    bool marker = false;
};

const Bytes marker{0x9e, 0x42, 0x24};

Arrival collect_until_marker(SeqPeer& seq) {
    Arrival a;
    wait_until(
        [&] {
            seq.collect_for(10ms);
            for (const auto& e : seq.received())
                if (e.type == SND_SEQ_EVENT_NOTEON && e.raw.data.note.channel == 14 &&
                    e.raw.data.note.note == marker[1])
                    return true;
            return false;
        },
        10s);
    for (const auto& e : seq.received()) {
        if (e.type == SND_SEQ_EVENT_SYSEX) a.sysex.push_back(e.ext);
        if (e.type == SND_SEQ_EVENT_NOTEON && e.raw.data.note.channel == 14) a.marker = true;
    }
    seq.clear_received();
    return a;
}

// Sends a message of `length` bytes into dornel_bridge in one period and
// the marker in the next; says what came out.
std::string try_message(JackPeer& jack, SeqPeer& seq, std::size_t length, unsigned char fill,
                        bool* whole = nullptr) {
    Bytes message = sysex(length, fill);
    jack.send_in_one_period({{0, message}}, long_wait);
    jack.send_in_one_period({{0, marker}}, long_wait);
    Arrival a = collect_until_marker(seq);
    bool passed = a.sysex.size() == 1 && a.sysex[0] == message;
    if (whole) *whole = passed;
    std::string what = passed ? "whole" : a.sysex.empty() ? "nothing" : "";
    if (what.empty()) {
        what = std::to_string(a.sysex.size()) + " sysex events (";
        for (std::size_t i = 0; i < a.sysex.size(); ++i)
            what += (i ? ", " : "") + std::to_string(a.sysex[i].size()) + " bytes";
        what += ")";
    }
    return what + (a.marker ? ", then the note-on" : ", and the note-on after it is lost");
}

std::size_t overflow_lines(Child& bridge) {
    std::size_t n = 0;
    for (const auto& line : bridge.err_lines())
        n += line == "Overflow, MIDI events are coming in too fast!";
    return n;
}

void stop(BridgeProcess& b) {
    b.child->signal(SIGTERM);
    b.child->wait_exit(long_wait);
}

} // namespace

int main(int argc, char** argv) {
    if (!has_sequencer()) {
        std::cerr << "sysex_limits: no ALSA sequencer (/dev/snd/seq): run it in the sequencer VM\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string dornel = argc > 1 ? argv[1] : DORNEL_BRIDGE;
    std::string name = "sysex_" + std::to_string(getpid());
    use_jack_server(name);
    // jackd2 waits for a client that is late in its period (-S): run as by
    // default, an xrun under emulation can drop a period, and with it a
    // message that would have passed.
    JackServer::Options options;
    options.jackd_options = {"-S"};
    JackServer server(name, 1024, options);
    std::printf("JACK: %s, period 1024 frames\n", jack_get_version_string());

    SeqPeer seq("sysex_limits_seq");
    JackPeer jack("sysex_limits_jack");

    std::printf("\nWhat a JACK client receives of one message sent as one event:\n");
    jack.connect(jack.out_port(), jack.in_port());
    // On PipeWire a new connection carries nothing for some periods.
    wait_until(
        [&] {
            jack.send_in_one_period({{0, {0x90, 1, 1}}}, long_wait);
            jack.wait_periods(2, long_wait);
            return !jack.received().empty();
        },
        long_wait);
    for (std::size_t length : {15, 16, 100, 1024}) {
        auto events = receive(jack, [&] {
            jack.send_in_one_period({{0, sysex(length, 0x11)}}, long_wait);
        });
        std::printf("  %4zu bytes from a JACK client: %s\n", length, pattern(events).c_str());
    }
    jack_disconnect(jack.client(), jack.out_port().c_str(), jack.in_port().c_str());
    {
        BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE, velkin_name}, velkin_name);
        auto events = receive(jack, [&] { seq.send_midi(sysex(15, 0x12), v.port); });
        std::printf("    15 bytes from velkin_bridge: %s\n", pattern(events).c_str());
        stop(v);
    }

    std::printf("\n%s, one message in one period, a fresh bridge each try:\n", dornel.c_str());
    // Whether a message of `length` passes whole.
    auto passes = [&](std::size_t length) {
        BridgeProcess d = start_dornel(seq, jack, {dornel, dornel_name}, dornel_name);
        bool whole = false;
        std::string what = try_message(jack, seq, length, 0x13, &whole);
        std::printf("  %4zu bytes: %s; %zu overflow lines\n", length, what.c_str(),
                    overflow_lines(*d.child));
        stop(d);
        return whole;
    };
    // The longest that passes, if passing goes down with the length.
    std::size_t low = 16, high = 2047;
    if (!passes(low)) {
        std::printf("  not even %zu bytes pass\n", low);
    } else {
        if (passes(high)) low = high;
        while (high - low > 1) {
            std::size_t middle = (low + high) / 2;
            (passes(middle) ? low : high) = middle;
        }
        std::printf("Longest that passes whole: %zu bytes\n", low);
    }

    std::printf("\n%s, messages in a row into one bridge, each followed by a note-on:\n",
                dornel.c_str());
    BridgeProcess d = start_dornel(seq, jack, {dornel, dornel_name}, dornel_name);
    unsigned char fill = 0x20;
    for (std::size_t length : {15, 1024, 1025, 1100, 2000, 15, 1024}) {
        std::string what = try_message(jack, seq, length, fill++);
        std::printf("  %4zu bytes: %s\n", length, what.c_str());
    }
    std::printf("  overflow lines: %zu\n", overflow_lines(*d.child));
    stop(d);
    return 0;
}
