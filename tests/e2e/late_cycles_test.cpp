// velkin_bridge finishing some of its JACK cycles late, past the start of the
// next one, as on a loaded machine: a preload library (late_cycle) holds
// every 5th cycle 100 ms once the bridge's process callback has returned,
// longer than the suite's period of 4096 frames (85 ms). This binary's JACK
// server waits for a late client (jackd --sync), so that what a receiver
// gets is what the bridge wrote: every message, once and in order.
//
// A server that does not wait drops or repeats what a late client wrote,
// before the bridge's output reaches anyone: jackd2 as it runs by default
// hands the receiver the late cycle's port buffer after the bridge has
// begun to write the next cycle's, and runs it a second time on that, and
// PipeWire drops the late cycle's output. scripts/server-behaviour.sh shows
// both; the flood test tells the runs that jackd2 repeats apart.
#include "bridge_process.h"
#include "harness.h"
#include "jack_peer.h"
#include "loss_judge.h"
#include "numbered_messages.h"
#include "seq_peer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace e2e;
using peers::JackPeer;
using peers::SeqPeer;

namespace {

TEST(LateCycles, VelkinFinishingCyclesLateLosesNothingAndKeepsTheOrder) {
    SeqPeer seq("late_cycles_seq");
    JackPeer jack("late_cycles_jack");
    BridgeProcess b = start_velkin(seq, jack, {VELKIN_BRIDGE}, "velkin_bridge",
                                   {{"LD_PRELOAD", LATE_CYCLE_LIBRARY},
                                    {"LATE_CYCLE_EVERY", "5"},
                                    {"LATE_CYCLE_US", "100000"},
                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    // A message every 2 ms or less often: across a late cycle (185 ms) at
    // most some 93 wait in the ring, which holds 186.
    constexpr long sent = 3000;
    for (long n = 0; n < sent; ++n) {
        seq.send_midi(numbered_message(n), b.port);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(wait_read_all(b)) << describe_intake(b);
    ASSERT_TRUE(jack.wait_periods(3, long_wait));

    auto received = jack.received();
    b.child->signal(SIGTERM);
    EXPECT_EQ(b.child->wait_exit(long_wait), 0);
    std::size_t late_cycles = jack.periods() / 5;
    std::cout << "velkin_bridge late in some " << late_cycles << " cycles: " << sent << " sent, "
              << received.size() << " came out\n";
    EXPECT_GT(late_cycles, 10u);
    EXPECT_EQ(peers::disturbed_runs(received), std::set<std::uint64_t>{});
    // A server that waits loses nothing, whatever the run trace shows.
    std::vector<Bytes> messages;
    for (long n = 0; n < sent; ++n)
        messages.push_back(numbered_message(n));
    JackHop hop = velkin_hop(b, jack);
    Verdict verdict = judge(messages, bytes_of(received), hop);
    EXPECT_EQ(verdict.order_problem, "") << verdict.report(messages, hop);
    EXPECT_EQ(verdict.lost(), 0u) << verdict.report(messages, hop);
    EXPECT_EQ(without_missed_periods(b.child->err_lines()), std::vector<std::string>{});
}

} // namespace
