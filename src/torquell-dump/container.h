// Opening the container torquell-dump reads: a file, standard input, a FIFO
// or a device, and walking it as what it turned out to be.
#pragma once

#include "lock.h"
#include "walk.h"

#include <cstdint>
#include <string>

// The container, open: a regular file read with random access under the
// shared lock, or a stream read once.
struct container {
    int fd = -1;
    bool stream = false;
    uint64_t size = 0;
    container_lock lock;
};

// The bytes of an open container file, for a walk with random access.
inline byte_source source_of(const container& c)
{
    byte_source src;
    src.fd = c.fd;
    src.size = c.size;
    return src;
}

// Opens the container called name ("-" is standard input) into c: a regular
// file, named or given on standard input, under the shared lock and with
// random access; a FIFO (once its writer comes), a pipe or a device as a
// stream. Returns 0, or k_exit_trouble after saying why.
int open_container(const std::string& name, container* c);

// Walks c: with random access when it is a regular file, in one pass when it
// is a stream. Returns as walk_container and walk_stream do.
int run_walk(const container& c, const walk_options& opts, const walk_events& ev);
