// dornel_bridge's process callback, driven directly without a JACK server:
// the test chooses the cycle each run is for and what the port holds, runs
// the callback and reads the records it wrote into the event ring.
#include "bridge.h"

#include <gtest/gtest.h>
#include <jack/midiport.h>

#include <cstring>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

constexpr jack_nframes_t nframes = 1024;

struct PortEvent {
    jack_nframes_t time;
    Bytes bytes;
};

// What the callback finds: its cycle and its port's events.
jack_nframes_t current_cycle = 0;
std::vector<PortEvent> port_events;
int port_buffer_marker = 0;

} // namespace

// The executable's definitions come before libjack's.
extern "C" jack_nframes_t jack_last_frame_time(const jack_client_t*) {
    return current_cycle;
}

extern "C" void* jack_port_get_buffer(jack_port_t*, jack_nframes_t) {
    return &port_buffer_marker;
}

extern "C" std::uint32_t jack_midi_get_event_count(void*) {
    return static_cast<std::uint32_t>(port_events.size());
}

extern "C" int jack_midi_event_get(jack_midi_event_t* event, void*, std::uint32_t index) {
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
    }
    void TearDown() override {
        jack_ringbuffer_free(event_ring);
    }

    // Runs the callback for `cycle` with `events` in the port; returns the
    // messages it put into the ring.
    std::vector<Bytes> run(jack_nframes_t cycle, std::vector<PortEvent> events) {
        current_cycle = cycle;
        port_events = std::move(events);
        process_cycle(nframes, event_ring);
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

// Cycles without a run after MIDI came, or shortly before it did, are
// counted; cycles without a run in a long silence are not.
TEST_F(DornelProcessCycle, CountsCyclesItWasNotRunInWhenMidiCameAroundThem) {
    // Two quiet runs, whatever ran before.
    run(0, {});
    run(nframes, {});
    missed_count = 0;
    run(4 * nframes, {});
    EXPECT_EQ(missed_count, 0u) << "nothing came: nothing is lost";
    run(5 * nframes, {{0, note}});
    EXPECT_EQ(missed_count, 0u);
    EXPECT_EQ(run(9 * nframes, {}), (std::vector<Bytes>{}));
    EXPECT_EQ(missed_count, 1u) << "the port had events just before the gap";
    EXPECT_EQ(run(12 * nframes, {{0, note}}), (std::vector<Bytes>{note}));
    EXPECT_EQ(missed_count, 2u) << "events just after the gap";
    // A player between two notes: the gap comes periods after the last one,
    // and a note in it would be lost.
    jack_nframes_t cycle = 12 * nframes;
    for (int quiet = 0; quiet < 10; ++quiet)
        run(cycle += nframes, {});
    EXPECT_EQ(missed_count, 2u);
    run(cycle += 3 * nframes, {});
    EXPECT_EQ(missed_count, 3u) << "events ten periods before the gap";
    // Silence for minutes: a gap then is not worth a line.
    for (int quiet = 0; quiet < 5000; ++quiet)
        run(cycle += nframes, {});
    run(cycle += 3 * nframes, {});
    EXPECT_EQ(missed_count, 3u) << "no events for minutes before the gap";
}

} // namespace
