// Holes in a payload: finding the input's, so that they need no read, and
// leaving runs of zeros as holes in the output, where it has no bytes yet.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// A chunk of zeros, never written to: what a hole reads as.
extern const uint8_t* const k_zero_chunk;

// Where the holes of an input are, as far as its file system tells, looked
// up as the pass goes.
struct hole_map {
    int fd = -1;
    uint64_t size = 0;   // the input's size when its pass began
    uint64_t start = 0;  // [start, end): the hole at or after the last
    uint64_t end = 0;    // position asked about
    bool known = false;  // false: every byte is to be read
};

// Starts the map of the input open on fd, a regular file of size bytes when
// size is given; any other input has no holes.
void open_hole_map(int fd, std::optional<uint64_t> size, hole_map* map);

// True when [from, from + len) lies wholly in a hole of the input, as it was
// when the pass began: those bytes are zeros and need no read. Positions are
// asked about in increasing order.
bool in_hole(hole_map* map, uint64_t from, size_t len);

// A hole of the input is taken in pieces of up to this many chunks.
constexpr size_t k_hole_chunks = 16;

// How many bytes to take next of an input at position from, going to the
// output at position at: up to where the output's next chunk begins, so
// that its blocks of zeros can be left as holes, or, where they lie in a
// hole of the input (*zeros is then true), up to k_hole_chunks chunks.
size_t next_piece(hole_map* map, uint64_t from, off_t at, bool* zeros);

// The output of a payload, written in increasing positions from its start.
struct sparse_out {
    int fd = -1;
    off_t had = 0;      // the output's size before the payload: bytes below it are always written
    off_t size = 0;     // its size now
    size_t block = 0;   // the file system's block, 0 when no hole is left
    bool grows = true;  // a hole at the end makes the file longer
};

// Starts the payload's writes on fd, whose size tells what it already holds.
void open_sparse_out(int fd, sparse_out* out);

// Starts writes on fd, a new file that several writers may fill at once,
// each at places that hold no bytes yet. A hole at the end is left to its
// owner, who makes the file as long as it is to be once they are all done.
void open_sparse_fresh(int fd, sparse_out* out);

// Writes len bytes of buf at position at, which is where the last write
// ended (or the payload's start), but for whole aligned blocks of zeros past
// the bytes the output held before the payload: those are left as holes, and
// the output's size is kept at the end of what was written or left (unless
// it does not grow). A null buf stands for len zeros. Returns 0, or -1 with
// errno.
int write_sparse(sparse_out* out, const uint8_t* buf, size_t len, off_t at);
