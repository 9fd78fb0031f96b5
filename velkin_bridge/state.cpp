/*
 * Defines the shared state bridge.h declares; everything starts null or zero, and `running` stays
 * 0 until main sets it before activating JACK.
 */
#include "bridge.h"

snd_seq_t* seq = nullptr;
snd_midi_event_t* decoder = nullptr;
jack_ringbuffer_t* event_ring = nullptr;
jack_client_t* jack_client = nullptr;
jack_port_t* output_port = nullptr;
std::atomic<int> running{0};
std::atomic<std::int32_t> overflow_count{0};
std::atomic<std::int32_t> missed_count{0};
// Stays false unless main finds "PipeWire" in the JACK version string.
bool period_end_is_exact = false;
