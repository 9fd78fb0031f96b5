// A model of the event ring as dornel_bridge uses it, checked with Relacy
// under the C++ memory model, which lets one thread see another's stores out
// of order as ARM does. The JACK library's ring is modelled as jackd2 1.9.21
// and PipeWire's library have it (tests/model/ring_model.h). Above it runs
// ring.cpp's protocol, step for step, with each of its four fences
// switchable, and the two threads that use it: the process callback writing
// each record as a header and then its data, and the main loop taking them
// out, waiting for data that is not there yet, checking each record.
//
//   dornel_ring_model                    the protocol as built: must hold
//   dornel_ring_model --without FENCE    one fence left out: must fail
//
// FENCE is writer_acquire, writer_release, reader_acquire or reader_release.
#include <array>
#include <cstdint>
#include <cstring>

#include <relacy/relacy.hpp>

#include "ring_model.h"

namespace {

constexpr unsigned header_size = sizeof(std::uint64_t);
constexpr int events = 6;

using ring_t = library_ring<32>;

// ring.cpp
unsigned ring_room(ring_t* ring) {
    unsigned room = ring->write_space();
    fence(writer_acquire, rl::mo_acquire);
    return room;
}
void write_to_ring(ring_t* ring, const void* bytes, unsigned size) {
    ring->copy_in(static_cast<const unsigned char*>(bytes), size);
    fence(writer_release, rl::mo_release);
    ring->write_advance(size);
}
unsigned ring_readable(ring_t* ring) {
    unsigned readable = ring->read_space();
    fence(reader_acquire, rl::mo_acquire);
    return readable;
}
void drop_from_ring(ring_t* ring, unsigned count) {
    fence(reader_release, rl::mo_release);
    ring->read_advance(count);
}
unsigned take_from_ring(ring_t* ring, void* destination, unsigned count) {
    unsigned taken = ring->peek(static_cast<unsigned char*>(destination), count);
    drop_from_ring(ring, taken);
    return taken;
}

// Event k: 0 to 3 bytes, each k.
unsigned event_size(int k) {
    return k % 4;
}

struct ring_test : rl::test_suite<ring_test, 2> {
    // Small, so that records wrap around its end and reuse each other's room.
    ring_t ring;
    int next_expected = 0; // the reader's own

    void before() {
        ring.reset();
        next_expected = 0;
    }

    void thread(unsigned index) {
        if (index == 0)
            for (int period = 0; period < events / 2; ++period)
                process_cycle(period);
        else
            for (int pass = 0; pass < 8; ++pass)
                main_loop_pass();
    }

    // process_cycle.cpp, two events a period: a record that finds no room
    // for header and data is dropped.
    void process_cycle(int period) {
        for (int k = period * 2; k < period * 2 + 2; ++k) {
            std::array<unsigned char, 3> data;
            data.fill(static_cast<unsigned char>(k));
            std::uint64_t size = event_size(k);
            if (ring_room(&ring) < size + header_size) continue;
            write_to_ring(&ring, &size, header_size);
            write_to_ring(&ring, data.data(), static_cast<unsigned>(size));
        }
    }

    // main.cpp's drain and forward.cpp's forward_record, with the encoder
    // left out: every record taken must be one written, whole, and later
    // than the one before.
    void main_loop_pass() {
        while (ring_readable(&ring) >= header_size)
            forward_record();
    }
    void forward_record() {
        std::uint64_t size = 0;
        take_from_ring(&ring, &size, header_size);
        RL_ASSERT(size <= 3);
        while (ring_readable(&ring) < size)
            rl::yield(1, $);
        std::array<unsigned char, 3> message{};
        take_from_ring(&ring, message.data(), static_cast<unsigned>(size));
        // A record of 0 bytes says only that it came; the others say which.
        if (size == 0) return;
        int k = message[0];
        RL_ASSERT(k >= next_expected && k < events && event_size(k) == size);
        for (unsigned i = 0; i < size; ++i)
            RL_ASSERT(message[i] == k);
        next_expected = k + 1;
    }
};

} // namespace

int main(int argc, char** argv) {
    return run_model<ring_test>(argc, argv);
}
