// velkin_bridge's intake, fed chosen sequencer events without a sequencer:
// system exclusive that comes in pieces is joined per sending port, and only
// whole messages reach the ring.
#include "bridge.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

// One event as a sender hands it to the sequencer: a piece of system
// exclusive or another MIDI message, from a port; or, with `overrun`, the
// kernel telling that our input queue overflowed.
struct Sent {
    // Sender port number; snd_seq_event_input turns it into a sequencer address, so distinct
    // numbers give distinct senders.
    int port = 0;
    Bytes bytes;
    bool sysex = true;
    bool overrun = false;
};

// Pieces default to sysex = true and overrun = false; message() below sets sysex to false so its
// bytes go through the MIDI encoder instead.
Sent piece(int port, Bytes bytes) {
    return {port, std::move(bytes)};
}
Sent message(int port, Bytes bytes) {
    return {port, std::move(bytes), false};
}
// Has no bytes; only its overrun flag matters.
const Sent overrun{0, {}, false, true};

// The events the fake input hands out, front first; intake fills it for each case.
std::deque<Sent> pending;
// Global, so the pointer handed out by snd_seq_event_input stays valid after it returns, until the
// next call overwrites it.
snd_seq_event_t current{};
// Holds the bytes a sysex event points at, so the event's data outlives the call.
Bytes current_bytes;
snd_midi_event_t* encoder = nullptr;

} // namespace

// The sequencer input, from `pending`.
extern "C" int snd_seq_event_input(snd_seq_t*, snd_seq_event_t** event) {
    // No events left: returns -EAGAIN, as a non-blocking read with nothing queued does.
    if (pending.empty()) return -EAGAIN;
    Sent next = pending.front();
    pending.pop_front();
    // -ENOSPC is how the sequencer reports an input overrun; nothing is handed out for it.
    if (next.overrun) return -ENOSPC;
    current = {};
    current_bytes = next.bytes;
    if (next.sysex) {
        snd_seq_ev_set_sysex(&current, current_bytes.size(), current_bytes.data());
    } else {
        // Resetting first keeps state left by the previous message from shaping how this one is
        // encoded.
        snd_midi_event_reset_encode(encoder);
        snd_midi_event_encode(encoder, current_bytes.data(),
                              static_cast<long>(current_bytes.size()), &current);
    }
    // Spreads ports over clients from 128, eight per client: port 9 becomes client 129, port 1,
    // and ports 0 to 32 give 33 distinct addresses.
    current.source = {static_cast<unsigned char>(128 + next.port / 8),
                      static_cast<unsigned char>(next.port % 8)};
    *event = &current;
    return 1;
}

// Reports the queued events still waiting, whatever the second argument.
extern "C" int snd_seq_event_input_pending(snd_seq_t*, int) {
    return static_cast<int>(pending.size());
}

namespace {

class SysexJoin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The decoder is made once for the whole suite; each case needs only a reset ring and
        // cleared joining state.
        snd_midi_event_new(16, &decoder);
        snd_midi_event_no_status(decoder, 1);
        snd_midi_event_new(16, &encoder);
        event_ring = jack_ringbuffer_create(event_ring_size);
    }

    // Every record the intake writes for `events`, as MIDI bytes.
    static std::vector<Bytes> intake(const std::vector<Sent>& events) {
        // Run before each case so no case starts with anything left by the one before.
        forget_sysex();
        jack_ringbuffer_reset(event_ring);
        pending.assign(events.begin(), events.end());
        // Drains every queued event, overruns included, before the ring is read back.
        while (!pending.empty())
            read_sequencer_events(nullptr);
        std::vector<Bytes> records;
        std::array<char, max_record_size> record;
        // Each record is one length byte followed by that many MIDI bytes; the loop ends when no
        // length byte is left.
        while (jack_ringbuffer_read(event_ring, record.data(), 1) == 1) {
            std::size_t size = static_cast<unsigned char>(record[0]);
            EXPECT_EQ(jack_ringbuffer_read(event_ring, record.data(), size), size);
            records.emplace_back(record.begin(), record.begin() + size);
        }
        return records;
    }
};

