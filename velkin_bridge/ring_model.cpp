// A model of the event ring as velkin_bridge uses it, checked with Relacy
// under the C++ memory model, which lets one thread see another's stores out
// of order as ARM does. The JACK library's ring is modelled as jackd2 1.9.21
// and PipeWire's library have it (tests/model/ring_model.h). Above it
// runs ring.cpp's protocol, step for step, with each of its four fences
// switchable, and the two threads that use it: the main thread publishing
// whole records, and the process callback taking them out, checking each.
//
//   velkin_ring_model                    the protocol as built: must hold
//   velkin_ring_model --without FENCE    one fence left out: must fail
//
// FENCE is writer_acquire, writer_release, reader_acquire or reader_release.
#include <algorithm>
#include <array>

#include <relacy/relacy.hpp>

#include "ring_model.h"

namespace {

constexpr int records = 9;

using ring_t = library_ring<16>;
ring_t* event_ring = nullptr;

// ring.cpp
unsigned ring_room() {
    unsigned room = event_ring->write_space();
    fence(writer_acquire, rl::mo_acquire);
    return room;
}
void publish_record(const unsigned char* record, unsigned size) {
    event_ring->copy_in(record, size);
    fence(writer_release, rl::mo_release);
    event_ring->write_advance(size);
}
unsigned ring_readable() {
    unsigned readable = event_ring->read_space();
    fence(reader_acquire, rl::mo_acquire);
    return readable;
}
void drop_from_ring(unsigned count) {
    fence(reader_release, rl::mo_release);
    event_ring->read_advance(count);
}
unsigned take_from_ring(unsigned char* destination, unsigned count) {
    unsigned taken = event_ring->peek(destination, count);
    drop_from_ring(taken);
    return taken;
}

// Record k: a length byte of 1 to 3, then that many copies of k.
unsigned record_length(int k) {
    return 1 + k % 3;
}

struct ring_test : rl::test_suite<ring_test, 2> {
    // Small, so that records wrap around its end and reuse each other's room.
    ring_t ring;
    int next_expected = 0; // the reader's own

    void before() {
        ring.reset();
        event_ring = &ring;
        next_expected = 0;
    }

    void thread(unsigned index) {
        if (index == 0)
            main_thread();
        else
            for (int cycle = 0; cycle < 6; ++cycle)
                process_cycle();
    }

    // intake.cpp: a record that finds no room is dropped.
    void main_thread() {
        for (int k = 0; k < records; ++k) {
            std::array<unsigned char, 4> record{};
            unsigned size = record_length(k);
            record[0] = static_cast<unsigned char>(size);
            for (unsigned i = 1; i <= size; ++i)
                record[i] = static_cast<unsigned char>(k);
            if (ring_room() >= size + 1) publish_record(record.data(), size + 1);
        }
    }

    // process_cycle.cpp, with the port buffer left out: every record taken
    // must be one written, whole, and later than the one before.
    void process_cycle() {
        std::array<unsigned char, 16> record{};
        for (unsigned readable; (readable = ring_readable()) != 0;) {
            if (event_ring->peek(record.data(), 1) == 0) continue;
            unsigned size = record[0];
            RL_ASSERT(size >= 1 && size <= 3);
            RL_ASSERT(take_from_ring(record.data(), std::min(size + 1, readable)) == size + 1);
            int k = record[1];
            RL_ASSERT(k >= next_expected && k < records && record_length(k) == size);
            for (unsigned i = 1; i <= size; ++i)
                RL_ASSERT(record[i] == k);
            next_expected = k + 1;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    return run_model<ring_test>(argc, argv);
}
