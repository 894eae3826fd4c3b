// The one loop that copies a range of an input a chunk at a time: each chunk
// is read into a buffer the caller gives (a hash ring's slot, say), a chunk
// in a hole of the input is handed on as zeros without being read, and the
// caller's code takes each chunk to hash and write it. -x, -u, the manifest
// build and the walk's digest checks all copy through it.
#pragma once

#include "io.h"
#include "sparse.h"
#include "walk.h"

#include <cstddef>
#include <cstdint>

// A range of an input, and how it is cut into chunks.
struct chunk_range {
    const byte_source* src = nullptr;
    uint64_t from = 0;  // where the range starts in src
    uint64_t len = 0;
    hole_map* holes = nullptr;  // when given, chunks in a hole of src are zeros, not read
    // Chunks end where phase plus the bytes of the range before them is a
    // multiple of k_chunk_size: an output's chunks, so that its blocks of
    // zeros can be left as holes.
    uint64_t phase = 0;
    size_t hole_chunks = 1;  // up to this many chunks of a hole are one piece
    bool ended = false;      // set when src ended before the range did
};

// A piece of the range, as the caller's code takes it.
struct chunk {
    // The n bytes read, or, for zeros, k_zero_chunk, whose first
    // min(n, k_chunk_size) bytes are all there is of it.
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    uint64_t done = 0;  // bytes of the range before it
    bool zeros = false;
};

// The length of the piece of r that follows done bytes of it, and whether
// it lies in a hole.
size_t next_chunk(chunk_range* r, uint64_t done, bool* zeros);

// Reads the n bytes that follow done bytes of r into buf. Returns 0, or -1
// with errno: EIO, with r->ended set, when src ends first.
int read_chunk(chunk_range* r, uint64_t done, uint8_t* buf, size_t n);

// Walks r a chunk at a time: buffer() gives the k_chunk_size bytes the next
// chunk is read into, also for one of zeros, which is not read (a hash
// ring's slot must be taken for each chunk); take(const chunk&) hashes and
// writes it, and returns 0 to go on. Returns 0, -1 with errno when a read
// fails, or what take returned when it stopped.
template <typename Buffer, typename Take>
int copy_chunks(chunk_range* r, Buffer buffer, Take take)
{
    for (uint64_t done = 0; done < r->len;) {
        chunk c;
        c.done = done;
        c.n = next_chunk(r, done, &c.zeros);
        uint8_t* buf = buffer();
        if (!c.zeros && read_chunk(r, done, buf, c.n) != 0)
            return -1;
        c.bytes = c.zeros ? k_zero_chunk : buf;
        if (int s = take(c))
            return s;
        done += c.n;
    }
    return 0;
}
