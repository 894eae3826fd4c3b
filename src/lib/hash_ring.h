// A ring of chunks between the thread that reads and writes a payload (the
// caller's) and a thread of its own that hashes it, so that the hashing, the
// slower of the two, overlaps the reads and writes. The packer's pass and
// torquell-dump -x both go through it. A ring may also have a second thread,
// which hands the same chunks, in order, to a function of the caller's (the
// walk over a stream hands payloads to -m's SHA-256 so): the two work beside
// each other, and a slot is free again once both are done with it.
#pragma once

#include "md5_core.h"

#include <cstddef>
#include <cstdint>
#include <functional>

struct hash_ring;

// Takes the next n bytes of a payload; nonzero refuses them, and the rest.
using ring_feed_fn = std::function<int(const uint8_t*, size_t)>;

// Makes a ring and starts its hashing thread, and with feeding its feeding
// thread, with every signal blocked on them: signals stay with the caller's
// thread, which writes. Returns 0, or -1 with errno (ENOMEM, or why a thread
// could not start); *ring is then null and nothing is left.
int start_hash_ring(hash_ring** ring, bool feeding = false);

// The digest the chunks handed on from now are added to; set before the first.
void ring_hash_into(hash_ring* r, md5_core* md5);

// What the feeding thread hands the chunks on from now to (none: nothing),
// until it refuses; set while the ring is drained (ring_drain).
void ring_feed_into(hash_ring* r, const ring_feed_fn* feed);

// The slot the next chunk goes into, k_chunk_size bytes, once the threads
// are done with what it held before.
uint8_t* ring_slot(hash_ring* r);

// Hands the chunk in the slot ring_slot gave on to the threads: its first
// len bytes, or, with zeros, len zeros (len may then pass k_chunk_size, and
// the slot is not read). The caller may still read the slot until its next
// ring_slot.
void ring_hand_on(hash_ring* r, size_t len, bool zeros);

// Waits until every chunk handed on is hashed, and fed. Returns 0, or -1
// when the feed refused one since ring_feed_into.
int ring_drain(hash_ring* r);

// Waits until every chunk handed on is hashed and fed, and ends the threads.
// Safe to call at any time, also twice.
void stop_hash_ring(hash_ring* r);

// Stops the ring and lets go of it; nullptr is fine.
void free_hash_ring(hash_ring* r);

// Adds len zeros to md5.
void hash_zeros(md5_core* md5, uint64_t len);