TEST_F(SysexJoin, OnlyWholeMessagesReachTheRing) {
    const Bytes note{0x90, 0x40, 0x64};
    const Bytes clock{0xf8};
    struct Case {
        std::string what;
        std::vector<Sent> events;
        std::vector<Bytes> expected;
    };
    // By these expectations a joined message of 15 bytes reaches the ring and one of 16 is
    // dropped, while the note after it still arrives.
    const std::vector<Case> cases = {
        {"a message sent whole", {piece(0, {0xf0, 1, 2, 0xf7})}, {{0xf0, 1, 2, 0xf7}}},
        {"pieces that make 15 bytes",
         {piece(0, {0xf0, 1, 2, 3, 4, 5, 6}), piece(0, {7, 8, 9, 10, 11, 12}),
          piece(0, {13, 0xf7})},
         {{0xf0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xf7}}},
        {"a last piece of F7 alone",
         {piece(0, {0xf0, 1, 2}), piece(0, {0xf7})},
         {{0xf0, 1, 2, 0xf7}}},
        {"pieces that make 16 bytes, then a note",
         {piece(0, {0xf0, 1, 2, 3, 4, 5, 6}), piece(0, {7, 8, 9, 10, 11, 12}),
          piece(0, {13, 14, 0xf7}), message(0, note)},
         {note}},
        {"a long first piece, a short last one",
         {piece(0, Bytes(256, 0x11)), piece(0, {1, 2, 3, 0xf7}), message(0, note)},
         {note}},
        {"two ports interleaved",
         {piece(0, {0xf0, 1, 2}), piece(1, {0xf0, 0x11, 0x12}), piece(0, {3, 0xf7}),
          piece(1, {0x13, 0xf7})},
         {{0xf0, 1, 2, 3, 0xf7}, {0xf0, 0x11, 0x12, 0x13, 0xf7}}},
        {"a note from another port in the middle",
         {piece(0, {0xf0, 1}), message(1, note), piece(0, {2, 0xf7})},
         {note, {0xf0, 1, 2, 0xf7}}},
        {"a clock from the same port in the middle",
         {piece(0, {0xf0, 1}), message(0, clock), piece(0, {2, 0xf7})},
         {clock, {0xf0, 1, 2, 0xf7}}},
        {"a note from the same port in the middle breaks it",
         {piece(0, {0xf0, 1}), message(0, note), piece(0, {2, 0xf7})},
         {note}},
        {"a new message from the same port breaks it",
         {piece(0, {0xf0, 1}), piece(0, {0xf0, 5, 0xf7}), piece(0, {2, 0xf7})},
         {{0xf0, 5, 0xf7}}},
        {"a new first piece from the same port breaks it",
         {piece(0, {0xf0, 1}), piece(0, {0xf0, 5}), piece(0, {6, 0xf7})},
         {{0xf0, 5, 6, 0xf7}}},
        {"pieces whose start was not seen", {piece(0, {1, 2, 0xf7}), piece(0, {0xf7})}, {}},
        {"a status byte inside a piece breaks it",
         {piece(0, {0xf0, 1}), piece(0, {2, 0x90, 0xf7}), piece(0, {3, 0xf7})},
         {}},
        {"a status byte inside a first piece",
         {piece(0, {0xf0, 1, 0x90}), piece(0, {3, 0xf7})},
         {}},
        {"an empty event in the middle",
         {piece(0, {0xf0, 1}), piece(0, {}), piece(0, {2, 0xf7})},
         {{0xf0, 1, 2, 0xf7}}},
        {"an overrun in the middle: pieces may be lost",
         {piece(0, {0xf0, 1}), overrun, piece(0, {2, 0xf7}), message(0, note)},
         {note}},
    };
    // SCOPED_TRACE names the failing case, since all cases share one test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(intake(c.events), c.expected);
    }
}

// 32 ports can be in the middle of a message at once; a 33rd gives up the
// port whose last piece came longest ago.
TEST_F(SysexJoin, BeyondItsPortsTheOneQuietLongestIsGivenUp) {
    std::vector<Sent> events;
    // Ports 0 to 32 each open a message: 33 in all, one more than can be joined at once.
    for (int port = 0; port <= 32; ++port)
        events.push_back(piece(port, {0xf0, static_cast<unsigned char>(port)}));
    std::vector<Bytes> expected;
    for (int port = 0; port <= 32; ++port) {
        events.push_back(piece(port, {0xf7}));
        // Port 0 opened first and stayed quiet longest, so its message is given up and only ports
        // 1 to 32 come out whole.
        if (port > 0) expected.push_back({0xf0, static_cast<unsigned char>(port), 0xf7});
    }
    EXPECT_EQ(intake(events), expected);
}

} // namespace
