// System exclusive that reaches "playback" in pieces, put back together.
//
// The kernel hands a raw MIDI device's system-exclusive message (a USB or
// serial MIDI interface) to the sequencer in events of at most 256 bytes, and
// a MIDI 2.0 source's in events of one packet each: the first piece begins
// with F0, the last ends with F7, the pieces between hold data bytes only.
// Passed on one by one, a short last piece would reach JACK as a message of
// its own, without a status byte. So pieces are joined here, per sending
// port, before anything enters the ring: a message that fits max_midi_bytes
// is handed on whole, a longer one is dropped whole.
//
// The state is fixed in size: joining_ports senders may be in the middle of a
// message at once. Beyond that, the sender whose last piece came longest ago
// (a device unplugged in the middle of a message, say) is given up, and the
// rest of its message is dropped as a piece whose start was not seen.
#include "bridge.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned char sysex_start = 0xf0;
constexpr unsigned char sysex_end = 0xf7;
constexpr unsigned char first_status = 0x80;
constexpr std::size_t joining_ports = 32;

struct joining_port {
    bool in_use = false;
    snd_seq_addr_t source{};
    // Longer than max_midi_bytes so far: the rest is taken and dropped.
    bool too_long = false;
    std::size_t size = 0;
    std::array<unsigned char, max_midi_bytes> bytes{};
    // When its last piece came, counted in pieces taken.
    unsigned long long last_piece = 0;
};

std::array<joining_port, joining_ports> joining{};
std::size_t ports_in_use = 0;
unsigned long long pieces_taken = 0;

bool same(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
    return a.client == b.client && a.port == b.port;
}

joining_port* find(const snd_seq_addr_t& source) {
    if (ports_in_use == 0) return nullptr;
    for (joining_port& port : joining)
        if (port.in_use && same(port.source, source)) return &port;
    return nullptr;
}

void give_up(joining_port& port) {
    port.in_use = false;
    --ports_in_use;
}

// A free place for a message that begins, or the one whose sender has gone
// quiet the longest.
joining_port& take_place(const snd_seq_addr_t& source) {
    joining_port* place = nullptr;
    for (joining_port& port : joining) {
        if (!port.in_use) {
            place = &port;
            break;
        }
        if (place == nullptr || port.last_piece < place->last_piece) place = &port;
    }
    if (place->in_use) give_up(*place);
    place->in_use = true;
    ++ports_in_use;
    place->source = source;
    place->too_long = false;
    place->size = 0;
    return *place;
}

void append(joining_port& port, const unsigned char* bytes, std::size_t size) {
    port.last_piece = ++pieces_taken;
    if (port.too_long || size > port.bytes.size() - port.size) {
        port.too_long = true;
        return;
    }
    std::memcpy(port.bytes.data() + port.size, bytes, size);
    port.size += size;
}

// Data bytes only, from `from` on, but for an F7 that ends the piece.
bool data_only(const unsigned char* bytes, std::size_t from, std::size_t size) {
    std::size_t data_end = bytes[size - 1] == sysex_end ? size - 1 : size;
    return std::all_of(bytes + std::min(from, data_end), bytes + data_end,
                       [](unsigned char b) { return b < first_status; });
}

} // namespace

std::size_t take_sysex(const snd_seq_addr_t& source, const unsigned char* bytes, std::size_t size,
                       unsigned char* message) {
    if (size == 0) return 0;
    joining_port* port = find(source);
    bool starts = bytes[0] == sysex_start;
    bool ends = bytes[size - 1] == sysex_end;

    if (starts && ends) {
        // Whole as it came; a message this port had begun is broken off.
        if (port != nullptr) give_up(*port);
        if (size > max_midi_bytes) return 0;
        std::memcpy(message, bytes, size);
        return size;
    }
    if (starts) {
        // The first piece; a message this port had begun is broken off.
        if (port != nullptr) give_up(*port);
        if (!data_only(bytes, 1, size)) return 0;
        append(take_place(source), bytes, size);
        return 0;
    }
    // A later piece: of nothing we know (its start was not seen, or its
    // message was given up), or not a piece at all.
    if (port == nullptr) return 0;
    if (!data_only(bytes, 0, size)) {
        give_up(*port);
        return 0;
    }
    append(*port, bytes, size);
    if (!ends) return 0;
    give_up(*port);
    if (port->too_long) return 0;
    std::memcpy(message, port->bytes.data(), port->size);
    return port->size;
}

void end_sysex(const snd_seq_addr_t& source) {
    if (joining_port* port = find(source)) give_up(*port);
}

void forget_sysex() {
    for (joining_port& port : joining)
        port.in_use = false;
    ports_in_use = 0;
}
