// What the Relacy models of the bridges' rings share: the JACK library's
// lock-free ring, the four fences of the bridges' protocol, each of which a
// run can leave out, and the run itself. Include after <relacy/relacy.hpp>.
#pragma once

#include <array>
#include <iostream>
#include <string>

// The ring as jackd2 1.9.21 (common/ringbuffer.c) and PipeWire's library
// (pipewire-jack/src/ringbuffer.c) have it: each index is loaded and stored
// plainly, modelled as relaxed atomics, and the bytes are plain memory,
// checked for data races.
template <unsigned ring_size> struct library_ring {
    static_assert((ring_size & (ring_size - 1)) == 0, "the library rounds sizes to a power of 2");
    static constexpr unsigned size_mask = ring_size - 1;

    rl::atomic<unsigned> write_ptr;
    rl::atomic<unsigned> read_ptr;
    std::array<rl::var<unsigned char>, ring_size> buf;

    // jack_ringbuffer_reset
    void reset() {
        write_ptr.store(0, rl::mo_relaxed, $);
        read_ptr.store(0, rl::mo_relaxed, $);
    }
    // jack_ringbuffer_write_space
    unsigned write_space() {
        unsigned w = write_ptr.load(rl::mo_relaxed, $);
        unsigned r = read_ptr.load(rl::mo_relaxed, $);
        if (w > r) return ((r - w + ring_size) & size_mask) - 1;
        if (w < r) return (r - w) - 1;
        return ring_size - 1;
    }
    // jack_ringbuffer_read_space
    unsigned read_space() {
        unsigned w = write_ptr.load(rl::mo_relaxed, $);
        unsigned r = read_ptr.load(rl::mo_relaxed, $);
        return (w - r + ring_size) & size_mask;
    }
    // jack_ringbuffer_get_write_vector, and a copy into its two parts
    void copy_in(const unsigned char* bytes, unsigned count) {
        unsigned w = write_ptr.load(rl::mo_relaxed, $);
        for (unsigned i = 0; i < count; ++i)
            buf[(w + i) & size_mask]($) = bytes[i];
    }
    // jack_ringbuffer_write_advance
    void write_advance(unsigned count) {
        unsigned w = write_ptr.load(rl::mo_relaxed, $);
        write_ptr.store((w + count) & size_mask, rl::mo_relaxed, $);
    }
    // jack_ringbuffer_peek
    unsigned peek(unsigned char* destination, unsigned count) {
        unsigned readable = read_space();
        if (count > readable) count = readable;
        unsigned r = read_ptr.load(rl::mo_relaxed, $);
        for (unsigned i = 0; i < count; ++i)
            destination[i] = buf[(r + i) & size_mask]($);
        return count;
    }
    // jack_ringbuffer_read_advance
    void read_advance(unsigned count) {
        unsigned r = read_ptr.load(rl::mo_relaxed, $);
        read_ptr.store((r + count) & size_mask, rl::mo_relaxed, $);
    }
};

// A side acquires after it reads the other side's index, and releases before
// it advances its own.
enum fence_name { writer_acquire, writer_release, reader_acquire, reader_release, fence_count };
inline constexpr std::array<const char*, fence_count> fence_names = {
    "writer_acquire", "writer_release", "reader_acquire", "reader_release"};
inline std::array<bool, fence_count> fence_on = {true, true, true, true};

inline void fence(fence_name name, rl::memory_order order) {
    if (fence_on[name]) rl::atomic_thread_fence(order, $);
}

// The command line of a model:
//   MODEL                    the protocol as built: must hold
//   MODEL --without FENCE    one fence left out: must fail
// Exit status 0 when the result is the expected one.
template <class model_test> int run_model(int argc, char** argv) {
    bool expect_failure = false;
    if (argc == 3 && std::string(argv[1]) == "--without") {
        for (int f = 0; f < fence_count; ++f)
            if (argv[2] == std::string(fence_names[f])) fence_on[f] = false, expect_failure = true;
        if (!expect_failure) {
            std::cerr << "no fence named " << argv[2] << "\n";
            return 2;
        }
    } else if (argc != 1) {
        std::cerr << "usage: " << argv[0] << " [--without FENCE]\n";
        return 2;
    }
    rl::test_params params;
    params.iteration_count = 200000;
    params.search_type = rl::sched_random;
    // What Relacy prints of an expected failure (the steps that led to it)
    // is kept out of the way. (A stream without a buffer: Relacy checks every
    // allocation made while it runs.)
    std::ostream quiet(nullptr);
    params.progress_stream = &quiet;
    if (expect_failure) params.output_stream = &quiet;
    bool held = rl::simulate<model_test>(params);
    if (expect_failure)
        std::cout << "without " << argv[2] << ": "
                  << (held ? "no failure found" : rl::test_result_str(params.test_result))
                  << " at iteration " << params.stop_iteration << "\n";
    else
        std::cout << "the protocol held in " << params.iteration_count << " iterations\n";
    return held != expect_failure ? 0 : 1;
}
