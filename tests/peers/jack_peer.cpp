#include "jack_peer.h"

#include <jack/midiport.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace peers {

std::vector<JackEvent> join_sysex_pieces(const std::vector<JackEvent>& events) {
    std::vector<JackEvent> joined;
    bool joining = false;
    for (const JackEvent& e : events) {
        if (joining && !e.bytes.empty() && e.bytes[0] < 0x80) {
            auto& message = joined.back().bytes;
            message.insert(message.end(), e.bytes.begin(), e.bytes.end());
            joining = e.bytes.back() != 0xf7;
            continue;
        }
        joined.push_back(e);
        joining = !e.bytes.empty() && e.bytes[0] == 0xf0 && e.bytes.back() != 0xf7;
    }
    return joined;
}

std::set<std::uint64_t> disturbed_runs(const std::vector<JackEvent>& events) {
    std::set<std::uint64_t> disturbed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const JackEvent& e = events[i];
        if (e.overtaken) disturbed.insert(e.period);
        if (i > 0 && events[i - 1].period != e.period &&
            events[i - 1].period_start == e.period_start) {
            disturbed.insert(events[i - 1].period);
            disturbed.insert(e.period);
        }
    }
    return disturbed;
}

JackPeer::JackPeer(const std::string& name, std::size_t capacity)
    : max_entries_(capacity), max_bytes_(capacity * 16 + (1 << 22)), entries_(capacity),
      bytes_(max_bytes_) {
    jack_status_t status;
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_) throw std::runtime_error("JACK peer: cannot connect to the JACK server");
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!in_ || !out_) throw std::runtime_error("JACK peer: cannot register ports");
    own_port_copy_ = std::strstr(jack_get_version_string(), "PipeWire") != nullptr;
    jack_set_process_callback(client_, &JackPeer::process, this);
    if (jack_activate(client_) != 0) throw std::runtime_error("JACK peer: cannot activate");
}

JackPeer::~JackPeer() {
    if (client_) jack_client_close(client_);
}

std::string JackPeer::in_port() const {
    return jack_port_name(in_);
}

std::string JackPeer::out_port() const {
    return jack_port_name(out_);
}

void JackPeer::connect(const std::string& source, const std::string& destination) {
    int result = jack_connect(client_, source.c_str(), destination.c_str());
    if (result != 0 && result != EEXIST)
        throw std::runtime_error("JACK peer: cannot connect " + source + " to " + destination);
}

int JackPeer::process(jack_nframes_t nframes, void* self) {
    return static_cast<JackPeer*>(self)->process(nframes);
}

namespace {

// A fingerprint of events, their count, frames and bytes (64-bit FNV-1a).
constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325;

void mix(std::uint64_t& hash, std::uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b)
        hash = (hash ^ ((value >> (8 * b)) & 0xff)) * 0x100000001b3;
}

void mix_event(std::uint64_t& hash, jack_nframes_t time, std::size_t size,
               const unsigned char* bytes) {
    mix(hash, time, 4);
    mix(hash, size, 8);
    for (std::size_t b = 0; b < size; ++b)
        mix(hash, bytes[b], 1);
}

// The fingerprint of a port's event count and its first `first` events.
std::uint64_t fingerprint(void* port_buffer, std::uint32_t event_count, std::uint32_t first) {
    std::uint64_t hash = fnv_offset;
    mix(hash, event_count, 4);
    for (std::uint32_t i = 0; i < first; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, port_buffer, i) == 0)
            mix_event(hash, event.time, event.size, event.buffer);
    }
    return hash;
}

} // namespace

