#include "loss_judge.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace e2e {

bool strict_judging() {
    static const bool strict = [] {
        const char* value = std::getenv("E2E_STRICT");
        return value != nullptr && std::string(value) == "1";
    }();
    return strict;
}

const char* describe(Fate fate) {
    switch (fate) {
    case Fate::arrived:
        return "arrived";
    case Fate::not_written:
        return "the writer never put them into its port";
    case Fate::reader_not_run:
        return "the server did not run the reader for the writer's cycle";
    case Fate::reader_ran_before:
        return "the server ran the reader for the writer's cycle only before the writer was done";
    case Fate::read_and_lost:
        return "the reader ran after the writer and was given them, and they did not come out";
    case Fate::not_handed_on:
        return "the server ran the reader after the writer in that cycle, with a port without them";
    case Fate::written_anew:
        return "the reader ran after the writer and was given them, and the server ran the "
               "writer for its next cycle, which wrote the reader's port anew, before the reader "
               "was done";
    }
    return "?";
}

std::size_t Verdict::count(Fate fate) const {
    return static_cast<std::size_t>(std::count(fates.begin(), fates.end(), fate));
}

namespace {

std::string hex(const Bytes& bytes) {
    std::string text;
    char b[4];
    for (std::size_t i = 0; i < bytes.size() && i < 12; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        text += b;
    }
    if (bytes.size() > 12) text += "..";
    return text;
}

std::string describe_run(const peers::TracedRun& run, const peers::TracedRun* writer) {
    char line[256];
    auto rel = [&](jack_time_t t) {
        return static_cast<long long>(t) - static_cast<long long>(run.current_us);
    };
    std::snprintf(line, sizeof line,
                  "run %llu for cycle %u: began %+lld us, done %+lld us into the period "
                  "(next period %+lld us)",
                  static_cast<unsigned long long>(run.index), run.frame, rel(run.start_us),
                  rel(run.end_us), rel(run.next_us));
    std::string text = line;
    if (run.overtaken())
        text += ", overtaken by the next cycle (the server's cycle " +
                std::to_string(run.frame_at_end) + " at its end)";
    text += ", " + std::to_string(run.event_count) + " events";
    if (writer != nullptr) {
        std::snprintf(line, sizeof line, "; %s the writer was done",
                      run.start_us >= writer->end_us ? "began after" : "began before");
        text += line;
    }
    return text;
}

// Whether the reader's port held `message` in run `run`: as one event, or in
// the pieces in which PipeWire 1.4 hands system exclusive on (F0 and data
// bytes, then data bytes, the last ending in F7), each kept whole by the
// trace.
bool held(const peers::RunTrace& reader, const peers::TracedRun& run, int port,
          const Bytes& message) {
    Bytes joined;
    bool joining = false;
    for (std::size_t e = run.first_event; e < run.first_event + run.event_count; ++e) {
        const peers::TracedEvent& event = reader.events[e];
        if (event.port != port) continue;
        if (peers::RunTrace::same(event, message)) return true;
        if (event.bytes.empty() || event.size > event.bytes.size()) {
            joining = false;
            continue;
        }
        if (joining && event.bytes[0] < 0x80) {
            joined.insert(joined.end(), event.bytes.begin(), event.bytes.end());
        } else if (event.bytes[0] == 0xf0) {
            joined = event.bytes;
            joining = true;
        } else {
            joining = false;
            continue;
        }
        if (joined.back() == 0xf7) {
            joining = false;
            if (joined == message) return true;
        }
    }
    return false;
}

// Whether the writer began a run for a later cycle than `w`'s while `r`, a
// run of its reader for `w`'s cycle, was still on. On jackd2 the reader's
// port is the writer's own buffer, which that run clears and writes anew: a
// reader overtaken by the next cycle may not have read all of it before. On
// PipeWire the reader's port is a copy of its own.
bool written_anew_during(const peers::RunTrace& writer, const peers::TracedRun& w,
                         const peers::TracedRun& r) {
    if (on_pipewire() || !r.overtaken()) return false;
    std::size_t i = 0;
    if (w.index < writer.runs.size() && writer.runs[w.index].index == w.index) i = w.index + 1;
    for (; i < writer.runs.size(); ++i) {
        const peers::TracedRun& next = writer.runs[i];
        if (next.start_us <= w.start_us) continue;
        if (next.start_us >= r.end_us) break;
        if (next.frame != w.frame) return true;
    }
    return false;
}

} // namespace

