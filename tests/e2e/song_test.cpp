// A long, dense song through each bridge, as a user plays one: ordinary
// channel messages (notes, note-offs, controllers, program changes,
// pressure, pitch bend) in chords and runs on every channel, a few tens in a
// JACK period at the busiest. Into velkin_bridge it comes from aplaymidi
// playing a MIDI file on the sequencer's own clock; into dornel_bridge from a
// JACK client, at each message's frame. Every message must come out, in
// order, but those that the run trace of both JACK clients shows lost to the
// server's scheduling (none in simulated time).
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "loss_judge.h"
#include "seq_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

using namespace e2e;
using peers::JackPeer;
using peers::SeqPeer;
using Bytes = std::vector<unsigned char>;

namespace {

struct Timed {
    long ms; // from the song's start
    Bytes bytes;
};

// A song of at least `count` messages: a step every 40 ms on average, each a
// chord's note-offs and note-ons on a few channels, now and then
// controllers, a program change, pressure or pitch bend, some of each step
// a few milliseconds late, as a player is. Never a note-on of velocity 0,
// which PipeWire turns into a note-off.
std::vector<Timed> make_song(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto byte = [](int value) { return static_cast<unsigned char>(value); };
    std::vector<Timed> song;
    std::vector<std::pair<int, int>> held; // channel, key
    long ms = 0;
    std::size_t next_reset = 0;
    while (song.size() < count) {
        if (song.size() >= next_reset) {
            // A song begins: every channel's controllers, bank and program
            // set at once, as General MIDI files do at their first tick.
            ms += 100;
            for (int channel = 0; channel < 16; ++channel)
                for (Bytes m : std::vector<Bytes>{{0xb0, 0x79, 0x00},
                                                  {0xb0, 0x00, 0x00},
                                                  {0xb0, 0x20, 0x00},
                                                  {0xc0, byte(pick(0, 127))},
                                                  {0xb0, 0x07, byte(pick(64, 127))},
                                                  {0xb0, 0x0a, byte(pick(0, 127))},
                                                  {0xb0, 0x5b, 0x28},
                                                  {0xb0, 0x5d, 0x00}}) {
                    m[0] |= byte(channel);
                    song.push_back({ms, m});
                }
            next_reset += 1000;
        }
        ms += pick(20, 60);
        auto at = [&] { return ms + (pick(0, 3) == 0 ? pick(1, 12) : 0); };
        for (auto [channel, key] : held)
            song.push_back({at(), {byte(0x80 | channel), byte(key), byte(pick(0, 127))}});
        held.clear();
        for (int voices = pick(2, 9); voices > 0; --voices) {
            int channel = pick(0, 15), key = pick(24, 100);
            song.push_back({at(), {byte(0x90 | channel), byte(key), byte(pick(1, 127))}});
            held.push_back({channel, key});
        }
        int channel = pick(0, 15);
        switch (pick(0, 7)) {
        case 0:
            song.push_back({at(), {byte(0xb0 | channel), byte(pick(1, 11)), byte(pick(0, 127))}});
            song.push_back({at(), {byte(0xb0 | channel), byte(pick(64, 91)), byte(pick(0, 127))}});
            break;
        case 1:
            song.push_back({at(), {byte(0xc0 | channel), byte(pick(0, 127))}});
            break;
        case 2:
            song.push_back({at(), {byte(0xd0 | channel), byte(pick(0, 127))}});
            break;
        case 3:
            // A pitch bend or modulation sweep: a message every few
            // milliseconds over the step.
            for (long t = ms; t < ms + 40; t += pick(1, 4))
                song.push_back(
                    {t, pick(0, 1)
                            ? Bytes{byte(0xe0 | channel), byte(pick(0, 127)), byte(pick(0, 127))}
                            : Bytes{byte(0xb0 | channel), 0x01, byte(pick(0, 127))}});
            break;
        case 4:
            song.push_back({at(), {byte(0xa0 | channel), byte(pick(24, 100)), byte(pick(0, 127))}});
            break;
        default:
            break;
        }
    }
    std::stable_sort(song.begin(), song.end(),
                     [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
    return song;
}

void put_be(Bytes& out, std::uint32_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void put_var_length(Bytes& out, std::uint32_t value) {
    Bytes bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<unsigned char>(value & 0x7f));
        value >>= 7;
    } while (value != 0);
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        bytes[i] |= 0x80;
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The song as a Standard MIDI File: a tick a millisecond.
std::string write_midi_file(const std::vector<Timed>& song) {
    Bytes track;
    auto event = [&](long delta, const Bytes& bytes) {
        put_var_length(track, static_cast<std::uint32_t>(delta));
        track.insert(track.end(), bytes.begin(), bytes.end());
    };
    event(0, {0xff, 0x51, 0x03, 0x0f, 0x42, 0x40}); // 1,000,000 us a beat
    long last = 0;
    for (const Timed& t : song) {
        event(t.ms - last, t.bytes);
        last = t.ms;
    }
    event(0, {0xff, 0x2f, 0x00});
    Bytes file = {'M', 'T', 'h', 'd'};
    put_be(file, 6, 4);
    put_be(file, 0, 2);
    put_be(file, 1, 2);
    put_be(file, 1000, 2); // ticks a beat
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put_be(file, static_cast<std::uint32_t>(track.size()), 4);
    file.insert(file.end(), track.begin(), track.end());
    std::string path = "/tmp/song-" + std::to_string(getpid()) + ".mid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    return path;
}

const std::string& missed_line = missed_periods_line;
const std::string overflow_line = "ringbuffer overflow!";
const std::string dornel_overflow_line = "Overflow, MIDI events are coming in too fast!";

constexpr std::size_t song_length = 3000;

class Song : public ::testing::Test {
  protected:
    SeqPeer seq{"song_test_seq"};
    JackPeer jack{"song_test_jack"};
};

TEST_F(Song, EveryMessageOfADenseSongComesOutOfVelkin) {
    std::vector<Timed> song = make_song(song_length, 1);
    std::string file = write_midi_file(song);
    BridgeProcess v = start_velkin(seq, jack, {VELKIN_BRIDGE});
    Child player({"aplaymidi", "-p",
                  std::to_string(v.port.client) + ":" + std::to_string(v.port.port), file});
    EXPECT_EQ(player.wait_exit(std::chrono::milliseconds(song.back().ms) + long_wait), 0)
        << player.err();
    unlink(file.c_str());
    jack.wait_events(song.size(), long_wait);
    ASSERT_TRUE(wait_read_all(v)) << describe_intake(v);
    ASSERT_TRUE(jack.wait_periods(2, long_wait));
    v.child->signal(SIGTERM);
    EXPECT_EQ(v.child->wait_exit(long_wait), 0);

    std::vector<peers::JackEvent> events = jack.received();
    // The receiver's runs that the server disturbed: jackd2 may hand them a
    // period's messages twice.
    std::set<std::uint64_t> disturbed = peers::disturbed_runs(events);
    std::vector<Bytes> sent, received;
    std::vector<bool> repeats;
    for (const auto& t : song)
        sent.push_back(t.bytes);
    for (const auto& e : events) {
        received.push_back(e.bytes);
        repeats.push_back(disturbed.count(e.period) > 0);
    }
    JackHop hop{v.trace(), "capture", jack.trace(), "in"};
    Verdict verdict = judge(sent, received, hop, repeats);
    // The bridge says each message it drops with its ring full; a server
    // that does not run it for long enough leaves more in the ring than it
    // holds. Nothing else but its line on missed periods, which must be
    // true.
    auto lines = v.child->err_lines();
    auto overflows =
        static_cast<std::size_t>(std::count(lines.begin(), lines.end(), overflow_line));
    for (const auto& line : lines)
        EXPECT_TRUE(line == missed_line || line == overflow_line) << line;
    EXPECT_LE(overflows, verdict.count(Fate::not_written))
        << "said it dropped more messages than it did not write";
    expect_only_servers_losses(verdict, sent, hop, Fate::not_written, overflows);
    expect_true_missed_line(lines, verdict, hop, Role::writer);
}

TEST_F(Song, EveryMessageOfADenseSongComesOutOfDornel) {
    std::vector<Timed> song = make_song(song_length, 2);
    BridgeProcess d = start_dornel(seq, jack, {DORNEL_BRIDGE});
    // The receiver reads as the song plays (its kernel queue holds 2000
    // events); this thread only sends meanwhile.
    std::atomic<bool> playing{true};
    std::thread receiver([&] {
        while (playing.load())
            seq.collect_for(20ms);
    });
    // Each period's messages at their frames, period after period.
    const long frames_per_ms = 48;
    const long period_ms = 1024 / frames_per_ms;
    std::size_t next = 0;
    for (long start = 0; next < song.size(); start += period_ms) {
        std::vector<peers::JackOutgoing> events;
        for (; next < song.size() && song[next].ms < start + period_ms; ++next)
            events.push_back({static_cast<jack_nframes_t>((song[next].ms - start) * frames_per_ms),
                              song[next].bytes});
        if (events.empty()) continue;
        jack.send_in_one_period(events, long_wait);
    }
    playing.store(false);
    receiver.join();
    snd_midi_event_t* decoder;
    snd_midi_event_new(16, &decoder);
    snd_midi_event_no_status(decoder, 1);
    std::vector<Bytes> received;
    wait_until(
        [&] {
            seq.collect_for(50ms);
            return seq.received().size() >= song.size();
        },
        long_wait);
    for (const auto& e : seq.received()) {
        Bytes bytes(16);
        long size = snd_midi_event_decode(decoder, bytes.data(), 16, &e.raw);
        bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        received.push_back(bytes);
    }
    snd_midi_event_free(decoder);
    ASSERT_EQ(seq.overruns(), 0) << "the receiver fell behind";
    d.child->signal(SIGTERM);
    EXPECT_EQ(d.child->wait_exit(long_wait), 0);

    std::vector<Bytes> sent;
    for (const auto& t : song)
        sent.push_back(t.bytes);
    JackHop hop{jack.trace(), "out", d.trace(), "playback"};
    Verdict verdict = judge(sent, received, hop);
    // A full ring (said once for a run of messages it dropped), periods
    // missed, and nothing untrue.
    auto lines = d.child->err_lines();
    bool said_overflow = false;
    for (const auto& line : lines) {
        EXPECT_TRUE(line == missed_line || line == dornel_overflow_line) << line;
        said_overflow = said_overflow || line == dornel_overflow_line;
    }
    if (said_overflow) {
        EXPECT_NE(verdict.count(Fate::read_and_lost), 0u)
            << "said it dropped messages, and dropped none";
    }
    expect_only_servers_losses(verdict, sent, hop, Fate::read_and_lost,
                               said_overflow ? unlimited : 0);
    expect_true_missed_line(lines, verdict, hop, Role::reader);
}

} // namespace