int JackPeer::process(jack_nframes_t nframes) {
    jack_time_t start_us = jack_get_time();
    std::uint64_t period = period_.load(std::memory_order_relaxed);
    jack_nframes_t start = jack_last_frame_time(client_);
    void* in = jack_port_get_buffer(in_, nframes);
    void* out = jack_port_get_buffer(out_, nframes);
    std::uint32_t events = jack_midi_get_event_count(in);
    // A second run for the cycle it ran for last that finds in its port the
    // events it recorded then, all or some (jackd2 runs a receiver again
    // after an xrun, when wake-ups piled up; PipeWire when it woke it late):
    // a careful receiver does not take them twice, and reads on after them.
    // A port written anew in between is read anew.
    std::uint32_t first = 0;
    bool repeat = false;
    std::uint64_t read = fingerprint(in, events, 0);
    if (ran_before_ && start == read_start_ && read_events_ <= events) {
        std::uint64_t prefix = fingerprint(in, events, read_events_);
        if (prefix == last_contents_) {
            first = read_events_;
            read = prefix;
            repeat = first == events;
        }
    }
    // A run for a cycle it has run for already (a server that woke the
    // thread late: PipeWire; jackd2 runs a receiver twice after an xrun), or
    // after cycles it was not run in: the server may hand what it sends now
    // to no reader, or to a reader that ran already.
    bool disturbed = ran_before_ && start - last_start_ != nframes;
    // Kept whether or not the run finds input: a second run that finds its
    // port empty is as much the server's doing as one that finds it full.
    if (disturbed) {
        std::size_t gaps = gap_count_.load(std::memory_order_relaxed);
        if (gaps < max_gaps) {
            gaps_[gaps] = {last_start_, start};
            gap_count_.store(gaps + 1, std::memory_order_release);
        }
    }
    ran_before_ = true;
    last_start_ = start;
    jack_midi_clear_buffer(out);

    std::size_t count = entry_count_.load(std::memory_order_relaxed);
    const std::size_t first_entry = count;
    // The fingerprint of what is recorded, taken from the copies. A run
    // that the next cycle overtook may read its port while the sender
    // writes it for that cycle (jackd2 hands a reader its sender's own
    // buffer, and the sender clears it first): a copy made once the server's
    // frame count had moved on, or the port's event count changed, may hold
    // the next cycle's bytes, and the run stops there, the rest left to the
    // next run. What it recorded counts as read for that next cycle. It is
    // kept only if the port still holds it, count and events, once all is
    // copied: on jackd2 a run woken before its sender, and held through the
    // sender's whole write of the port in the run's own cycle, copied two
    // periods' halves.
    const std::uint64_t read_before = read;
    const std::size_t bytes_before = bytes_used_;
    std::uint32_t index = first;
    for (; index < events; ++index) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, in, index) != 0) continue;
        if (count == max_entries_ || bytes_used_ + event.size > max_bytes_) break;
        unsigned char* copy = bytes_.data() + bytes_used_;
        if (event.size > 0) std::memcpy(copy, event.buffer, event.size);
        if (!own_port_copy_) {
            std::atomic_thread_fence(std::memory_order_acquire);
            if (jack_last_frame_time(client_) != start || jack_midi_get_event_count(in) != events)
                break;
        }
        mix_event(read, event.time, event.size, copy);
        entries_[count++] = {bytes_used_, event.size, event.time, start, period, false};
        bytes_used_ += event.size;
    }
    if (!own_port_copy_) {
        std::atomic_thread_fence(std::memory_order_acquire);
        if (jack_midi_get_event_count(in) != events || fingerprint(in, events, index) != read) {
            count = first_entry;
            bytes_used_ = bytes_before;
            index = first;
            read = read_before;
        }
    }
    last_contents_ = read;
    read_events_ = index;
    read_start_ = start;
    jack_nframes_t end = jack_last_frame_time(client_);
    if (end != start) {
        for (std::size_t i = entry_count_.load(std::memory_order_relaxed); i < count; ++i)
            entries_[i].overtaken = true;
        if (!repeat) read_start_ = end;
    }
    entry_count_.store(count, std::memory_order_release);

    if (outgoing_pending_.load(std::memory_order_acquire)) {
        for (const auto& event : outgoing_) {
            auto* slot = jack_midi_event_reserve(out, event.frame, event.bytes.size());
            if (slot && !event.bytes.empty())
                std::memcpy(slot, event.bytes.data(), event.bytes.size());
        }
        sent_period_.store(period, std::memory_order_relaxed);
        sent_frame_.store(start, std::memory_order_relaxed);
        sent_disturbed_.store(disturbed, std::memory_order_relaxed);
        outgoing_pending_.store(false, std::memory_order_release);
    }
    std::size_t run = run_count_.load(std::memory_order_relaxed);
    if (run < max_runs) {
        jack_nframes_t frames;
        jack_time_t current_us = 0, next_us = 0;
        float period_us;
        if (jack_get_cycle_times(client_, &frames, &current_us, &next_us, &period_us) != 0)
            current_us = next_us = 0;
        runs_[run] = {period,          start,
                      nframes,         current_us,
                      next_us,         start_us,
                      jack_get_time(), jack_last_frame_time(client_),
                      first_entry,     count - first_entry};
        run_count_.store(run + 1, std::memory_order_release);
    }
    period_.store(period + 1, std::memory_order_release);
    return 0;
}

