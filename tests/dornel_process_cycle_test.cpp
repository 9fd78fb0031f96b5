// dornel_bridge's process callback, driven directly without a JACK server:
// the test chooses the cycle each run is for and what the port holds, runs
// the callback and reads the records it wrote into the event ring.
#include "bridge.h"

#include <gtest/gtest.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

constexpr jack_nframes_t nframes = 1024;

struct PortEvent {
    jack_nframes_t time;
    Bytes bytes;
};

// What the callback finds: its cycle and its port's events. With
// `overtaken` the server begins its next cycle while the run is on: the
// frame count has moved on by the run's end. With `period_over` the run ends
// past its period's end.
jack_nframes_t current_cycle = 0;
bool overtaken = false;
bool period_over = false;
int calls_in_run = 0;
std::vector<PortEvent> port_events;
// The sender writing the port while the bridge reads it: when the run first
// gets event `write_at_index`, the port holds `written_events`, and with
// `write_begins_cycle` the server's next cycle has begun (jackd2's sender
// writes for it only after the server's frame count has moved on).
int write_at_index = -1;
std::vector<PortEvent> written_events;
bool write_begins_cycle = true;
bool next_cycle_begun = false;
int port_buffer_marker = 0;

} // namespace

// The executable's definitions come before libjack's.
extern "C" jack_nframes_t jack_last_frame_time(const jack_client_t*) {
    if (next_cycle_begun) return current_cycle + nframes;
    return calls_in_run++ == 0 || !overtaken ? current_cycle : current_cycle + nframes;
}

// No JACK client here, whose library's clock comes with it.
extern "C" jack_time_t jack_get_time() {
    return static_cast<jack_time_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

extern "C" int jack_get_cycle_times(const jack_client_t*, jack_nframes_t* current_frames,
                                    jack_time_t* current_usecs, jack_time_t* next_usecs,
                                    float* period_usecs) {
    jack_time_t now = jack_get_time();
    *current_frames = current_cycle;
    *period_usecs = 21333.0f;
    *current_usecs = now - 1000;
    *next_usecs = period_over ? now - 10 : now + 1'000'000;
    return 0;
}

extern "C" void* jack_port_get_buffer(jack_port_t*, jack_nframes_t) {
    return &port_buffer_marker;
}

extern "C" std::uint32_t jack_midi_get_event_count(void*) {
    return static_cast<std::uint32_t>(port_events.size());
}

extern "C" int jack_midi_event_get(jack_midi_event_t* event, void*, std::uint32_t index) {
    if (write_at_index >= 0 && index == static_cast<std::uint32_t>(write_at_index)) {
        write_at_index = -1;
        port_events = written_events;
        next_cycle_begun = write_begins_cycle;
    }
    if (index >= port_events.size()) return ENODATA;
    event->time = port_events[index].time;
    event->size = port_events[index].bytes.size();
    event->buffer = port_events[index].bytes.data();
    return 0;
}

namespace {

class DornelProcessCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        event_ring = jack_ringbuffer_create(event_ring_size);
        overflow_count = 0;
        missed_count = 0;
        period_end_is_exact = false;
        overtaken = false;
        period_over = false;
        write_at_index = -1;
        write_begins_cycle = true;
        next_cycle_begun = false;
    }
    void TearDown() override {
        jack_ringbuffer_free(event_ring);
    }

    // Runs the callback for `cycle` with `events` in the port; returns the
    // messages it put into the ring.
    std::vector<Bytes> run(jack_nframes_t cycle, std::vector<PortEvent> events) {
        current_cycle = cycle;
        calls_in_run = 0;
        next_cycle_begun = false;
        port_events = std::move(events);
        process_cycle(nframes, event_ring);
        return records();
    }

    // Takes the messages the callback put into the ring.
    std::vector<Bytes> records() {
        std::vector<Bytes> records;
        while (ring_readable(event_ring) >= header_size) {
            std::uint64_t size = 0;
            take_from_ring(event_ring, &size, header_size);
            Bytes data(size);
            EXPECT_EQ(take_from_ring(event_ring, data.data(), size), size);
            records.push_back(data);
        }
        return records;
    }
};

const Bytes note{0x90, 60, 100};
const Bytes other_note{0x90, 62, 100};
const Bytes clock{0xf8};

