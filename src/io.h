// Streams: owned through a unique_ptr, written with every byte checked.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

// Bytes per read or write when payloads are streamed. Measured on 1 GiB
// inputs: 64 KiB keeps the digest and the copy at the speed of md5sum and
// cat; larger chunks are slower again, smaller ones pay per call.
constexpr size_t k_chunk_size = 64 * 1024;

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Writes n bytes or returns -1 with errno telling why.
int write_all(FILE* out, const void* data, size_t n);