namespace {

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

std::uint64_t JackPeer::send_in_one_period(const std::vector<JackOutgoing>& events,
                                           std::chrono::milliseconds timeout) {
    if (!poll_until([&] { return !outgoing_pending_.load(); }, timeout))
        throw std::runtime_error("JACK peer: an earlier send is still pending");
    outgoing_ = events;
    outgoing_pending_.store(true, std::memory_order_release);
    if (!poll_until([&] { return !outgoing_pending_.load(std::memory_order_acquire); }, timeout))
        throw std::runtime_error("JACK peer: no process cycle ran to send the events");
    sends_.push_back({sent_period_.load(), events});
    return sent_period_.load();
}

RunTrace JackPeer::trace() const {
    RunTrace trace;
    trace.client = jack_get_client_name(client_);
    trace.ports = {"in", "out"};
    std::size_t run_count = run_count_.load(std::memory_order_acquire);
    std::size_t entry_count = entry_count_.load(std::memory_order_acquire);
    // Sends by run, to be laid into each run's events after what it read.
    std::size_t next_send = 0;
    for (std::size_t r = 0; r < run_count; ++r) {
        TracedRun run = runs_[r];
        std::size_t first = trace.events.size();
        for (std::size_t i = run.first_event;
             i < run.first_event + run.event_count && i < entry_count; ++i) {
            const Entry& e = entries_[i];
            std::vector<unsigned char> bytes(bytes_.begin() + static_cast<long>(e.offset),
                                             bytes_.begin() + static_cast<long>(e.offset + e.size));
            trace.events.push_back({run.index, 0, e.frame, bytes, e.size});
        }
        while (next_send < sends_.size() && sends_[next_send].first < run.index)
            ++next_send;
        for (; next_send < sends_.size() && sends_[next_send].first == run.index; ++next_send)
            for (const JackOutgoing& out : sends_[next_send].second)
                trace.events.push_back({run.index, 1, out.frame, out.bytes, out.bytes.size()});
        run.first_event = first;
        run.event_count = trace.events.size() - first;
        trace.runs.push_back(run);
    }
    return trace;
}

std::vector<JackEvent> JackPeer::received() const {
    std::size_t count = entry_count_.load(std::memory_order_acquire);
    std::vector<JackEvent> events;
    for (std::size_t i = first_entry_; i < count; ++i) {
        const Entry& e = entries_[i];
        events.push_back({std::vector<unsigned char>(bytes_.begin() + e.offset,
                                                     bytes_.begin() + e.offset + e.size),
                          e.frame, e.period_start, e.period, e.overtaken});
    }
    return events;
}

std::vector<JackEvent> JackPeer::wait_events(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    poll_until([&] { return entry_count_.load() - first_entry_ >= count; }, timeout);
    return received();
}

void JackPeer::clear_received() {
    first_entry_ = entry_count_.load();
}

std::vector<JackPeer::Gap> JackPeer::gaps() const {
    std::size_t count = gap_count_.load(std::memory_order_acquire);
    return {gaps_.begin(), gaps_.begin() + static_cast<long>(count)};
}

bool JackPeer::wait_periods(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::uint64_t target = period_.load() + count;
    return poll_until([&] { return period_.load() >= target; }, timeout);
}

} // namespace peers
