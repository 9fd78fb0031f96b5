// The sequencer side: decode incoming events and write them into the ring.
#include "bridge.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

// One length byte followed by room for the decoder's output, so that a whole
// record lies contiguous and goes into the ring in one piece.
constexpr std::size_t decode_buffer_size = 16;
std::array<unsigned char, 1 + decode_buffer_size> scratch{};

constexpr unsigned char first_real_time = 0xf8;

// The MIDI bytes of one event into the scratch area, behind its length byte:
// how many there are, or 0 and below for none to forward. System exclusive
// goes through the join of its pieces (sysex_join.cpp); any other message
// from a port ends a system-exclusive message that port had begun, but for
// real-time messages, which MIDI lets into the middle of one.
long midi_bytes(const snd_seq_event_t& event) {
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        if (!snd_seq_ev_is_variable(&event)) return 0;
        return static_cast<long>(take_sysex(event.source,
                                            static_cast<const unsigned char*>(event.data.ext.ptr),
                                            event.data.ext.len, scratch.data() + 1));
    }
    long size = snd_midi_event_decode(decoder, scratch.data() + 1, decode_buffer_size, &event);
    if (size >= 1 && scratch[1] < first_real_time) end_sysex(event.source);
    return size;
}

} // namespace

void read_sequencer_events(snd_seq_t* seq) {
    do {
        snd_seq_event_t* event = nullptr;
        int result = snd_seq_event_input(seq, &event);
        // The kernel's input queue for us overflowed: it refused what came
        // on top and has dropped everything it held. Say so; what arrives
        // from now on is read as usual. Pieces of a system-exclusive message
        // may be among what was lost: no message begun before is finished.
        if (result == -ENOSPC) {
            std::fputs("ALSA sequencer input overrun, MIDI events lost!\n", stderr);
            forget_sysex();
            return;
        }
        // Any other failure delivers no event either: go back to waiting.
        if (result < 0 || event == nullptr) return;

        long size = midi_bytes(*event);
        // Events with no MIDI form and long system-exclusive messages are
        // not forwarded.
        if (size >= 1 && size <= static_cast<long>(max_midi_bytes)) {
            scratch[0] = static_cast<unsigned char>(size);
            std::size_t record_size = static_cast<std::size_t>(size) + 1;
            if (ring_room() >= record_size)
                publish_record(scratch.data(), record_size);
            else
                std::fputs("ringbuffer overflow!\n", stderr);
        }
        snd_seq_free_event(event);
    } while (snd_seq_event_input_pending(seq, 0) > 0);
}
