// Tiny blocks whose digests wait to be checked side by side (md5_lanes.h),
// for both walks: a listing of many tiny blocks would otherwise spend most of
// its time in one MD5 block per digest.
#pragma once

#include "md5_lanes.h"
#include "walk_report.h"

// Payloads up to this size are digested with the header fields in one
// piece, several blocks side by side.
constexpr uint32_t k_tiny_payload = 256;

// The waiting blocks, each with the bytes its digest covers. Nothing of them
// is told before they are checked.
struct tiny_batch {
    int count = 0;
    block_info blocks[k_md5_lanes];
    size_t lengths[k_md5_lanes];
    uint8_t messages[k_md5_lanes][k_lane_buffer];
};

// Where the next block can be filled before it is queued, so that
// queue_tiny need not copy it: the slot after the waiting ones, which a
// flush leaves as it is.
inline block_info* tiny_slot(tiny_batch* t)
{
    return &t->blocks[t->count];
}

// Adds block b, with header h and its b.size payload bytes at payload, to the
// waiting blocks, which must have room for it (count < k_md5_lanes); b is
// copied unless it is tiny_slot(t).
void queue_tiny(tiny_batch* t, const block_info& b, const block_header& h, const uint8_t* payload);

// Checks the waiting digests and tells their blocks in file order, each as
// report_magic and report_block do, with its payload's bytes. Returns 0, or walk_stopped when a
// callback said so.
int flush_tiny(tiny_batch* t, const walk_events& ev);

// Tells the waiting blocks after a read failed, keeping errno: a read that
// fails still lets the blocks before it be told. Returns walk_read_failed,
// or walk_stopped when a callback said so.
int flush_after_failure(tiny_batch* t, const walk_events& ev);
