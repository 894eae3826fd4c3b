// What the random-access walk reads with, for the code of either program that
// reads a container the same way (the packer's torn-tail search): a window
// over the bytes, and the judgement of the block at a position through it.
#pragma once

#include "format.h"
#include "walk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes of src last read, from start on; the window reads src itself
// when it is an open file, and points into it when it is in memory.
struct window {
    const byte_source* src = nullptr;
    std::vector<uint8_t> buf;
    uint64_t start = 0;
    size_t len = 0;
};

// Opens a window over src, which must outlive it.
void open_window(window* w, const byte_source& src);

// Reads the whole header at pos (pos + 60 within the source) into *h and
// judges it by judge_block alone, no digest read. Returns 0, or -1 with errno.
int judge_header(window* w, uint64_t pos, block_header* h, block_fit* f);

// Reads the header at pos and judges it. A block that judge_block cannot fit
// (past the end, or not followed by a header) is still whole when a reading
// that stays inside the file gives the stored digest: then what follows it
// is the damage, and no good block is taken for a torn one. *digest_ok is
// set when that digest was checked. buf is for payloads larger than the
// window. Returns 0, or -1 with errno.
int judge_at(window* w, uint64_t pos, block_header* h, block_fit* f, bool* digest_ok, std::vector<uint8_t>& buf);

// Digests the payloads that two readings of size give, the smaller first;
// tells which of them match the stored digest. When the smaller matches, the
// larger is not read (*ok_large is false): both matching would take an MD5
// collision, and a tiny block whose other reading reaches far into the file
// would otherwise cost a hash of megabytes. When budget is given, the rest
// of the larger is read only while it fits in *budget, which it then uses
// up; otherwise *ok_large stays false. Returns 0, or -1 with errno.
int check_both(window* w, const block_header& h, uint64_t payload_pos, uint32_t small, uint32_t large, bool* ok_small,
               bool* ok_large, std::vector<uint8_t>& buf, uint64_t* budget = nullptr);
