// velkin_bridge's process callback, driven directly: the test fills the event
// ring with chosen bytes, runs one cycle and reads the port buffer back.
#include "bridge.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using Bytes = std::vector<unsigned char>;

namespace {

constexpr jack_nframes_t nframes = 1024;

// The cycle the callback finds itself in: each run a new one, one period
// after the last, unless a test chooses. With `overtaken` the server begins
// its next cycle while the run is on: the frame count has moved on by the
// run's end.
jack_nframes_t current_cycle = 0;
bool next_cycle_chosen = false;
bool overtaken = false;
int calls_in_run = 0;

void choose_cycle(jack_nframes_t cycle) {
    current_cycle = cycle;
    next_cycle_chosen = true;
}

void begin_run() {
    if (!next_cycle_chosen) current_cycle += nframes;
    next_cycle_chosen = false;
    calls_in_run = 0;
}

} // namespace

extern "C" jack_nframes_t jack_last_frame_time(const jack_client_t*) {
    return calls_in_run++ == 0 || !overtaken ? current_cycle : current_cycle + nframes;
}

// When the period the callback runs for ends: a second from now, unless a
// test chooses a period that is over.
bool period_is_over = false;

extern "C" int jack_get_cycle_times(const jack_client_t*, jack_nframes_t* current_frames,
                                    jack_time_t* current_usecs, jack_time_t* next_usecs,
                                    float* period_usecs) {
    jack_time_t now = jack_get_time();
    *current_frames = current_cycle;
    *period_usecs = 21333.0f;
    *current_usecs = now - 1000;
    *next_usecs = period_is_over ? now - 10 : now + 1'000'000;
    return 0;
}

namespace {

struct Cycle {
    std::vector<std::pair<jack_nframes_t, Bytes>> events;
    std::string err;
};

class VelkinProcessCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        jack_status_t status;
        jack_client = jack_client_open("velkin_cycle_test", JackNoStartServer, &status);
        ASSERT_NE(jack_client, nullptr);
        output_port =
            jack_port_register(jack_client, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ASSERT_NE(output_port, nullptr);
        event_ring = jack_ringbuffer_create(event_ring_size);
        jack_ringbuffer_reset(event_ring);
        overflow_count = 0;
        missed_count = 0;
        period_end_is_exact = false;
    }
    void TearDown() override {
        jack_client_close(jack_client);
        jack_ringbuffer_free(event_ring);
    }

    // Two empty cycles in a row, the second just before `cycle`, whatever
    // cycles ran before: the callback then starts from a quiet, regular run.
    void settle_before(jack_nframes_t cycle) {
        for (jack_nframes_t before : {cycle - 2 * nframes, cycle - nframes}) {
            choose_cycle(before);
            run_cycle();
        }
        missed_count = 0;
    }

    void put(const Bytes& bytes) {
        ASSERT_EQ(jack_ringbuffer_write(event_ring, reinterpret_cast<const char*>(bytes.data()),
                                        bytes.size()),
                  bytes.size());
    }

    // Runs one cycle with standard error caught, and reads what it produced.
    Cycle run_cycle() {
        std::fflush(stderr);
        std::FILE* caught = std::tmpfile();
        int saved = dup(2);
        dup2(fileno(caught), 2);
        begin_run();
        process_cycle(nframes, nullptr);
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);

        Cycle cycle;
        std::rewind(caught);
        for (int c; (c = std::fgetc(caught)) != EOF;)
            cycle.err.push_back(static_cast<char>(c));
        std::fclose(caught);

        void* buffer = jack_port_get_buffer(output_port, nframes);
        for (std::uint32_t i = 0; i < jack_midi_get_event_count(buffer); ++i) {
            jack_midi_event_t event;
            jack_midi_event_get(&event, buffer, i);
            cycle.events.push_back({event.time, Bytes(event.buffer, event.buffer + event.size)});
        }
        return cycle;
    }
};