std::string Verdict::report(const std::vector<Bytes>& sent, const JackHop& hop) const {
    std::string text;
    for (std::size_t i = 0; i < fates.size();) {
        if (fates[i] == Fate::arrived) {
            ++i;
            continue;
        }
        // A run of lost messages with one fate and one writer's run.
        std::size_t last = i;
        auto same_run = [&](std::size_t a, std::size_t b) {
            return written_in[a].has_value() == written_in[b].has_value() &&
                   (!written_in[a] || written_in[a]->index == written_in[b]->index);
        };
        while (last + 1 < fates.size() && fates[last + 1] == fates[i] && same_run(last + 1, i))
            ++last;
        std::string bytes;
        if (last < sent.size())
            bytes = " (" + hex(sent[i]) + (last > i ? " .. " + hex(sent[last]) : "") + ")";
        text += "  messages " + std::to_string(i) + " to " + std::to_string(last) + bytes + ": " +
                e2e::describe(fates[i]) + "\n";
        if (written_in[i]) {
            const peers::TracedRun& w = *written_in[i];
            text += "    writer " + hop.writer.client + ": " + describe_run(w, nullptr) + "\n";
            // Another run of the writer for the same cycle may have written
            // its port anew.
            for (const peers::TracedRun* again : hop.writer.runs_for(w.frame))
                if (again->index != w.index)
                    text += "    writer again: " + describe_run(*again, &w) + "\n";
            auto readers = hop.reader.runs_for(w.frame);
            if (readers.empty())
                text += "    reader " + hop.reader.client + ": no run for cycle " +
                        std::to_string(w.frame) + "\n";
            for (const peers::TracedRun* r : readers)
                text += "    reader " + hop.reader.client + ": " + describe_run(*r, &w) + "\n";
            // The reader's runs around it, for a server that ran it late.
            for (const peers::TracedRun& r : hop.reader.runs)
                if (r.start_us > w.start_us && r.frame != w.frame) {
                    text += "    reader's next run: " + describe_run(r, &w) + "\n";
                    break;
                }
        }
        i = last + 1;
    }
    if (!order_problem.empty()) text += "  " + order_problem + "\n";
    // Every run of either client whose port held the message it names: one
    // that came out twice, say, was read twice, or held by two cycles.
    if (order_message) {
        int wport = hop.writer.port(hop.writer_port);
        int rport = hop.reader.port(hop.reader_port);
        for (const auto& w : hop.writer.runs)
            if (w.start_us >= hop.from_us && held(hop.writer, w, wport, *order_message))
                text += "    writer " + hop.writer.client +
                        " held it: " + describe_run(w, nullptr) + "\n";
        // Each run of the reader that held it, and the two after the last of
        // them (the port as the run read it; a run that began before
        // its writer was done may have read what the writer left there a
        // cycle before), each beside the writer's run for its cycle.
        auto beside_writer = [&](const peers::TracedRun& r) {
            const peers::TracedRun* writer = nullptr;
            for (const peers::TracedRun* w : hop.writer.runs_for(r.frame))
                writer = w;
            return describe_run(r, writer) +
                   (writer ? "" : "; the writer had no run for that cycle");
        };
        std::size_t after = 0;
        for (const auto& r : hop.reader.runs) {
            if (r.start_us < hop.from_us) continue;
            if (held(hop.reader, r, rport, *order_message)) {
                text += "    reader " + hop.reader.client + " held it: " + beside_writer(r) + "\n";
                after = 2;
            } else if (after > 0) {
                text += "    reader's run after: " + beside_writer(r) + "\n";
                --after;
            }
        }
    }
    return text;
}

