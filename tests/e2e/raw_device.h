// Raw MIDI devices for the end-to-end tests, as a MIDI interface or a USB
// keyboard brings them: what a device sends is written into one (amidi, or a
// writer of our own that controls how the bytes are cut), what the sequencer
// sends to one is read back as a synthesizer would.
#pragma once

#include "seq_peer.h"

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<unsigned char>;

// A system-exclusive message of `length` bytes (at least 2): F0, data bytes
// that differ with `tag` and the position, F7.
Bytes sysex(std::size_t length, unsigned tag = 0);

// "F0 7D 01 ... F7", as amidi -S takes it.
std::string hex(const Bytes& bytes);

// `a` followed by `b`.
Bytes operator+(Bytes a, const Bytes& b);

// The messages of a byte stream as a device reads it, each with its status
// byte: running status written out, real-time bytes a message each, a
// system-exclusive message from F0 to F7.
std::vector<Bytes> split_messages(const Bytes& stream);

// Subscribes `to` to `from` with aconnect, as a user does.
void aconnect(peers::SeqAddress from, peers::SeqAddress to);

// Writes `bytes` into a raw MIDI device with `amidi -S`, as a device sends
// them.
void amidi_send(const std::string& device, const Bytes& bytes);

// Reads what the sequencer sends to a raw MIDI device, as its own reader.
class RawReader {
  public:
    explicit RawReader(const std::string& device);
    ~RawReader();
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    // Everything read so far, once there are at least `count` bytes or the
    // suite's long wait has passed.
    const Bytes& wait_bytes(std::size_t count);
    // Everything read so far.
    const Bytes& bytes();

  private:
    void read_pending();
    snd_rawmidi_t* in_ = nullptr;
    Bytes bytes_;
};

// Writes into a raw MIDI device piece by piece, each piece with one write:
// how the bytes of one device are cut, and interleaved with another's, is
// then the test's choice.
class RawWriter {
  public:
    explicit RawWriter(const std::string& device);
    ~RawWriter();
    RawWriter(const RawWriter&) = delete;
    RawWriter& operator=(const RawWriter&) = delete;

    // Writes all of `bytes` and waits until the device has passed them on.
    void write(const Bytes& bytes);

  private:
    snd_rawmidi_t* out_ = nullptr;
};

} // namespace e2e
