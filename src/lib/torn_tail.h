// The packer's search for a torn tail: the last block of a container, torn or
// never finished by a run that died, which the next append cuts off first.
#pragma once

#include <cstdint>

// Reads the block headers of the container open on fd (size bytes), not the
// payloads. When the last block is torn or unfinished, *cut is where the last
// whole block ends, and the bytes from there are the tail to remove; otherwise
// *cut is size. Anything that is not clearly such a tail (a damaged block, two
// readings that both fit) leaves *cut at size. A block that judge_block finds
// past the end or bad, but whose digest matches under a reading that stays
// inside the file, is whole (its payload is read for that, and only then):
// a good block followed by damage is never cut. Headers are read a window
// at a time. Returns 0, or -1 with errno.
//
// Where the blocks found after a size past the end themselves end in a torn
// block, the bytes fit both a torn block whose payload is a container and
// damage with whole blocks and then a torn tail after it; cutting either
// could be wrong, and an append behind it is seen by no reader. *doubt (when
// given) then tells where, and *cut is size.
struct tail_doubt {
    bool unclear = false;
    uint64_t past_end = 0;  // the block whose size runs past the end
    uint64_t found = 0;     // the whole block found after it
    uint64_t torn = 0;      // the torn block its blocks end in
};
int find_torn_tail(int fd, uint64_t size, uint64_t* cut, tail_doubt* doubt = nullptr);
