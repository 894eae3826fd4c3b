// Reading a container: walks its blocks from any bytes, trusting no length it
// reads, and works out each block's byte order, which the file does not record.
// Blocks are handed to the caller one at a time as the walk passes them, so
// memory does not grow with the container. Payloads handed over, and a
// stream's reads, keep the progress line (progress.h) going when one was
// started.
#pragma once

#include "format.h"
#include "io.h"
#include "md5_core.h"
#include "walk_report.h"

#include <md5.h>

#include <atomic>
#include <cstdint>
#include <vector>

// The bytes to read: an open file of known size, or a buffer in memory.
struct byte_source {
    int fd = -1;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t base = 0;  // data holds the bytes from this position on, to size
};

// How a block's header at some position fits the bytes around it. Both the
// packer, which cuts a torn tail before it appends, and the reader judge
// blocks through this one function.
enum block_kind {
    block_whole,         // exactly one reading of size ends it where it should
    block_ambiguous,     // both readings do; only the digest can tell them apart
    block_short_header,  // fewer than 60 bytes are left, and they start like a header: torn
    block_unfinished,    // its slot was reserved but its header never written
    block_past_end,      // a good magic, but its size runs past the end of the file: torn
    block_bad,           // none of these: not a block that can be followed
};

struct block_fit {
    block_kind kind = block_bad;
    byte_order order = order_unknown;  // for block_whole: the reading that fits
    uint32_t le = 0, be = 0;           // size read in either byte order
    bool magic_ok = false;
};

// True when the n bytes at p (at most 4 are looked at) start a block header,
// finished or not: a header cut short counts by the bytes that are there.
bool starts_block(const uint8_t* p, size_t n = 4);

// Judges the header h found at pos of a file of size bytes (pos + 60 <= size
// unless kind is to be block_short_header). header_after_le / _be tell
// whether a block header starts where the little- / big-endian reading of
// size ends (false when that lies past the end).
block_fit judge_block(const block_header& h, uint64_t pos, uint64_t size, bool header_after_le, bool header_after_be);

// Which digests a walk checks as it goes.
enum verify_mode {
    verify_none,   // none but those that decide between two byte orders
    verify_small,  // payloads of at most k_chunk_size bytes; the caller checks the rest
    verify_all,
    // none but those of tiny payloads (tiny_batch.h), checked side by side
    // and told with their bytes (block_info::payload), for a caller that
    // copies the rest itself
    verify_tiny,
};

struct walk_options {
    verify_mode verify = verify_all;
    uint64_t payloads_of = 0;  // hand over the payload of this block; UINT64_MAX: of all; 0: none
    uint64_t stop_after = UINT64_MAX;
    // A stream's walk hashes the long payloads it follows, and hands them
    // over, on two threads beside the one that reads (hash_ring.h): on_payload
    // is then called on a thread of its own, never at the same time as
    // another event, and a refusal stops the walk at the end of the size
    // reading being followed. Where the threads cannot be had, all stays on
    // the walk's thread.
    bool payloads_beside = false;
};

// True when the walk hands over the payload of the index-th block.
inline bool wants_payload(const walk_options& opts, uint64_t index)
{
    return opts.payloads_of == UINT64_MAX || opts.payloads_of == index;
}

// Walks the container in src (a regular file or memory), with random access.
int walk_container(const byte_source& src, const walk_options& opts, const walk_events& ev);

// Walks the container read from fd in one pass from start to end (a pipe or
// FIFO), in bounded memory. A block's byte order is decided without going
// back: see the comment in stream_walk.cpp.
int walk_stream(int fd, const walk_options& opts, const walk_events& ev);

// A block that a walk could not follow (judged f, past the end or bad), the
// index-th, with header h at pos; padding when the bytes from pos to the end
// are all value (0x00 or 0xff).
struct damage_at {
    uint64_t index = 0;
    uint64_t pos = 0;
    block_header h = {};
    block_fit f;
    bool padding = false;
    uint8_t value = 0;
};

// What stands at d.pos, in a source of size bytes, in words: "N bytes of
// 0x00", "magic 0x... where a block header should be", ...
std::string damage_words(const damage_at& d, uint64_t size);

// Goes on past the damage d as walk_container does: padding is told as such;
// otherwise the next block whose digest verifies is searched for from
// search_from on, and the walk goes on there, that block taking number
// d.index. For the walk over a stream: src holds the stream's bytes from
// search_from to its end at their positions (src.size is the stream's).
int walk_past_damage(const byte_source& src, const walk_options& opts, const walk_events& ev, const damage_at& d,
                     uint64_t search_from);

// Reads n bytes at pos; returns 0, or -1 with errno (EIO for a short read).
int read_at(const byte_source& src, uint64_t pos, uint8_t* buf, size_t n);

// Starts the digest of a block with header h: its offset and devname fields;
// the payload follows through MD5Update. digest_matches finishes a copy.
void digest_begin(MD5_CTX* ctx, const block_header& h);
bool digest_matches(const MD5_CTX& ctx, const block_header& h);
// The same start for the faster core (md5_core.h), of a payload of size bytes.
void digest_core_begin(md5_core* c, const block_header& h, uint64_t size);

// Checks the digest of block b from src, reading its payload in chunks
// through buf, and adds each chunk's bytes to *hashed when given (it may run
// on several threads at once). Returns 0 with b->digest_ok set, or -1 with
// errno.
int check_block_digest(const byte_source& src, block_info* b, std::vector<uint8_t>& buf,
                       std::atomic<uint64_t>* hashed = nullptr);

// Fills the fields of b that come from the header and the chosen order.
void fill_block(block_info* b, const block_header& h, byte_order order);
