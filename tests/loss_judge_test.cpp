// The rule by which the end-to-end tests judge a lost message, on small
// made-up traces of a writer and a reader: only a reader that the server did
// not run after the writer in the writer's cycle, ran with a port that
// lacked the message, or let the writer write that port anew for its next
// cycle while the reader was still on, lets a loss pass.
#include "loss_judge.h"

#include <gtest/gtest.h>

namespace {

using e2e::Bytes;
using e2e::Fate;
using peers::RunTrace;

constexpr jack_nframes_t period = 1024;

// A client with one port whose runs are given as (cycle, start, end) and
// the messages in its port in each.
struct MadeRun {
    jack_nframes_t cycle;
    jack_time_t start_us;
    jack_time_t end_us;
    std::vector<Bytes> messages;
    jack_nframes_t frame_at_end = 0; // 0: the same cycle
};

RunTrace make_trace(const std::string& client, const std::string& port,
                    const std::vector<MadeRun>& runs) {
    RunTrace trace;
    trace.client = client;
    trace.ports = {port};
    for (const MadeRun& r : runs) {
        peers::TracedRun run;
        run.index = trace.runs.size();
        run.frame = r.cycle;
        run.nframes = period;
        run.current_us = r.cycle / period * 21333;
        run.next_us = run.current_us + 21333;
        run.start_us = run.current_us + r.start_us;
        run.end_us = run.current_us + r.end_us;
        run.frame_at_end = r.frame_at_end ? r.frame_at_end : r.cycle;
        run.first_event = trace.events.size();
        for (const Bytes& m : r.messages)
            trace.events.push_back({run.index, 0, 0, m, m.size()});
        run.event_count = r.messages.size();
        trace.runs.push_back(run);
    }
    return trace;
}

const Bytes a{0x90, 60, 100}, b{0x90, 62, 100}, c{0x80, 60, 0};

TEST(LossJudge, TheTraceTellsTheServersLossesFromTheReaders) {
    struct Case {
        const char* name;
        std::vector<MadeRun> reader;
        Fate fate;
    };
    // The writer puts `b` into cycle 2048, done 300 us into the period.
    std::vector<MadeRun> writer = {
        {1024, 100, 300, {a}}, {2048, 100, 300, {b}}, {3072, 100, 300, {c}}};
    for (const Case& t : {
             Case{"the reader not run for that cycle",
                  {{1024, 400, 500, {a}}, {3072, 400, 500, {c}}},
                  Fate::reader_not_run},
             Case{"the reader run for it before the writer was done",
                  {{1024, 400, 500, {a}}, {2048, 50, 80, {}}, {3072, 400, 500, {c}}},
                  Fate::reader_ran_before},
             Case{"the reader run after the writer, its port without it",
                  {{1024, 400, 500, {a}}, {2048, 400, 500, {}}, {3072, 400, 500, {c}}},
                  Fate::not_handed_on},
             Case{"the reader given it, and it did not come out",
                  {{1024, 400, 500, {a}}, {2048, 400, 500, {b}}, {3072, 400, 500, {c}}},
                  Fate::read_and_lost},
             Case{"the reader given it, overtaken, and its port written anew before it was done",
                  {{1024, 400, 500, {a}},
                   {2048, 400, 21333 + 200, {b}, 3072},
                   {3072, 400, 500, {c}}},
                  Fate::written_anew},
             Case{
                 "the reader given it, overtaken, and done before the writer ran again",
                 {{1024, 400, 500, {a}}, {2048, 400, 21333 + 50, {b}, 3072}, {3072, 400, 500, {c}}},
                 Fate::read_and_lost},
         }) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(e2e::servers_doing(t.fate), t.fate != Fate::read_and_lost);
        e2e::JackHop hop{make_trace("writer", "out", writer), "out",
                         make_trace("reader", "in", t.reader), "in"};
        auto verdict = e2e::judge({a, b, c}, {a, c}, hop);
        EXPECT_EQ(verdict.fates, (std::vector<Fate>{Fate::arrived, t.fate, Fate::arrived}));
        EXPECT_EQ(verdict.order_problem, "");
        ASSERT_TRUE(verdict.written_in[1]);
        EXPECT_EQ(verdict.written_in[1]->frame, 2048u);
        EXPECT_NE(verdict.report({a, b, c}, hop).find("messages 1 to 1"), std::string::npos);
    }
}

