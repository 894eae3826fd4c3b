// A payload written into a new regular file, in order, with its aligned
// blocks of zeros left as holes whatever the pieces it comes in: a pipe's
// reads cut blocks in two, so the bytes of a block not yet whole wait until
// it is.
#pragma once

#include "sparse.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct payload_file {
    sparse_out out;
    off_t written = 0;           // bytes handed to out; where a block starts, when out keeps holes
    std::vector<uint8_t> carry;  // the bytes after them: the start of a block not yet whole
};

// Starts the payload's writes into the new file open on fd.
void payload_file_open(payload_file* f, int fd);

// Takes the next n bytes of the payload. Returns 0, or -1 with errno.
int payload_file_write(payload_file* f, const uint8_t* p, size_t n);

// Writes what still waits, once the payload is all there. Returns 0, or -1
// with errno.
int payload_file_finish(payload_file* f);
