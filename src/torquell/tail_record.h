// The tail record: where a container's last whole block starts, with the
// container's size, modification time and inode number when that was so,
// kept in an extended attribute of the container. An append that finds it still true
// knows where the container ends without walking its blocks.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// The attribute's name; `setfattr -x user.torquell.tail FILE` removes it.
constexpr char k_tail_record_attr[] = "user.torquell.tail";
// Records of an older version do not name their file: they are not
// trusted, and the next append walks and writes one of this version.
constexpr uint32_t k_tail_record_version = 2;

// The attribute's value, little-endian throughout.
struct tail_record {
    uint8_t version[4];     // k_tail_record_version
    uint8_t last_block[8];  // position of the last whole block's header
    uint8_t size[8];        // the container's size then
    uint8_t mtime_sec[8];   // its modification time then
    uint8_t mtime_nsec[4];
    uint8_t inode[8];  // the file it was written for: a copy of the
                       // attribute onto another file is not its record
};
static_assert(sizeof(tail_record) == 40, "tail record is 40 bytes");

// Records that the last whole block of the container open on fd starts at
// last_block, with the size, modification time and inode number that fd has
// now. A file
// system that keeps no such attribute, or a failure, leaves none: the next
// append then walks the blocks.
void write_tail_record(int fd, uint64_t last_block);

// Tells, in *holds, whether the record of the container open on fd (st, as
// of now) is still true: it was written for this file (its inode number),
// the size and modification time are those recorded, and the 60 bytes at the recorded position are a block header whose
// payload ends exactly at the end of the file. A missing or foreign record
// does not hold. Returns 0, or -1 with errno when the header cannot be read.
int tail_record_holds(int fd, const struct stat& st, bool* holds);
