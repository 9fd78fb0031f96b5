/*
 * Helpers for the end-to-end tests that build, print and split MIDI byte streams and drive raw
 * MIDI devices. sysex and operator+ build the bytes a test sends, hex formats them for amidi -S,
 * and split_messages cuts a received stream into whole messages. RawReader opens a device
 * non-blocking and appends everything it reads to one buffer, which wait_bytes and bytes return.
 * RawWriter opens its device blocking and drains after each write.
 */
#include "raw_device.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace e2e {

Bytes sysex(std::size_t length, unsigned tag) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>((tag * 37 + i * 7) & 0x7f);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    // Three characters and the terminator: "%02X " writes 10 as "0A ".
    char digits[4];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    // Drops the space after the last byte.
    if (!text.empty()) text.pop_back();
    return text;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Bytes> split_messages(const Bytes& stream) {
    // Data bytes that follow a status byte: 0xC2 has 1, 0xF2 has 2, 0xF6 has 0.
    auto data_bytes = [](unsigned char status) -> std::size_t {
        switch (status & 0xf0) {
        case 0xc0:
        case 0xd0:
            return 1;
        case 0xf0:
            return status == 0xf2 ? 2 : status == 0xf1 || status == 0xf3 ? 1 : 0;
        default:
            return 2;
        }
    };
    std::vector<Bytes> messages;
    Bytes current;
    unsigned char running = 0;
    for (unsigned char b : stream) {
        // A real-time byte is a message at once, even mid-message, and leaves current and running
        // untouched.
        if (b >= 0xf8) {
            messages.push_back({b});
            continue;
        }
        // Inside a system-exclusive message every byte is kept until F7 ends it.
        if (!current.empty() && current[0] == 0xf0) {
            current.push_back(b);
            if (b == 0xf7) messages.push_back(std::exchange(current, {}));
            continue;
        }
        if (b >= 0x80) {
            current = {b};
            // Only a channel status can run; a system status clears it.
            running = b < 0xf0 ? b : 0;
        } else if (current.empty()) {
            if (running == 0) continue; // a data byte of no message
            // Running status: after 90 3C 64, the bytes 3E 64 become 90 3E 64.
            current = {running, b};
        } else {
            current.push_back(b);
        }
        // F0 is left out because only F7 ends it.
        if (current[0] != 0xf0 && current.size() == 1 + data_bytes(current[0]))
            messages.push_back(std::exchange(current, {}));
    }
    // A message still incomplete at the stream's end is not returned.
    return messages;
}

void aconnect(peers::SeqAddress from, peers::SeqAddress to) {
    auto address = [](peers::SeqAddress a) {
        return std::to_string(a.client) + ":" + std::to_string(a.port);
    };
    Child connect({"aconnect", address(from), address(to)});
    // A failed ASSERT returns only from this helper; the calling test goes on.
    ASSERT_EQ(connect.wait_exit(long_wait), 0) << connect.err();
}

void amidi_send(const std::string& device, const Bytes& bytes) {
    Child amidi({"amidi", "-p", device, "-S", hex(bytes)});
    ASSERT_EQ(amidi.wait_exit(long_wait), 0) << amidi.err();
}

RawReader::RawReader(const std::string& device) {
    if (snd_rawmidi_open(&in_, nullptr, device.c_str(), SND_RAWMIDI_NONBLOCK) < 0)
        throw std::runtime_error("cannot open " + device + " for reading");
    // A virtual device takes input from the sequencer once it has been read
    // from: before that it drops what is sent to it.
    read_pending();
}

RawReader::~RawReader() {
    snd_rawmidi_close(in_);
}

// Returns the buffer even when the wait ran out, so callers compare its size with count.
const Bytes& RawReader::wait_bytes(std::size_t count) {
    wait_until(
        [&] {
            read_pending();
            return bytes_.size() >= count;
        },
        long_wait);
    return bytes_;
}

const Bytes& RawReader::bytes() {
    read_pending();
    return bytes_;
}

void RawReader::read_pending() {
    unsigned char buffer[256];
    // In non-blocking mode the loop stops at the first read that returns no bytes or an error.
    for (ssize_t n; (n = snd_rawmidi_read(in_, buffer, sizeof buffer)) > 0;)
        bytes_.insert(bytes_.end(), buffer, buffer + n);
}

RawWriter::RawWriter(const std::string& device) {
    if (snd_rawmidi_open(nullptr, &out_, device.c_str(), 0) < 0)
        throw std::runtime_error("cannot open " + device + " for writing");
}

RawWriter::~RawWriter() {
    snd_rawmidi_close(out_);
}

void RawWriter::write(const Bytes& bytes) {
    // A short write throws. Only a full one is drained.
    if (snd_rawmidi_write(out_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("a raw MIDI write was cut short");
    snd_rawmidi_drain(out_);
}

} // namespace e2e
