// Streams: owned through a unique_ptr, written with every byte checked.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Writes n bytes or returns -1 with errno telling why.
int write_all(FILE* out, const void* data, size_t n);
