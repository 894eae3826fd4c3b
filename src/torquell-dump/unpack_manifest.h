// manifest.json of -u: the container described as torquell --manifest reads
// it, so that it rebuilds the container byte for byte. A text field is given
// as text where that carries every byte of it, otherwise as hexadecimal
// digits of the whole field.
#pragma once

#include "format.h"
#include "sha256.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct manifest_entry {
    std::string file;        // the payload's file, relative to the manifest's folder
    const uint8_t* devname;  // the whole field, k_devname_len bytes
    int32_t offset;          // as the block's byte order reads it
    bool big_endian;
    uint32_t size;          // the payload's length
    const uint8_t* sha256;  // of the payload, k_sha256_len bytes
};

// Each writes its part of the manifest to f; whether the writes went
// through is for the caller to check when f is flushed.
void manifest_start(FILE* f, const image_header& ih);
void manifest_add(FILE* f, const manifest_entry& e, bool first);
void manifest_end(FILE* f, bool any_block);
