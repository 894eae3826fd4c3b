// What a walk over a container tells its caller: the blocks it passes, in
// file order, and the problems it meets; and the one place where the words of
// every problem are written, for both walks and for the callers that tell a
// block's problem themselves.
#pragma once

#include "format.h"

#include <cstdint>
#include <functional>
#include <string>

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
    bool magic_ok = false;
    bool digest_checked = false;  // digest_ok is known
    bool digest_ok = false;
    block_header header = {};  // as stored
    // A tiny block checked side by side (verify_tiny): its payload's bytes,
    // for as long as on_block runs; else null.
    const uint8_t* payload = nullptr;
};

// problem_damage: bytes that are not a block where one must stand, with
// whole blocks after them. problem_padding is no damage: a run of one byte
// value that ends the container.
enum problem_kind {
    problem_torn,
    problem_digest,
    problem_magic,
    problem_trailing,
    problem_header,
    problem_damage,
    problem_padding,
};

struct walk_problem {
    problem_kind kind = problem_header;
    uint64_t block = 0;  // the block it concerns, from 1; 0 for none
    uint64_t position = 0;
    std::string message;
};

// What a walk reports, in file order. A callback returns 0 to go on; any
// other value stops the walk, which then returns walk_stopped.
struct walk_events {
    // The image header: 36 bytes with the right magic.
    std::function<int(const image_header&)> on_image;
    // A block whose payload is handed over follows with on_payload calls and
    // ends with on_block (it was whole) or on_dropped (it was not).
    std::function<int(const block_info&)> on_payload_start;
    std::function<int(const uint8_t*, size_t)> on_payload;
    std::function<int(const block_info&)> on_dropped;
    // A block whose bytes are all there; its problems come first.
    std::function<int(const block_info&)> on_block;
    std::function<int(const walk_problem&)> on_problem;
};

constexpr int walk_read_failed = -1;  // errno tells why
constexpr int walk_stopped = -2;      // a callback said so

// Each of these tells one problem through ev.on_problem, when there is one,
// and returns 0, or walk_stopped when the callback said so.
// A file or stream of size bytes, too few for an image header.
int report_too_short(const walk_events& ev, uint64_t size);
// An image header whose magic is not the container's.
int report_image_magic(const walk_events& ev, uint32_t magic);
// The block at pos, with only left of its header's 60 bytes.
int report_short_header(const walk_events& ev, uint64_t index, uint64_t pos, uint64_t left);
// The block at pos whose slot was reserved but whose header never written.
int report_unfinished(const walk_events& ev, uint64_t index, uint64_t pos);
// The block at pos whose size, promised, runs past the room that is left.
int report_past_end(const walk_events& ev, uint64_t index, uint64_t pos, uint64_t promised, uint64_t room);
// The count bytes at pos that are not a block.
int report_trailing(const walk_events& ev, uint64_t pos, uint64_t count);
// The count bytes at pos, all of value 0x00 or 0xff, that end the container.
int report_padding(const walk_events& ev, uint64_t pos, uint64_t count, uint8_t value);
// The bytes at pos that are not a block, what, before the whole block at next.
int report_damage(const walk_events& ev, uint64_t pos, uint64_t next, const std::string& what);
// The search for whole blocks past the damage at pos stopped: it had read as
// much as its budget allows.
int report_search_spent(const walk_events& ev, uint64_t pos);
// The search past the damage at pos in a stream could not be made: the bytes
// after it could not be kept, for err.
int report_search_lost(const walk_events& ev, uint64_t pos, int err);

// False for what is told but is no damage (padding): a listing, a check of
// a manifest or an unpack that meets only such problems still succeeds.
inline bool is_damage(const walk_problem& p)
{
    return p.kind != problem_padding;
}

// Tells a whole block b: report_magic its bad magic, if it has one, before
// anything else of it; then, once its digest is known, report_block a
// mismatch and the block itself. Each returns 0, or walk_stopped when a
// callback said so.
int report_magic(const walk_events& ev, const block_info& b);
int report_block(const walk_events& ev, const block_info& b);

// "block N at position P", the start of every message about one block.
std::string problem_at(uint64_t index, uint64_t position);
// The message of a block whose digest does not match.
std::string digest_mismatch(uint64_t index, uint64_t position);
// v as 0x and eight hexadecimal digits.
std::string hex32(uint32_t v);
