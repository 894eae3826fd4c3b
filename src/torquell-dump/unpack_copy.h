// -u's copies of the payloads out of a container file: each block's payload
// is read, hashed and written to its file on one of up to min(cores, 8)
// threads, and the copies come back in file order, with the notes that go
// between them.
#pragma once

#include "walk.h"

#include "sha256.h"
#include "work_pool.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One block's copy, or a note to be said in its place in file order.
struct payload_copy {
    bool is_note = false;
    std::string note;
    block_info block;
    int out = -1;  // the payload's file, open for writing; the copy closes it
    // Known once done:
    bool done = false;
    bool dropped = false;       // never begun: the queue was stopped first
    int read_err = 0;           // the container could not be read
    int write_err = 0;          // the payload's file could not be written or closed
    bool owes_sigxfsz = false;  // a write of a copier passed the file size limit
    bool digest_ok = false;
    uint8_t sha256[k_sha256_len] = {};  // of the payload
};

struct copy_queue {
    const byte_source* src = nullptr;
    std::deque<payload_copy> items;  // in file order, from the oldest not yet taken back
    unsigned wanted = 0;             // copier threads to start, once a payload is large enough
    bool started = false;
    work_pool copiers;
    std::vector<std::vector<uint8_t>> buffers;  // a chunk for each copier, and one for the copies made here
    std::atomic<uint64_t> copied{0};            // payload bytes written, for the progress line
    uint64_t base = 0;                          // drawn with them while copy_head waits
};

// Items the queue holds at most: each copy not yet begun holds its file open.
size_t copy_queue_limit(const copy_queue& q);

// Starts an empty queue over the container in src.
void copy_start(copy_queue* q, const byte_source& src);

// Adds an item at the end: a note, or a copy, made at once on this thread
// when its payload is small, in memory already (block.payload: its digest
// checked by the walk), or when no copier thread can be had.
void copy_add(copy_queue* q, payload_copy item);

// The oldest item, once it is done; nullptr when there is none, or, without
// wait, when it is not done yet. While it waits, the progress line shows
// base plus the bytes copied.
payload_copy* copy_head(copy_queue* q, bool wait, uint64_t base);

// Takes back the oldest item, which copy_head has returned.
void copy_pop(copy_queue* q);

// Stops the copiers: the copies not yet begun are dropped (their files
// closed), and those under way are waited for.
void copy_stop(copy_queue* q);
