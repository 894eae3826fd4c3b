// The payload's one pass: each chunk of the input is read once, written onto
// the container and hashed, with the hashing on a thread of its own so that
// it overlaps the reads and writes.
#pragma once

#include <md5.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr size_t k_peek_len = 16;

struct payload_pass {
    uint64_t total = 0;             // bytes read, written and hashed
    uint8_t peek[k_peek_len] = {};  // the first bytes; zeros past a short input
};

// Copies the input open on in to out from position at on, feeding every byte
// to md5 as well, until the input ends. expect is the input's size when it is
// known (a regular file): reaching its end before or after it means the input
// changed while it was read. More than limit bytes is too large. pass may
// already count bytes put in place before (total, peek, and md5 has them):
// the input's next byte then goes to at + pass->total. Returns 0, or -1
// after saying why.
int copy_payload(int in, int out, off_t at, std::optional<uint64_t> expect, uint64_t limit, MD5_CTX* md5,
                 payload_pass* pass);
