// -x: one block's payload written out, to a file that appears whole or not
// at all, to a device or FIFO, or to standard output.
#pragma once

#include "container.h"

#include <cstdint>
#include <string>

// Writes the payload of block index (from 1) of the container open in c,
// called name, to dest ("-": standard output). Returns k_exit_whole,
// k_exit_damaged when the block's magic or digest is wrong (the payload is
// written all the same), or k_exit_trouble after saying why.
int extract(const container& c, const std::string& name, uint64_t index, const std::string& dest);
