// The payload's one pass: each chunk of the input is read once, written onto
// the container and hashed, with the hashing on a thread of its own (but for
// an input of one chunk) so that it overlaps the reads and writes.
#pragma once

#include "md5_core.h"
#include "run_settings.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr size_t k_peek_len = 16;

struct payload_pass {
    uint64_t total = 0;             // bytes read, written and hashed
    uint8_t peek[k_peek_len] = {};  // the first bytes; zeros past a short input
};

// Keeps what the len bytes at bytes, which come after pass->total bytes
// already passed, add to the peek: a pipe may give its first bytes a few at
// a time. Does not move the total.
void note_peek(payload_pass* pass, const uint8_t* bytes, size_t len);

struct hash_ring;

// The input of a pass, and what its pass needs.
struct payload_source {
    int in = -1;
    uint64_t start = 0;              // where a regular input's bytes begin: -i - is read from where it stands
    std::optional<uint64_t> expect;  // the bytes from there on, when a regular file tells its size
    hash_ring* ring = nullptr;       // and the hasher's thread; none for a small input

    // Names the input and the output in messages.
    const run_settings* run = nullptr;
};

// Gets everything the pass over the input open on in needs, so that a run
// that cannot have it fails before the output is touched: its size, and for
// an input that may be larger than one chunk, a ring of chunks and a thread
// to hash them on. Its messages name the files as run does. Returns 0, or -1
// after saying why; src is then closed.
int open_payload(int in, const run_settings& run, payload_source* src);

// Copies the input to out from position at on, feeding every byte to md5
// as well, until the input ends. Reaching its end before or after expect
// means the input changed while it was read. More than limit bytes is too
// large. pass may already count bytes put in place before (total, peek, and
// md5 has them): the input's next byte then goes to at + pass->total.
// Returns 0, or -1 after saying why. Once only per source.
int copy_payload(payload_source* src, int out, off_t at, uint64_t limit, md5_core* md5, payload_pass* pass);

// Stops the hasher's thread and lets go of the ring; the input stays open.
// Safe to call at any time, also twice.
void close_payload(payload_source* src);
