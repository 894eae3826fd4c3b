// A manifest: the JSON file that describes a whole container, its signature
// and each of its blocks, read into the fields as they go on disk.
#pragma once

#include "format.h"
#include "sha256.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct manifest_block {
    std::string file;                     // the input, relative paths taken from the manifest's folder
    uint8_t devname[k_devname_len] = {};  // the whole field, zero-filled
    int32_t offset = 0;                   // the offset word, as -l stores it
    bool big_endian = false;
    bool has_size = false;
    uint32_t size = 0;  // the input's length, when has_size
    bool has_sha256 = false;
    uint8_t sha256[k_sha256_len] = {};  // the input's digest, when has_sha256
};

struct manifest {
    uint8_t signature[k_signature_len] = {};  // the whole field, zero-filled
    std::vector<manifest_block> blocks;       // in the container's order
};

// The manifest but for its blocks.
struct manifest_head {
    uint8_t signature[k_signature_len] = {};
    uint64_t blocks = 0;
    uint64_t blocks_at = 0;  // where the blocks start: the byte after the "[" of "blocks"
};

// Takes block number index (from 1); returns 0 to go on, or -1 after saying
// why, which ends the reading.
using manifest_block_fn = std::function<int(uint64_t index, const manifest_block& b)>;

// Takes the next n bytes of the manifest as they are read; returns 0, or -1
// with errno.
using manifest_chunk_fn = std::function<int(const uint8_t* p, size_t n)>;

// Reads and checks the manifest from the file open on fd, named path, in one
// pass and in memory that does not grow with the blocks nor with the file:
// each block is handed to on_block as soon as it is read, then dropped.
// Blocks handed on before a failure were whole in themselves; only a return
// of 0 says that the whole manifest is. Any byte after the JSON value but
// white space, nesting deeper than a few levels and a string or number of
// more than 64 KiB are refused. Every byte read is handed to on_chunk, when
// there is one, up to the end of the file once the manifest is good. Returns
// 0 with head filled, or -1 with *error saying why, or empty when on_block
// did: "failed to read manifest file: PATH: REASON", "failed to keep a copy
// of manifest file: PATH: REASON" (on_chunk failed) or "invalid manifest
// file: PATH: [block N: ]["MEMBER": ]REASON". The first problem in the
// file's order is the one said. The input files are not looked at.
int read_manifest_from(int fd, const std::string& path, const manifest_chunk_fn& on_chunk, manifest_head* head,
                       const manifest_block_fn& on_block, std::string* error);

// The same, from the n bytes at data.
int read_manifest_bytes(const uint8_t* data, size_t n, const std::string& path, manifest_head* head,
                        const manifest_block_fn& on_block, std::string* error);

// A second reading of the blocks of a manifest read whole before, which
// hands them over one at a time, as they are asked for.
struct blocks_reader;
struct blocks_reader_deleter {
    void operator()(blocks_reader* r) const;
};
using manifest_cursor = std::unique_ptr<blocks_reader, blocks_reader_deleter>;

// Starts it on the same bytes: those of the file open on fd, from where it
// stands (its start), or, when fd is -1, the n bytes at data. head is what
// the first reading gave. Every byte read is handed to on_chunk, when there
// is one.
manifest_cursor open_manifest_blocks(int fd, const uint8_t* data, size_t n, const std::string& path,
                                     const manifest_head& head, const manifest_chunk_fn& on_chunk);

// Reads the next block into *b. Returns 1, 0 once there is none, or -1 with
// *error saying why: the file could not be read, or its bytes are no longer
// those of a manifest (it changed since the first reading).
int next_manifest_block(blocks_reader* r, manifest_block* b, std::string* error);

// Reads the bytes left to the end, for on_chunk. Returns 0, or -1 with
// *error saying why.
int finish_manifest_blocks(blocks_reader* r, std::string* error);