Verdict judge(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
              const JackHop& hop, const std::vector<bool>& disturbed) {
    Verdict v;
    v.where.assign(sent.size(), -1);
    v.fates.assign(sent.size(), Fate::arrived);
    v.written_in.assign(sent.size(), std::nullopt);

    // What came out, against what was sent, in order; repeats in disturbed
    // runs of the receiver are passed over.
    // (Each answer is kept: in a flood the same message is asked about for
    // every lost one before it.)
    constexpr std::size_t repeat_window = 512;
    std::vector<signed char> repeat(received.size(), -1);
    auto is_repeat = [&](std::size_t r) {
        if (r >= disturbed.size() || !disturbed[r]) return false;
        if (repeat[r] < 0) {
            repeat[r] = 0;
            for (std::size_t earlier = r > repeat_window ? r - repeat_window : 0; earlier < r;
                 ++earlier)
                if (received[earlier] == received[r]) repeat[r] = 1;
        }
        return repeat[r] == 1;
    };
    std::size_t next = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        while (next < received.size() && received[next] != sent[i] && is_repeat(next))
            ++next;
        if (next < received.size() && received[next] == sent[i])
            v.where[i] = static_cast<long>(next++);
    }
    while (next < received.size() && is_repeat(next))
        ++next;
    if (next < received.size()) {
        v.order_message = received[next];
        v.order_problem = "message " + std::to_string(next) + " of " +
                          std::to_string(received.size()) + " that came out (" +
                          hex(received[next]) + ") was not sent, or came out of order or twice";
    }

    // The writer's output, in order: each message sent is matched to the
    // first event after the last one matched. A second run of the writer for
    // one cycle that left its port as the first had it is passed over.
    int wport = hop.writer.port(hop.writer_port);
    std::vector<const peers::TracedEvent*> written;
    const peers::TracedRun* previous = nullptr;
    for (const peers::TracedRun& run : hop.writer.runs) {
        if (run.start_us < hop.from_us) continue;
        bool rerun = false;
        if (previous != nullptr && previous->frame == run.frame &&
            previous->event_count == run.event_count) {
            rerun = true;
            for (std::size_t e = 0; e < run.event_count && rerun; ++e) {
                const auto& a = hop.writer.events[previous->first_event + e];
                const auto& b = hop.writer.events[run.first_event + e];
                rerun = a.port == b.port && a.bytes == b.bytes && a.size == b.size;
            }
        }
        previous = &run;
        if (rerun) continue;
        for (std::size_t e = run.first_event; e < run.first_event + run.event_count; ++e)
            if (hop.writer.events[e].port == wport) written.push_back(&hop.writer.events[e]);
    }
    std::vector<const peers::TracedEvent*> written_event(sent.size(), nullptr);
    std::size_t i = 0;
    for (const peers::TracedEvent* event : written) {
        std::size_t j = i;
        while (j < sent.size() && !peers::RunTrace::same(*event, sent[j]))
            ++j;
        if (j == sent.size()) continue; // not one of ours (a probe, say)
        written_event[j] = event;
        i = j + 1;
    }

    int rport = hop.reader.port(hop.reader_port);
    for (std::size_t m = 0; m < sent.size(); ++m) {
        if (written_event[m] != nullptr) v.written_in[m] = hop.writer.runs[written_event[m]->run];
        if (v.where[m] >= 0) continue;
        if (written_event[m] == nullptr) {
            v.fates[m] = Fate::not_written;
            continue;
        }
        const peers::TracedRun& w = *v.written_in[m];
        auto readers = hop.reader.runs_for(w.frame);
        if (readers.empty()) {
            v.fates[m] = Fate::reader_not_run;
            continue;
        }
        Fate fate = Fate::reader_ran_before;
        for (const peers::TracedRun* r : readers) {
            if (r->start_us < w.end_us) continue;
            fate = Fate::not_handed_on;
            if (held(hop.reader, *r, rport, sent[m])) {
                fate = written_anew_during(hop.writer, w, *r) ? Fate::written_anew
                                                              : Fate::read_and_lost;
                break;
            }
        }
        v.fates[m] = fate;
    }
    return v;
}

std::size_t expect_only_servers_losses(const Verdict& verdict, const std::vector<Bytes>& sent,
                                       const JackHop& hop, std::optional<Fate> own_fate,
                                       std::size_t own_said) {
    EXPECT_EQ(verdict.order_problem, "") << verdict.report(sent, hop);
    std::size_t servers = 0, own = 0, faults = 0;
    for (Fate fate : verdict.fates) {
        if (fate == Fate::arrived) continue;
        if (own_fate && fate == *own_fate)
            ++own;
        else if (servers_doing(fate) && !strict_judging())
            ++servers;
        else
            ++faults;
    }
    if (own > own_said) faults += own - own_said;
    EXPECT_EQ(faults, 0u) << verdict.lost() << " of " << sent.size() << " lost"
                          << (strict_judging() ? " in simulated time, where no loss is excused"
                                               : "")
                          << "; the bridge said it dropped "
                          << (own_said == unlimited ? "some" : std::to_string(own_said)) << ":\n"
                          << verdict.report(sent, hop);
    if (servers > 0)
        std::cout << servers << " of " << sent.size()
                  << " lost to the server's scheduling, as the run trace shows:\n"
                  << verdict.report(sent, hop);
    return servers;
}

