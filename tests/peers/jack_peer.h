// A small JACK client for end-to-end tests: one MIDI input port "in" that
// records every event with its bytes, frame offset and period, and one MIDI
// output port "out" that sends given bytes at given frames of a coming period.
#pragma once

#include "run_trace.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace peers {

struct JackEvent {
    std::vector<unsigned char> bytes;
    jack_nframes_t frame = 0;        // offset within its period
    jack_nframes_t period_start = 0; // frame time of the period's first frame
    std::uint64_t period = 0;        // number of the process cycle, from 0
    // The server had begun its next cycle before this run of the process
    // callback was done with its input.
    bool overtaken = false;
};

struct JackOutgoing {
    jack_nframes_t frame = 0;
    std::vector<unsigned char> bytes;
};

// `events` with every system-exclusive message that came in pieces (an
// event of F0 without F7, then events of data bytes, the last ending in F7)
// joined into one event, at the first piece's frame and period: what a
// server that hands such messages on in pieces was sent.
std::vector<JackEvent> join_sysex_pieces(const std::vector<JackEvent>& events);

// The runs of the process callback (JackEvent::period) among `events` whose
// input may not be the sender's output of one cycle, read once: a run that
// shares its cycle (the same period_start) with another run, or that the
// next cycle overtook. jackd2, when a client finishes a cycle after the next
// one has begun (an xrun), runs the clients that take its output a second
// time in that next cycle, on the same port buffer or while the late client
// writes it anew.
std::set<std::uint64_t> disturbed_runs(const std::vector<JackEvent>& events);

// A second run of the receiver for the cycle it ran for last that finds the
// same events in its port records nothing: the server ran it again, and
// what the port holds was recorded in the first run. So does a run for the
// cycle that overtook the run before it, if it finds what that run recorded:
// jackd2 hands a reader its sender's own buffer, which the sender had
// filled for this cycle while the overtaken run read it.
class JackPeer {
  public:
    // Opens a client on the running server (never starts one) and activates
    // it. It records up to `capacity` events.
    explicit JackPeer(const std::string& name, std::size_t capacity = 1 << 17);
    ~JackPeer();
    JackPeer(const JackPeer&) = delete;
    JackPeer& operator=(const JackPeer&) = delete;

    std::string in_port() const;  // full name of "in"
    std::string out_port() const; // full name of "out"
    jack_client_t* client() const {
        return client_;
    }

    void connect(const std::string& source, const std::string& destination);

    // Sends the events in one coming period (all of them in the same one);
    // returns the number of that period once it has been sent.
    std::uint64_t send_in_one_period(const std::vector<JackOutgoing>& events,
                                     std::chrono::milliseconds timeout);

    // Everything received since the last clear_received().
    std::vector<JackEvent> received() const;
    std::vector<JackEvent> wait_events(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_received();
    // Process cycles run so far.
    std::uint64_t periods() const {
        return period_.load();
    }
    // Waits until `count` more process cycles have run.
    bool wait_periods(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // Runs of the process callback that the server disturbed, each as the
    // first frames of the cycles of the run before and of this run: a run
    // after periods it was not run in (the server woke its thread late;
    // input that reached the port in the periods between is lost), or a
    // second run for the cycle it ran for last (`before == after`; the
    // server ran it again, maybe the first time before the writers of that
    // period had run). Output around them may not reach its readers.
    struct Gap {
        jack_nframes_t before;
        jack_nframes_t after;
    };
    std::vector<Gap> gaps() const;
    // The first frame of the cycle that the last send went out in.
    jack_nframes_t sent_frame() const {
        return sent_frame_.load();
    }
    // Whether the last send went out in a run that came after cycles the
    // callback was not run in, or for a cycle it had run for already.
    bool sent_in_disturbed_run() const {
        return sent_disturbed_.load();
    }

    // Every run of the process callback so far, with what it recorded from
    // "in" (a second run for one cycle that found the same events records
    // none) and what it sent from "out": the trace of this client, to lay
    // beside a bridge's.
    RunTrace trace() const;

  private:
    static int process(jack_nframes_t nframes, void* self);
    int process(jack_nframes_t nframes);

    // What the process callback records goes into storage made up front and
    // is published by a counter: the callback never waits for the test.
    struct Entry {
        std::size_t offset;
        std::size_t size;
        jack_nframes_t frame;
        jack_nframes_t period_start;
        std::uint64_t period;
        bool overtaken;
    };
    std::size_t max_entries_;
    std::size_t max_bytes_;

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<unsigned char> bytes_;
    std::size_t bytes_used_ = 0;
    std::atomic<std::size_t> entry_count_{0};
    std::size_t first_entry_ = 0; // clear_received() moves it
    std::atomic<std::uint64_t> period_{0};

    static constexpr std::size_t max_gaps = 4096;
    std::vector<Gap> gaps_ = std::vector<Gap>(max_gaps);
    std::atomic<std::size_t> gap_count_{0};
    bool ran_before_ = false;
    jack_nframes_t last_start_ = 0;
    // The cycle whose port contents were recorded last (the one that
    // overtook the run, if one did), how many of its events, and a
    // fingerprint of the port's event count and those events.
    jack_nframes_t read_start_ = 0;
    std::uint64_t last_contents_ = 0;
    std::uint32_t read_events_ = 0;
    // The server hands each run a copy of its port of its own (PipeWire),
    // not its sender's buffer (jackd2).
    bool own_port_copy_ = false;
    std::atomic<jack_nframes_t> sent_frame_{0};
    std::atomic<bool> sent_disturbed_{false};

    // Each run, published by run_count_; each send, with the run it went
    // out in (kept by the test's thread once the send is done).
    static constexpr std::size_t max_runs = std::size_t{1} << 18;
    std::vector<TracedRun> runs_ = std::vector<TracedRun>(max_runs);
    std::atomic<std::size_t> run_count_{0};
    std::vector<std::pair<std::uint64_t, std::vector<JackOutgoing>>> sends_;

    std::vector<JackOutgoing> outgoing_;
    std::atomic<bool> outgoing_pending_{false};
    std::atomic<std::uint64_t> sent_period_{0};
};

} // namespace peers
