// The packer's search for a torn tail: the last block of a container, torn or
// never finished by a run that died, which the next append cuts off first.
#pragma once

#include <cstdint>
#include <string>

// Reads the block headers of the container open on fd (size bytes), not the
// payloads. When the last block is torn or unfinished, *cut is where the last
// whole block ends, and the bytes from there are the tail to remove; otherwise
// *cut is size. A block that judge_block finds past the end or bad, but whose
// digest matches under a reading that stays inside the file, is whole (its
// payload is read for that, and only then): a good block followed by damage
// is never cut. Headers are read a window at a time. Returns 0, or -1 with
// errno.
//
// Where the walk meets what is not a block where one must stand (stray
// bytes, padding, a damaged magic, a size that runs past the end while whole
// blocks follow, which may as well be a torn block holding them), no reader
// would see what an append puts behind it, and cutting could lose blocks:
// *doubt (when given) then tells what stands where, and *cut is size. Two
// readings that both fit, neither matching its digest, leave *cut at size.
struct tail_doubt {
    bool unclear = false;
    uint64_t position = 0;      // where a block header should stand
    std::string what;           // what stands there, in words
    bool torn = false;          // a size that runs past the end stands there
    bool blocks_after = false;  // whole blocks follow it
    uint64_t found = 0;         // the first of them, UINT64_MAX when the search's bound was passed
};
int find_torn_tail(int fd, uint64_t size, uint64_t* cut, tail_doubt* doubt = nullptr);