std::optional<std::string> lost_to_server(const std::vector<Bytes>& sent,
                                          const std::vector<Bytes>& received, const JackHop& hop) {
    Verdict verdict = judge(sent, received, hop);
    if (verdict.lost() == 0) return std::nullopt;
    bool servers = verdict.order_problem.empty() && !strict_judging();
    for (Fate fate : verdict.fates)
        servers = servers && (fate == Fate::arrived || servers_doing(fate));
    std::string report = std::to_string(verdict.lost()) + " of " + std::to_string(sent.size()) +
                         " lost" + (servers ? " to the server's scheduling" : "") +
                         ", as the run trace shows:\n" + verdict.report(sent, hop);
    if (servers) return report;
    std::cout << report;
    return std::nullopt;
}

bool ended_late(const peers::TracedRun& run) {
    return run.overtaken() || (on_pipewire() && run.next_us != 0 && run.end_us > run.next_us);
}

std::size_t visible_to_bridge(const Verdict& verdict, const JackHop& hop, Role role) {
    std::size_t visible = 0;
    const peers::RunTrace& bridge = role == Role::writer ? hop.writer : hop.reader;
    for (std::size_t m = 0; m < verdict.fates.size(); ++m) {
        if (!servers_doing(verdict.fates[m]) || !verdict.written_in[m]) continue;
        const peers::TracedRun& w = *verdict.written_in[m];
        if (role == Role::writer) {
            // Its next run, for a cycle more than one period on.
            bool skipped = w.index + 1 < bridge.runs.size() &&
                           jack_nframes_t(bridge.runs[w.index + 1].frame - w.frame) != w.nframes;
            visible += w.overtaken() || (ended_late(w) && skipped);
            continue;
        }
        if (verdict.fates[m] != Fate::reader_not_run) continue;
        // The reader's last run before the cycle it missed ended late.
        const peers::TracedRun* before = nullptr;
        for (const peers::TracedRun& r : bridge.runs)
            if (jack_nframes_t(w.frame - r.frame) - 1 < (1u << 31)) before = &r;
        visible += before != nullptr && ended_late(*before);
    }
    return visible;
}

std::size_t line_causes(const peers::RunTrace& bridge, const std::string& port, Role role) {
    int p = bridge.port(port);
    std::size_t causes = 0;
    for (std::size_t r = 0; r < bridge.runs.size(); ++r) {
        const peers::TracedRun& run = bridge.runs[r];
        bool next_skipped = r + 1 < bridge.runs.size() &&
                            jack_nframes_t(bridge.runs[r + 1].frame - run.frame) != run.nframes;
        bool messages = false;
        for (std::size_t e = run.first_event; e < run.first_event + run.event_count; ++e)
            messages = messages || bridge.events[e].port == p;
        if (role == Role::reader) {
            // Periods run without it after a run that ended late, or a port
            // it may have left part of unread, written anew under it: a run
            // overtaken by the next cycle, or one run again at once for its
            // cycle (one that began after the next cycle had).
            bool again = r + 1 < bridge.runs.size() && bridge.runs[r + 1].frame == run.frame;
            causes += (ended_late(run) && next_skipped) || (messages && (run.overtaken() || again));
            continue;
        }
        causes += messages && (run.overtaken() || (ended_late(run) && next_skipped));
    }
    return causes;
}

void expect_true_missed_line(const std::vector<std::string>& lines, const Verdict& verdict,
                             const JackHop& hop, Role role) {
    auto said =
        static_cast<std::size_t>(std::count(lines.begin(), lines.end(), missed_periods_line));
    if (strict_judging()) {
        EXPECT_EQ(said, 0u) << "said \"" << missed_periods_line << "\" in simulated time";
        return;
    }
    const peers::RunTrace& bridge = role == Role::writer ? hop.writer : hop.reader;
    std::size_t causes =
        line_causes(bridge, role == Role::writer ? hop.writer_port : hop.reader_port, role);
    EXPECT_LE(said, causes) << bridge.client << " said \"" << missed_periods_line << "\" " << said
                            << " times, and its runs give cause for " << causes;
    std::size_t visible = visible_to_bridge(verdict, hop, role);
    if (visible > 0) {
        EXPECT_GE(said, 1u) << hop.writer.client << " -> " << hop.reader.client << ": " << visible
                            << " lost where the bridge could see it, and not a word:\n"
                            << verdict.report({}, hop);
    }
}

} // namespace e2e