// PipeWire 1.4 hands system exclusive to a reader in pieces: the message in
// pieces is the message.
TEST(LossJudge, AReaderGivenAMessageInPiecesWasGivenTheMessage) {
    const Bytes message{0xf0, 0x7d, 1, 2, 3, 4, 5, 6, 7, 8, 0xf7};
    e2e::JackHop hop{make_trace("writer", "out", {{1024, 100, 300, {message}}}), "out",
                     make_trace("reader", "in",
                                {{1024, 400, 500, {{0xf0, 0x7d, 1, 2, 3, 4, 5}, {6, 7, 8, 0xf7}}}}),
                     "in"};
    EXPECT_EQ(e2e::judge({message}, {}, hop).fates, std::vector<Fate>{Fate::read_and_lost});
}

TEST(LossJudge, AMessageTheWriterNeverWroteIsItsOwn) {
    e2e::JackHop hop{make_trace("writer", "out", {{1024, 100, 300, {a, c}}}), "out",
                     make_trace("reader", "in", {{1024, 400, 500, {a, c}}}), "in"};
    auto verdict = e2e::judge({a, b, c}, {a, c}, hop);
    EXPECT_EQ(verdict.fates, (std::vector<Fate>{Fate::arrived, Fate::not_written, Fate::arrived}));
    EXPECT_FALSE(verdict.written_in[1]);
}

TEST(LossJudge, AWriterRunAgainForOneCycleWithItsPortAsItWasWritesNothingTwice) {
    // PipeWire runs a writer twice for one cycle; velkin_bridge leaves its
    // port as the first run made it. `a` again later is a message of its own.
    e2e::JackHop hop{
        make_trace("writer", "out",
                   {{1024, 100, 300, {a, b}}, {1024, 400, 450, {a, b}}, {2048, 100, 300, {a}}}),
        "out", make_trace("reader", "in", {{1024, 500, 600, {a, b}}}), "in"};
    auto verdict = e2e::judge({a, b, a}, {a, b}, hop);
    EXPECT_EQ(verdict.fates,
              (std::vector<Fate>{Fate::arrived, Fate::arrived, Fate::reader_not_run}));
    EXPECT_EQ(verdict.written_in[2]->frame, 2048u);
}

TEST(LossJudge, WhatCameOutMustBeInOrderOnceButForRepeatsInDisturbedRuns) {
    e2e::JackHop hop{make_trace("writer", "out", {{1024, 100, 300, {a, b, c}}}), "out",
                     make_trace("reader", "in", {{1024, 400, 500, {a, b, c}}}), "in"};
    EXPECT_NE(e2e::judge({a, b, c}, {a, c, b}, hop).order_problem, "");
    EXPECT_NE(e2e::judge({a, b, c}, {a, b, b, c}, hop).order_problem, "");
    EXPECT_NE(e2e::judge({a, b}, {a, b, Bytes{0xf8}}, hop).order_problem, "");
    EXPECT_EQ(e2e::judge({a, b, c}, {a, b, b, c}, hop, {false, false, true, false}).order_problem,
              "");
}

// What a bridge can see of the server's losses: as the writer, that the
// server's next cycle overtook its run; as the reader, that the server ran a
// cycle without it right after a run of its own that ended late. (These
// traces are of jackd2, whose period end is an estimate.)
TEST(LossJudge, WhatABridgeCouldSeeOfTheServersLosses) {
    std::vector<MadeRun> writer = {
        {1024, 100, 300, {a}}, {2048, 100, 300, {b}}, {3072, 100, 300, {c}}};
    struct Case {
        const char* name;
        std::vector<MadeRun> writer;
        std::vector<MadeRun> reader;
        std::size_t writer_saw, reader_saw;
    };
    for (const Case& t : {
             Case{"all in time: a cycle the server ran for no reader",
                  writer,
                  {{1024, 400, 500, {a}}, {3072, 400, 500, {c}}},
                  0,
                  0},
             Case{"the reader's run before the gap overtaken",
                  writer,
                  {{1024, 400, 25000, {a}, 2048}, {3072, 400, 500, {c}}},
                  0,
                  1},
             Case{"the writer's run overtaken",
                  {{1024, 100, 300, {a}}, {2048, 100, 25000, {b}, 3072}, {3072, 100, 300, {c}}},
                  {{1024, 400, 500, {a}}, {3072, 400, 500, {c}}},
                  1,
                  0},
         }) {
        SCOPED_TRACE(t.name);
        e2e::JackHop hop{make_trace("writer", "out", t.writer), "out",
                         make_trace("reader", "in", t.reader), "in"};
        auto verdict = e2e::judge({a, b, c}, {a, c}, hop);
        EXPECT_EQ(verdict.fates[1], Fate::reader_not_run);
        EXPECT_EQ(e2e::visible_to_bridge(verdict, hop, e2e::Role::writer), t.writer_saw);
        EXPECT_EQ(e2e::visible_to_bridge(verdict, hop, e2e::Role::reader), t.reader_saw);
    }
}

} // namespace
