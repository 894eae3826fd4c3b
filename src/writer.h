// Building the container: preparing the output file and adding one block.
#pragma once

#include "format.h"
#include "output.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// True when path names something that exists and is not a regular file (a
// device, FIFO, socket or folder, after following symbolic links): such an
// output is never opened, truncated or removed.
bool is_special_file(const std::string& path);

// Returns a stream positioned where the next block goes: after the header of a
// reused container, or after the header of a freshly written one. Returns
// nullptr when no usable output file could be had; *write_errno is then the
// reason when it was the new header that could not be written, and 0 otherwise.
file_ptr open_out_file(int* write_errno);

// Digests offset and devname (already filled in h) and then the whole input,
// filling h.digest and *size. When spool is given, every byte read is also
// written to it, for inputs that cannot be read twice. Returns 0, or -1 after
// saying why.
int torquell_digest(block_header& h, FILE* in, FILE* spool, uint32_t* size);

// Copies exactly size bytes of in onto out and makes sure in holds no more.
// Returns 0, or -1 after saying why.
int copy_payload(FILE* in, FILE* out, uint32_t size);

// Builds the block for the input and writes it onto out. Returns 0, or -1
// after saying why; out then needs restoring.
int add_torquell(FILE* in, FILE* out);
