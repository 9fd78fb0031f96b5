// velkin_bridge: MIDI from the ALSA sequencer port "playback" to the JACK MIDI
// port "capture". State shared by the main thread, which reads the sequencer
// and fills the event ring, and the JACK process thread, which empties it.
#pragma once

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Event ring records: one length byte N (1 to 15), then the N MIDI bytes that
// one sequencer event decodes to. A record enters the ring whole, with a
// single publication (publish_record), or not at all.
inline constexpr std::size_t max_midi_bytes = 15;
inline constexpr std::size_t max_record_size = 1 + max_midi_bytes;
inline constexpr std::size_t event_ring_size = 2048;

extern snd_seq_t* seq;
extern snd_midi_event_t* decoder;
extern jack_ringbuffer_t* event_ring;
extern jack_client_t* jack_client;
extern jack_port_t* output_port;

// Cleared asynchronously (signal handler, JACK shutdown notification).
extern std::atomic<int> running;
// Records the JACK port buffer had no room for; written only by the process
// thread, wraps around like the count it is.
extern std::atomic<std::int32_t> overflow_count;

// Periods whose messages may not reach the port's readers: the server began
// its next cycle before the process callback was done with them. Written
// only by the process thread.
extern std::atomic<std::int32_t> missed_count;

// Whether the server's period end (jack_get_cycle_times) is when its next
// cycle really begins, and its frame count stands still during a run:
// PipeWire's JACK, whose driver wakes at that time and hands each client the
// period's times as they were when its run began. jackd2's is an estimate,
// its frame count the server's own, which moves on when the next cycle
// begins. Set once before the client is activated.
extern bool period_end_is_exact;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

// The two ends of the event ring, which order its bytes and indices
// themselves (ring.cpp): the JACK library's ring does not on every CPU.
//
// Writer (the main thread): the room free for a record. The caller writes only
// into that room.
std::size_t ring_room();
// Copies a whole record into the event ring and makes it readable in one
// step: jack_ringbuffer_write publishes a write that wraps around the end of
// the ring in two steps, and the reader could take the first part for a
// record cut short. The caller has made sure there is room.
void publish_record(const unsigned char* record, std::size_t size);
// Reader (the process callback): the bytes readable now. The caller takes no
// more than that.
std::size_t ring_readable();
// Copies up to `count` readable bytes out and gives their room back; returns
// how many it took.
std::size_t take_from_ring(char* destination, std::size_t count);
// Gives the room of `count` readable bytes back unread.
void drop_from_ring(std::size_t count);

// Clears `running` and gives the stop stop_bound_seconds: past that, SIGALRM
// ends the process with status 0 wherever it waits. Safe in a signal handler
// and on any thread.
void request_stop();
// Makes SIGALRM end the process with status 0; before any stop request.
void install_stop_bound();

// Reads every event the sequencer has for us and writes a record of each one
// that has a MIDI form of 1 to 15 bytes into the event ring; system exclusive
// that comes in pieces once whole.
void read_sequencer_events(snd_seq_t* seq);

// System exclusive that arrives in pieces, joined per sending port
// (sysex_join.cpp). take_sysex takes the bytes of one system-exclusive event
// from `source` and returns the size of a whole message of 1 to
// max_midi_bytes bytes that it has put into `message`, or 0 for nothing to
// forward. end_sysex: another message from `source`, which breaks off a
// message it had begun; that one is dropped.
std::size_t take_sysex(const snd_seq_addr_t& source, const unsigned char* bytes, std::size_t size,
                       unsigned char* message);
void end_sysex(const snd_seq_addr_t& source);
// Gives up every message being joined: the kernel has dropped events, and
// pieces of them may be among those lost.
void forget_sysex();

// JACK process callback: moves every record of the event ring into the
// period's buffer of "capture", at frame 0, in order, once per period.
int process_cycle(jack_nframes_t nframes, void* argument);