// A server that woke the bridge late may run it a second time for the same
// cycle: what the port held then and still holds was handed on once, and is
// not handed on again. Whatever the port holds that differs (its sender has
// written it since) is read.
TEST_F(DornelProcessCycle, ASecondRunForOneCycleHandsOnOnlyWhatThePortDidNotHoldBefore) {
    EXPECT_EQ(run(0, {{0, note}}), (std::vector<Bytes>{note}));
    EXPECT_EQ(run(0, {{0, note}}), (std::vector<Bytes>{})) << "the same events again";
    EXPECT_EQ(run(0, {{5, note}}), (std::vector<Bytes>{note})) << "the port written anew";
    EXPECT_EQ(run(0, {{5, note}, {6, other_note}}), (std::vector<Bytes>{note, other_note}));
    EXPECT_EQ(run(0, {}), (std::vector<Bytes>{}));
    // The next cycles: the same events each period are each period's own.
    EXPECT_EQ(run(nframes, {{0, clock}}), (std::vector<Bytes>{clock}));
    EXPECT_EQ(run(2 * nframes, {{0, clock}}), (std::vector<Bytes>{clock}));
    EXPECT_EQ(run(2 * nframes, {{0, clock}}), (std::vector<Bytes>{}));
    EXPECT_EQ(missed_count, 0u);
    EXPECT_EQ(overflow_count, 0u);
}

// A run that the server's next cycle overtook reads its port while its
// sender may write it anew for that cycle (jackd2 hands a reader its
// sender's own buffer, and the sender clears it before it writes). The run
// stops at the first event it may have read after the sender began to
// write, and hands on what it read before only if the port still holds it
// then; the next run reads on where the port still holds what was read,
// and otherwise reads the port anew and counts the rest as lost. PipeWire
// hands each run a copy of its own.
TEST_F(DornelProcessCycle, ARunWhosePortIsWrittenAnewStopsThereAndTheNextReadsOnOrAnew) {
    const Bytes a0{0x90, 1, 1}, a1{0x90, 2, 1}, a2{0x90, 3, 1};
    const Bytes b0{0x80, 1, 0}, b1{0x80, 2, 0}, b2{0x80, 3, 0};
    const std::vector<PortEvent> a{{0, a0}, {1, a1}, {2, a2}};
    const std::vector<PortEvent> b{{0, b0}, {1, b1}, {2, b2}};
    struct Case {
        const char* what;
        bool pipewire;
        bool cycle_moves;           // the server's next cycle begins at the write
        std::vector<PortEvent> now; // what the port holds from the write on
        jack_nframes_t next_run;    // the next run's cycle, after the first's
        std::vector<Bytes> first_out, next_out;
        std::uint64_t missed;
    };
    jack_nframes_t cycle = 0;
    for (const Case& c : {
             Case{"next cycle, port written anew", false, true, b, nframes, {}, {b0, b1, b2}, 1},
             Case{"next cycle, port not written yet", false, true, a, nframes, {a0, a1}, {a2}, 0},
             Case{"run began late, sender clearing the port",
                  false,
                  false,
                  {},
                  0,
                  {},
                  {b0, b1, b2},
                  1},
             Case{"PipeWire: the run's own copy",
                  true,
                  true,
                  a,
                  nframes,
                  {a0, a1, a2},
                  {b0, b1, b2},
                  0},
         }) {
        SCOPED_TRACE(c.what);
        period_end_is_exact = c.pipewire;
        missed_count = 0;
        write_at_index = 2;
        written_events = c.now;
        write_begins_cycle = c.cycle_moves;
        EXPECT_EQ(run(cycle += 10 * nframes, a), c.first_out);
        std::vector<PortEvent> next = c.next_out.size() == 1 ? a : b;
        EXPECT_EQ(run(cycle + c.next_run, next), c.next_out);
        EXPECT_EQ(run(cycle + c.next_run, next), (std::vector<Bytes>{})) << "read again";
        EXPECT_EQ(missed_count, c.missed);
    }
    EXPECT_EQ(overflow_count, 0u);
}

