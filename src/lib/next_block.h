// Going on past damage in a container: the next block header whose digest
// verifies, searched for within a budget, and the padding that may end a
// container instead of a block.
#pragma once

#include "walk.h"
#include "walk_window.h"

#include <cstdint>
#include <vector>

// What the searches of one walk may still read: the bytes they scan and the
// payloads whose digests they check, together. A walk starts with its
// source's size, so that it reads about twice the source in all, however
// the payloads are crafted.
struct search_budget {
    uint64_t left = 0;
    bool spent = false;  // a search stopped because of it
};

// What a search found: a block header at position whose digest verifies
// when its size is read in order.
struct next_block {
    bool found = false;
    uint64_t position = 0;
    byte_order order = order_unknown;
};

// Searches the bytes of w's source from position from on for a block header
// (its magic, and a whole header's room after it) whose digest verifies
// under a reading of its size that stays inside the source, the smaller
// reading first; payloads are read through buf. Stops at the first, or
// where the budget runs out (budget->spent). Returns 0, or -1 with errno.
int find_next_block(window* w, uint64_t from, search_budget* budget, std::vector<uint8_t>& buf, next_block* out);

// True (in *padding) when the bytes of src from pos to its end are all one
// value, 0x00 or 0xff, which *value then tells: what a container padded to
// a sector or an erase block, or read back from a partition, ends with.
// Reads until the first byte that differs. Returns 0, or -1 with errno.
int tail_is_padding(const byte_source& src, uint64_t pos, bool* padding, uint8_t* value);

// The offset of the first block magic that starts within the n bytes at p
// (all four of its bytes there), or n.
size_t find_magic(const uint8_t* p, size_t n);

// True when the n bytes at p are all value.
bool all_bytes(const uint8_t* p, size_t n, uint8_t value);
