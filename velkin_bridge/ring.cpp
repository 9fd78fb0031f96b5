// Both ends of the event ring, with the order of its bytes and indices made
// explicit. The JACK library's ring does not order them on a CPU that may
// make one thread's stores visible to another out of order (ARM): jackd2
// before 1.9.22 and PipeWire's library load and store the indices plainly.
// So each side reads the other side's index, then fences (acquire) before it
// touches the bytes that index covers; and it is done with its bytes, then
// fences (release) before it advances its own index. On x86 both fences
// compile to nothing. ring_model.cpp checks this protocol, step for step.
#include "bridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

std::size_t ring_room() {
    std::size_t room = jack_ringbuffer_write_space(event_ring);
    // The reader is done with the bytes this room covers.
    std::atomic_thread_fence(std::memory_order_acquire);
    return room;
}

void publish_record(const unsigned char* record, std::size_t size) {
    std::array<jack_ringbuffer_data_t, 2> parts;
    jack_ringbuffer_get_write_vector(event_ring, parts.data());
    std::size_t first = std::min(size, parts[0].len);
    std::memcpy(parts[0].buf, record, first);
    if (first < size) std::memcpy(parts[1].buf, record + first, size - first);
    // The bytes are in place before the reader can see them.
    std::atomic_thread_fence(std::memory_order_release);
    jack_ringbuffer_write_advance(event_ring, size);
}

std::size_t ring_readable() {
    std::size_t readable = jack_ringbuffer_read_space(event_ring);
    // The writer's bytes up to this count are in place.
    std::atomic_thread_fence(std::memory_order_acquire);
    return readable;
}

std::size_t take_from_ring(char* destination, std::size_t count) {
    std::size_t taken = jack_ringbuffer_peek(event_ring, destination, count);
    drop_from_ring(taken);
    return taken;
}

void drop_from_ring(std::size_t count) {
    // Done with the bytes before the writer may reuse their room.
    std::atomic_thread_fence(std::memory_order_release);
    jack_ringbuffer_read_advance(event_ring, count);
}
