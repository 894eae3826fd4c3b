// Reading a container: walks its blocks from any bytes, trusting no length it
// reads, and works out each block's byte order, which the file does not record.
#pragma once

#include "format.h"
#include "io.h"

#include <cstdint>
#include <string>
#include <vector>

// The bytes to read: an open file of known size, or a buffer in memory.
struct byte_source {
    int fd = -1;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

enum byte_order { order_little, order_big, order_unknown };

struct block_info {
    uint64_t index = 0;     // from 1
    uint64_t position = 0;  // of its header in the file
    uint32_t size = 0;
    byte_order order = order_unknown;
    int32_t offset = 0;
    uint32_t offset_word = 0;  // the stored field, read least significant byte first
    std::string devname;       // up to its first zero byte, at most 32 bytes
    uint8_t digest[k_digest_len] = {};
    bool digest_ok = false;
};

struct container_report {
    bool header_read = false;  // 36 bytes were there
    std::string signature;
    uint32_t magic = 0;
    std::vector<block_info> blocks;   // the blocks whose bytes are all there
    std::vector<std::string> problems;
};

// How a block's header at some position fits the bytes around it. Both the
// packer, which cuts a torn tail before it appends, and the reader judge
// blocks through this one function.
enum block_kind {
    block_whole,         // exactly one reading of size ends it where it should
    block_ambiguous,     // both readings do; only the digest can tell them apart
    block_short_header,  // fewer than 60 bytes are left: a torn header
    block_unfinished,    // its slot was reserved but its header never written
    block_past_end,      // a good magic, but its size runs past the end of the file: torn
    block_unsure,        // a good magic; one reading lies inside the file but is followed
                         // by no header, the other runs past the end: the digest of
                         // the first decides between a whole block and a torn one
    block_bad,           // none of these: not a block that can be followed
};

struct block_fit {
    block_kind kind = block_bad;
    byte_order order = order_unknown;  // for block_whole and block_unsure: the reading inside the file
    uint32_t le = 0, be = 0;           // size read in either byte order
    bool magic_ok = false;
};

// True when the n bytes at p (at most 4) start a block header, finished or
// not: a header cut short counts by the bytes that are there.
bool starts_block(const uint8_t* p, size_t n = 4);

// Judges the header h found at pos of a file of size bytes (pos + 60 <= size
// unless kind is to be block_short_header). header_after_le / _be tell
// whether a block header starts where the little- / big-endian reading of
// size ends (false when that lies past the end).
block_fit judge_block(const block_header& h, uint64_t pos, uint64_t size, bool header_after_le,
                      bool header_after_be);

// Reads the block headers of the container open on fd (size bytes), not the
// payloads. When the last block is torn or unfinished, *cut is where the last
// whole block ends, and the bytes from there are the tail to remove; otherwise
// *cut is size. Anything that is not clearly such a tail (a damaged block, two
// readings that both fit) leaves *cut at size. A payload is read only where
// judge_block is unsure. Returns 0, or -1 with errno.
int find_torn_tail(int fd, uint64_t size, uint64_t* cut);

// Walks the container in src, filling report; stops after block stop_after.
// Digests are checked only when verify is set (and where two byte orders fit
// equally well). Returns 0, or -1 with errno when src could not be read.
int walk_container(const byte_source& src, container_report& report, bool verify,
                   uint64_t stop_after = UINT64_MAX);

// Reads n bytes at pos; returns 0, or -1 with errno (EIO for a short read).
int read_at(const byte_source& src, uint64_t pos, uint8_t* buf, size_t n);
