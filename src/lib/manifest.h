// A manifest: the JSON file that describes a whole container, its signature
// and each of its blocks, read into the fields as they go on disk.
#pragma once

#include "format.h"
#include "sha256.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct manifest_block {
    std::string file;                    // the input, relative paths taken from the manifest's folder
    uint8_t devname[k_devname_len] = {}; // the whole field, zero-filled
    int32_t offset = 0;                  // the offset word, as -l stores it
    bool big_endian = false;
    bool has_size = false;
    uint32_t size = 0;                   // the input's length, when has_size
    bool has_sha256 = false;
    uint8_t sha256[k_sha256_len] = {};   // the input's digest, when has_sha256
};

struct manifest {
    uint8_t signature[k_signature_len] = {};  // the whole field, zero-filled
    std::vector<manifest_block> blocks;       // in the container's order
};

// Reads and checks the manifest at path, every block kept. Returns 0 with m
// filled, or -1 with *error saying why, naming the manifest and, where there
// is one, the block (from 1) and the member: "failed to read manifest file:
// PATH: REASON" or "invalid manifest file: PATH: [block N: ]["MEMBER": ]
// REASON". The first problem in the file's order is the one said. The input
// files are not looked at.
int read_manifest(const std::string& path, manifest* m, std::string* error);

// The manifest but for its blocks.
struct manifest_head {
    uint8_t signature[k_signature_len] = {};
    uint64_t blocks = 0;
};

// Takes block number index (from 1); returns 0 to go on, or -1 after saying
// why, which ends the reading.
using manifest_block_fn = std::function<int(uint64_t index, const manifest_block& b)>;

// As read_manifest, from the file open on fd, named path, in one pass and in
// memory that does not grow with the blocks: each is handed to on_block as
// soon as it is read, then dropped. Blocks handed on before a failure were
// whole in themselves; only a return of 0 says that the whole manifest is.
// Every byte read is also written to copy_to, unless it is -1. Returns 0 with
// head filled, or -1 with *error saying why, or empty when on_block did.
int read_manifest_from(int fd, const std::string& path, int copy_to, manifest_head* head,
                       const manifest_block_fn& on_block, std::string* error);