TEST_F(VelkinProcessCycle, MovesEveryRecordToFrameZeroInOrderAndClearsTheBufferEachCycle) {
    Bytes longest(15, 0x22);
    longest.front() = 0xf0;
    longest.back() = 0xf7;
    put({3, 0x90, 60, 100});
    put({1, 0xf8});
    put({2, 0xc3, 7});
    Bytes record(1 + longest.size(), 15);
    std::copy(longest.begin(), longest.end(), record.begin() + 1);
    put(record);

    Cycle cycle = run_cycle();
    decltype(cycle.events) expected;
    for (const Bytes& bytes : {Bytes{0x90, 60, 100}, Bytes{0xf8}, Bytes{0xc3, 7}, longest})
        expected.emplace_back(0, bytes);
    EXPECT_EQ(cycle.events, expected);
    EXPECT_EQ(cycle.err, "");
    EXPECT_EQ(jack_ringbuffer_read_space(event_ring), 0u);

    EXPECT_TRUE(run_cycle().events.empty()) << "the buffer must be cleared every cycle";
    EXPECT_EQ(overflow_count, 0);
}

TEST_F(VelkinProcessCycle, RecoversFromBytesThatAreNotWholeRecords) {
    struct Case {
        const char* what;
        Bytes ring;
    };
    for (const Case& c : {
             Case{"length byte 0", {0, 3, 0x90, 1, 2}},
             Case{"length byte 16", {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
             Case{"length byte 255", Bytes(40, 255)},
             Case{"record cut short", {5, 0x90, 1}},
         }) {
        SCOPED_TRACE(c.what);
        put(c.ring);
        Cycle broken = run_cycle();
        EXPECT_TRUE(broken.events.empty());
        EXPECT_EQ(broken.err, "???? short read from ringbuffer!\n");
        EXPECT_EQ(jack_ringbuffer_read_space(event_ring), 0u);

        // The next record written is read normally.
        put({3, 0x80, 60, 0});
        Cycle next = run_cycle();
        ASSERT_EQ(next.events.size(), 1u);
        EXPECT_EQ(next.events[0].second, (Bytes{0x80, 60, 0}));
        EXPECT_EQ(next.err, "");
    }
}

// The main thread writes while the process thread reads: every record must
// come out whole, however the writes fall against the end of the ring.
TEST_F(VelkinProcessCycle, ReadsRecordsWholeWhileTheyAreWrittenConcurrently) {
    constexpr int records = 200000;
    auto record_of = [](int i) {
        Bytes record(1 + 1 + i % max_midi_bytes);
        record[0] = static_cast<unsigned char>(record.size() - 1);
        for (std::size_t b = 1; b < record.size(); ++b)
            record[b] = static_cast<unsigned char>((i + b) & 0x7f);
        return record;
    };
    std::atomic<bool> reader_done{false};
    std::thread writer([&] {
        for (int i = 0; i < records && !reader_done; ++i) {
            Bytes record = record_of(i);
            while (jack_ringbuffer_write_space(event_ring) < record.size() && !reader_done)
                std::this_thread::yield();
            if (!reader_done) publish_record(record.data(), record.size());
            // Now and then let the reader catch up, as the sequencer's pace
            // does, so that no cycle outgrows the port buffer.
            if (i % 64 == 63)
                while (jack_ringbuffer_read_space(event_ring) != 0 && !reader_done)
                    std::this_thread::yield();
        }
    });
    int next = 0, wrong = 0;
    std::string err;
    while (next < records && wrong == 0) {
        Cycle cycle = run_cycle();
        err += cycle.err;
        for (const auto& [frame, bytes] : cycle.events) {
            Bytes record = record_of(next++);
            if (bytes != Bytes(record.begin() + 1, record.end()) || frame != 0) ++wrong;
        }
        if (!err.empty()) break;
    }
    reader_done = true;
    writer.join();
    EXPECT_EQ(wrong, 0) << "record " << next - 1 << " came out wrong";
    EXPECT_EQ(err, "");
    EXPECT_EQ(next, records);
}

// PipeWire runs the callback a second time for a cycle when its thread was
// woken late. The port then still holds that cycle's messages, which a
// reader may not have taken yet: they stay, and what the ring holds meanwhile
// goes out in the next cycle.
TEST_F(VelkinProcessCycle, RunAgainForTheSameCycleLeavesThePortAsItWas) {
    settle_before(10 * nframes);
    put({3, 0x90, 60, 100});
    choose_cycle(10 * nframes);
    EXPECT_EQ(run_cycle().events.size(), 1u);
    put({3, 0x80, 60, 0});
    choose_cycle(10 * nframes);
    Cycle again = run_cycle();
    ASSERT_EQ(again.events.size(), 1u);
    EXPECT_EQ(again.events[0].second, (Bytes{0x90, 60, 100}));
    EXPECT_EQ(jack_ringbuffer_read_space(event_ring), 4u);
    choose_cycle(11 * nframes);
    Cycle next = run_cycle();
    ASSERT_EQ(next.events.size(), 1u);
    EXPECT_EQ(next.events[0].second, (Bytes{0x80, 60, 0}));
    EXPECT_EQ(missed_count, 0);
}

// A run for the cycle it ran for last, after that cycle's period has ended:
// a server whose frame count stands still. The run is taken for a new cycle,
// so that the ring is not held: the port is cleared and filled anew, and the
// messages of the run before, put into a period that is over, are counted.
TEST_F(VelkinProcessCycle, TheSameCyclePastItsPeriodIsTakenForANewOne) {
    period_end_is_exact = true;
    settle_before(20 * nframes);
    put({3, 0x90, 61, 100});
    choose_cycle(20 * nframes);
    period_is_over = true;
    EXPECT_EQ(run_cycle().events.size(), 1u);
    put({3, 0x80, 61, 0});
    choose_cycle(20 * nframes);
    Cycle again = run_cycle();
    period_is_over = false;
    ASSERT_EQ(again.events.size(), 1u);
    EXPECT_EQ(again.events[0].second, (Bytes{0x80, 61, 0}));
    EXPECT_EQ(jack_ringbuffer_read_space(event_ring), 0u);
    EXPECT_EQ(missed_count, 1);
}

// Messages of a run that may not reach the port's readers are counted, for
// the main loop's line: on jackd2 those of a run that the server's next
// cycle overtook (its frame count moved on); where the period end is exact
// (PipeWire), those of a run that ended past it, once the next run shows
// that the server went on without the bridge (a cycle skipped). A period
// end that jackd2 only estimates may pass with nothing lost, and is not
// counted; nor is a late run without messages.
TEST_F(VelkinProcessCycle, CountsRunsWhoseMessagesTheServerWentOnWithout) {
    struct Step {
        const char* what;
        bool exact; // PipeWire's period end
        bool message;
        bool overtaken;      // the frame count moved on during the run
        bool over;           // the run ended past its period's end
        jack_nframes_t next; // the next run's cycle, in periods on
        bool counted;
    };
    jack_nframes_t cycle = 100 * nframes;
    for (const Step& step : {
             Step{"jackd2, in time", false, true, false, false, 1, false},
             Step{"jackd2, past its estimated end", false, true, false, true, 2, false},
             Step{"jackd2, overtaken", false, true, true, true, 1, true},
             Step{"jackd2, overtaken, no message", false, false, true, true, 1, false},
             Step{"PipeWire, in time", true, true, false, false, 1, false},
             Step{"PipeWire, past its end, the next cycle run", true, true, false, true, 1, false},
             Step{"PipeWire, past its end, a cycle skipped", true, true, false, true, 2, true},
             Step{"PipeWire, past its end, no message", true, false, false, true, 2, false},
             Step{"PipeWire, a cycle skipped after a run in time", true, true, false, false, 2,
                  false},
         }) {
        SCOPED_TRACE(step.what);
        period_end_is_exact = step.exact;
        settle_before(cycle);
        if (step.message) put({2, 0xc0, 1});
        choose_cycle(cycle);
        overtaken = step.overtaken;
        period_is_over = step.over;
        EXPECT_EQ(run_cycle().events.size(), step.message ? 1u : 0u);
        overtaken = false;
        period_is_over = false;
        // The next run, empty, shows whether the server skipped a cycle.
        choose_cycle(cycle + step.next * nframes);
        run_cycle();
        EXPECT_EQ(missed_count, step.counted ? 1 : 0);
        cycle += 10 * nframes;
    }
}

} // namespace
