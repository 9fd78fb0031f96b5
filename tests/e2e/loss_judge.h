// Judging what did not come out of a bridge by the run trace of both JACK
// clients of the message's path: the one that wrote it into a JACK port and
// the one that read it from there. A message may be lost to the JACK
// server only where the trace shows that the server did not run the reader
// after the writer in the cycle the writer put it in, or ran it then with a
// port that lacked the message (both clients' ports are traced as the
// server handed them over); any other loss is a fault of ours, and where the
// suite runs in simulated time (no period can be missed there) every loss
// is.
#pragma once

#include "run_trace.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<unsigned char>;

// Whether this run of the suite judges every loss a fault (E2E_STRICT=1: the
// suite in user-mode Linux's simulated time, where no JACK period is missed
// for want of CPU time).
bool strict_judging();

// The JACK hop of a path: `writer` puts the messages into its port
// `writer_port`, which is connected to `reader`'s port `reader_port`. Only
// the writer's runs that began at `from_us` or later (jack_get_time) count:
// a test that sends the same message in several cases judges each case by
// itself.
struct JackHop {
    peers::RunTrace writer;
    std::string writer_port;
    peers::RunTrace reader;
    std::string reader_port;
    jack_time_t from_us = 0;
};

// What became of one message sent along the path.
enum class Fate {
    arrived,
    not_written,       // the writer never put it into its port
    reader_not_run,    // the server did not run the reader for that cycle
    reader_ran_before, // ... ran it for that cycle, but not after the writer was done
    read_and_lost,     // the reader ran after the writer, its port held the message, and
                       // the message did not come out of it
    not_handed_on,     // the reader ran after the writer, and its port lacked the message
    written_anew,      // the reader ran after the writer, its port held the message, and
                       // the writer wrote that port anew for a later cycle while the reader
                       // was still on (jackd2, whose reader's port is its writer's buffer)
};

const char* describe(Fate fate);

// The fates that the server makes: it did not run the reader after the
// writer in the writer's cycle, handed it a port without the message, or let
// the writer write that port anew before the reader was done with it.
inline bool servers_doing(Fate fate) {
    return fate == Fate::reader_not_run || fate == Fate::reader_ran_before ||
           fate == Fate::not_handed_on || fate == Fate::written_anew;
}

struct Verdict {
    std::vector<long> where; // per message sent: its index among those received, or -1
    std::vector<Fate> fates; // per message sent
    // The writer's run that put each message into its port, if one did.
    std::vector<std::optional<peers::TracedRun>> written_in;
    // Empty, or what is wrong with the order of what came out: a message that
    // was not sent, or came out of order or twice (but for repeats that the
    // server made, see judge).
    std::string order_problem;
    // The message it names, if any.
    std::optional<Bytes> order_message;

    std::size_t count(Fate fate) const;
    std::size_t lost() const {
        return where.size() - count(Fate::arrived);
    }
    // Each run of lost messages of one fate: the messages, the writer's run,
    // and the reader's runs for that cycle.
    std::string report(const std::vector<Bytes>& sent, const JackHop& hop) const;
};

// What became of each of `sent`, given what came out at the path's end
// (`received`, in order) and the hop's trace. A message that came out in a
// run of the receiver that the server disturbed (a second run for one cycle,
// or one that the next cycle overtook: `disturbed[i]` for received[i]) may
// be a repeat of one that came out shortly before.
Verdict judge(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
              const JackHop& hop, const std::vector<bool>& disturbed = {});

// The suite's rule, as test expectations: what came out is in order and was
// sent; every loss is one the server's scheduling made (none when judging
// strictly), but those of `own_fate` that the bridge said it dropped, at
// most `own_said` of them (its own lines: a full ring, say). Returns how
// many losses the server's scheduling made.
std::size_t expect_only_servers_losses(const Verdict& verdict, const std::vector<Bytes>& sent,
                                       const JackHop& hop,
                                       std::optional<Fate> own_fate = std::nullopt,
                                       std::size_t own_said = 0);

inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// For a test that waits for messages through a bridge, once the wait came
// short: if each message that did not come out was lost to the server's
// scheduling, as the trace shows, and the run does not judge strictly, why
// (the test is then not judged in this run: SKIP_IF_LOST_TO_SERVER);
// otherwise nothing, and the trace's account of every loss is printed for
// the failure that follows.
std::optional<std::string> lost_to_server(const std::vector<Bytes>& sent,
                                          const std::vector<Bytes>& received, const JackHop& hop);

// SKIP_IF_LOST_TO_SERVER(sent, received, hop)
#define SKIP_IF_LOST_TO_SERVER(...)                                                                \
    do {                                                                                           \
        if (auto why = ::e2e::lost_to_server(__VA_ARGS__))                                         \
            GTEST_SKIP() << "not judged in this run: " << *why;                                    \
    } while (false)

// Which end of the hop a bridge is.
enum class Role { writer, reader };

// Whether a run of a traced client ended late, as the client itself could
// tell: the server's next cycle overtook it (its frame count had moved on),
// or on PipeWire, whose period end is when its next cycle begins, it ended
// past that.
bool ended_late(const peers::TracedRun& run);

// The losses of the server's scheduling that the bridge at `role` could see
// in its own runs: as the writer, messages of a run that ended late, once
// the server had begun its next cycle (jackd2) or ran the next one without
// it (PipeWire); as the reader, messages of a cycle the server ran without
// it right after a run of its own that ended late. (Not those written anew
// under an overtaken reader: the trace does not show whether it was still
// reading its port then or had read all of it.)
std::size_t visible_to_bridge(const Verdict& verdict, const JackHop& hop, Role role);

// What in a bridge's own runs stands behind its line that periods were
// missed: as the writer, its runs that put messages into its port and
// ended late, overtaken (jackd2) or, on PipeWire, past their period's end
// with the next run for a cycle more than one period on; as the reader, the
// gaps in its runs that came right after a run of its own that ended late,
// and its runs with messages in their port that the next cycle overtook or
// that the server ran again at once for their cycle (each may have left the
// rest of a port written anew under it unread).
// The bridge says the line at most once for each.
std::size_t line_causes(const peers::RunTrace& bridge, const std::string& port, Role role);

// The bridge's line that periods were missed must be true and said where it
// tells a loss: said no more often than its runs give cause (line_causes),
// and said (at least once) if the server's scheduling made a loss that the
// bridge could see; when judging strictly, never said.
void expect_true_missed_line(const std::vector<std::string>& lines, const Verdict& verdict,
                             const JackHop& hop, Role role);

} // namespace e2e