// A run that began late, after the server's next cycle had begun (its frame
// count stands through the run), may read its port while the sender writes
// it, the event's bytes as it reads them: a thread writes the note's key,
// 60 or 62, again and again, and pauses before the server runs the bridge
// again for that cycle (jackd2 does at once, for the trigger that came
// during the late run). The late run hands the note on as it copied it if
// the port still holds it once all is copied, and nothing if not. The next
// run finds the last key written, and hands the note on if, and only if,
// the late run handed on none or another: one note out for each key
// written, never the same twice.
TEST_F(DornelProcessCycle, WhatALateRunReadWhileItsSenderWroteItsBytesIsWhatCountsAsRead) {
    port_events = {{0, note}};
    unsigned char& key = port_events[0].bytes[1];
    // Round by round: the sender writes from `write_from` on, and when asked
    // to pause (`pause_asked`) answers with the round (`paused`) and writes
    // no more until the next round. The test waits for that answer, the
    // sender's own word for this round, before it reads the port. A pause
    // asked by storing one flag and seen done by loading another would rest
    // on that store coming before that load, which QEMU 7.2's emulation of
    // ARM on x86-64 does not always keep, even for sequentially consistent
    // atomics: the sender could see no pause asked while the test saw it
    // paused, and write on.
    std::atomic<int> write_from{0};
    std::atomic<int> pause_asked{0};
    std::atomic<int> paused{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        std::atomic_ref<unsigned char> shared_key(key);
        unsigned char next = 62;
        int round = 0;
        while (!done.load(std::memory_order_acquire)) {
            if (int asked = pause_asked.load(std::memory_order_acquire); asked > round) {
                round = asked;
                paused.store(round, std::memory_order_release);
                while (write_from.load(std::memory_order_acquire) <= round &&
                       !done.load(std::memory_order_acquire))
                    std::this_thread::yield();
                continue;
            }
            shared_key.store(next, std::memory_order_relaxed);
            next = next == 60 ? 62 : 60;
        }
    });
    int twice = 0;
    int missed = 0;
    int given_up = 0;
    int round = 0;
    for (jack_nframes_t cycle = 0; cycle < 200'000 * 2 * nframes; cycle += 2 * nframes) {
        write_from.store(++round, std::memory_order_release);
        current_cycle = cycle;
        calls_in_run = 0;
        process_cycle(nframes, event_ring);
        std::vector<Bytes> first = records();
        pause_asked.store(round, std::memory_order_release);
        while (paused.load(std::memory_order_acquire) != round)
            std::this_thread::yield();
        if (first.size() > 1u) {
            ADD_FAILURE() << first.size() << " notes out of one run";
            break;
        }
        const Bytes last = port_events[0].bytes;
        calls_in_run = 0;
        process_cycle(nframes, event_ring);
        std::vector<Bytes> second = records();
        given_up += first.empty();
        if (!first.empty() && last == first[0] && !second.empty()) ++twice;
        if ((first.empty() || last != first[0]) && second != std::vector<Bytes>{last}) ++missed;
    }
    done.store(true, std::memory_order_release);
    sender.join();
    EXPECT_EQ(twice, 0) << "notes handed on twice";
    EXPECT_EQ(missed, 0) << "notes taken for read that were not";
    std::cout << given_up << " of " << round << " late runs found their port written anew\n";
}

// Cycles that the server ran without the bridge after a run of its own that
// ended late, while MIDI came or shortly after it did, are counted: on
// jackd2 the run ended late if the server's next cycle overtook it (its
// frame count moved on), where the period end is exact (PipeWire) if it
// ended past that. A gap after a run in time is the server's own (no client
// ran then, nothing was written), and a gap in a long silence is not worth a
// line.
TEST_F(DornelProcessCycle, CountsCyclesTheServerRanWithoutItAfterItsOwnLateRunWhileMidiCame) {
    struct Step {
        const char* what;
        bool exact;
        bool overtaken;
        bool over;
        bool counted;
    };
    jack_nframes_t cycle = 0;
    for (const Step& step : {
             Step{"jackd2, in time", false, false, false, false},
             Step{"jackd2, past its estimated end", false, false, true, false},
             Step{"jackd2, overtaken", false, true, true, true},
             Step{"PipeWire, in time", true, false, false, false},
             Step{"PipeWire, past its end", true, false, true, true},
         }) {
        SCOPED_TRACE(step.what);
        period_end_is_exact = step.exact;
        run(cycle += nframes, {});
        run(cycle += nframes, {{0, note}});
        missed_count = 0;
        overtaken = step.overtaken;
        period_over = step.over;
        run(cycle += nframes, {});
        overtaken = false;
        period_over = false;
        // Two cycles without a run.
        EXPECT_EQ(run(cycle += 3 * nframes, {}), (std::vector<Bytes>{}));
        EXPECT_EQ(missed_count, step.counted ? 1u : 0u);
    }

    // MIDI around the gap: just before it, just after it, ten periods before
    // it (a player between two notes); not after minutes of silence.
    auto late_run_then_gap = [&](std::vector<PortEvent> after) {
        overtaken = true;
        run(cycle += nframes, {});
        overtaken = false;
        run(cycle += 3 * nframes, std::move(after));
    };
    period_end_is_exact = false;
    for (int quiet = 0; quiet < 5000; ++quiet)
        run(cycle += nframes, {});
    missed_count = 0;
    late_run_then_gap({});
    EXPECT_EQ(missed_count, 0u) << "nothing came: nothing is lost";
    late_run_then_gap({{0, note}});
    EXPECT_EQ(missed_count, 1u) << "events just after the gap";
    for (int quiet = 0; quiet < 10; ++quiet)
        run(cycle += nframes, {});
    late_run_then_gap({});
    EXPECT_EQ(missed_count, 2u) << "events ten periods before the gap";
    for (int quiet = 0; quiet < 5000; ++quiet)
        run(cycle += nframes, {});
    late_run_then_gap({});
    EXPECT_EQ(missed_count, 2u) << "no events for minutes before the gap";
}

} // namespace
