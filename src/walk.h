// Reading a container: walks its blocks from any bytes, trusting no length it
// reads, and works out each block's byte order, which the file does not record.
#pragma once

#include "format.h"
#include "io.h"

#include <cstdint>
#include <string>
#include <vector>

// The bytes to read: an open file of known size, or a buffer in memory.
struct byte_source {
    int fd = -1;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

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
    bool digest_ok = false;
};

struct container_report {
    bool header_read = false;  // 36 bytes were there
    std::string signature;
    uint32_t magic = 0;
    std::vector<block_info> blocks;   // the blocks whose bytes are all there
    std::vector<std::string> problems;
};

// Walks the container in src, filling report; stops after block stop_after.
// Digests are checked only when verify is set (and where two byte orders fit
// equally well). Returns 0, or -1 with errno when src could not be read.
int walk_container(const byte_source& src, container_report& report, bool verify,
                   uint64_t stop_after = UINT64_MAX);

// Reads n bytes at pos; returns 0, or -1 with errno (EIO for a short read).
int read_at(const byte_source& src, uint64_t pos, uint8_t* buf, size_t n);
