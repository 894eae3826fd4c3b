// A manifest: the JSON file that describes a whole container, its signature
// and each of its blocks, read into the fields as they go on disk.
#pragma once

#include "format.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t k_sha256_len = 32;

struct manifest_block {
    std::string file;                    // the input, relative paths taken from the manifest's folder
    uint8_t devname[k_devname_len] = {}; // the whole field, zero-filled
    int32_t offset = 0;                  // the offset word, as -l stores it
    bool big_endian = false;
    bool has_sha256 = false;
    uint8_t sha256[k_sha256_len] = {};   // the input's digest, when has_sha256
};

struct manifest {
    uint8_t signature[k_signature_len] = {};  // the whole field, zero-filled
    std::vector<manifest_block> blocks;       // in the container's order
};

// Reads and checks the manifest at path. Returns 0 with m filled, or -1 with
// *error saying why, naming the manifest and, where there is one, the block
// (from 1) and the member: "failed to read manifest file: PATH: REASON" or
// "invalid manifest file: PATH: [block N: ]["MEMBER": ]REASON". The input
// files are not looked at.
int read_manifest(const std::string& path, manifest* m, std::string* error);
