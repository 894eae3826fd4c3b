// Checking block digests on several threads while the listing stays in file
// order: the walk hands blocks and problems in, they come out in the same
// order once every digest in a batch is known. The pool of threads that
// digests the payloads is also had on its own.
#pragma once

#include "walk.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct verify_pipe {
    const byte_source* src = nullptr;
    walk_events out;  // on_block and on_problem receive the checked blocks, in order
    unsigned threads = 1;
    struct item {
        bool is_problem = false;
        bool checked_by_walk = false;  // its digest problem, if any, came from the walk
        block_info block;
        walk_problem problem;
    };
    std::vector<item> items;
    uint64_t unchecked_bytes = 0;  // payload bytes in items still to be digested
    int read_errno = 0;            // set when a payload could not be read
};

// The number of threads payloads are digested on: min(cores, 8).
unsigned hasher_threads();

// Digests payload i for every i below count: hash(i, buf, hashed) reads
// it through buf (k_chunk_size bytes), adds the bytes it has digested to
// *hashed as it goes, and returns 0, or -1 with errno. With bytes, the total
// to digest, enough to pay for them, on up to threads threads, while this
// one keeps the progress line going from position from; otherwise on this
// one. The first failure stops the rest. Returns 0, or -1 with errno.
using hash_job = std::function<int(size_t i, std::vector<uint8_t>& buf, std::atomic<uint64_t>* hashed)>;
int hash_in_parallel(unsigned threads, size_t count, uint64_t bytes, uint64_t from, const hash_job& hash);

// Starts a pipe over src on up to min(cores, 8) threads.
void verify_start(verify_pipe* p, const byte_source& src, const walk_events& out);

// Events for walk_container that feed the pipe.
walk_events verify_feed(verify_pipe* p);

// Walks the container in src with every digest checked, the small payloads
// by the walk itself and the others on several threads, handing blocks and
// problems to out in file order. Returns as walk_container does; a payload
// that could not be read gives walk_read_failed with errno.
int walk_verified(const byte_source& src, const walk_events& out);

// Checks and hands on what is left. Returns 0, walk_read_failed (errno set)
// or walk_stopped when an out callback stopped. A walk fed by the pipe that
// returns walk_stopped stopped for the same reasons; read_errno then tells
// whether a payload could not be read.
int verify_finish(verify_pipe* p);
