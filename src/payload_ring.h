// The chunks of a payload between the thread that reads and writes them and
// a thread of its own that hashes them, so that the two overlap: the ring of
// the packer's one pass, and of -x.
#pragma once

#include "md5_core.h"

#include <cstddef>
#include <cstdint>

struct payload_ring;

// The ring and its hashing thread, which blocks every signal from its first
// instruction on: signals stay with the thread that reads and writes. Throws
// std::bad_alloc or std::system_error when they cannot be had.
payload_ring* start_ring();

// From here on, the chunks handed on are fed to md5. Set before the first.
void ring_hash_into(payload_ring* r, md5_core* md5);

// The buffer, k_chunk_size bytes, for chunk i (counted from 0, one after
// the other), once the hasher is done with what it held.
uint8_t* ring_slot(payload_ring* r, uint64_t i);

// Hands chunk i, of len bytes in its slot, on to the hasher; with zeros,
// the slot was not filled and the chunk is len zeros.
void ring_hand_on(payload_ring* r, uint64_t i, size_t len, bool zeros);

// Waits until every chunk handed on is hashed, and ends the thread. Safe to
// call at any time, also twice.
void stop_ring(payload_ring* r);

// Stops the ring and lets it go.
void free_ring(payload_ring* r);

// Feeds len zeros to md5.
void hash_zeros(md5_core* md5, size_t len);
