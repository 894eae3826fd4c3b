// Unpacking a container into a folder: one file per block, a manifest for
// torquell --manifest and a script, repack, either of which rebuilds the
// container byte for byte with the packer.
#pragma once

#include <cstdint>
#include <string>

enum unpack_result {
    unpack_rebuildable,      // every block written, and the manifest; the script too, or why not on stderr
    unpack_not_rebuildable,  // the whole blocks written, no manifest or script; the reasons are on stderr
    unpack_refused,          // the folder holds files; nothing written
    unpack_failed,           // a file could not be read or written; said on stderr
};

// Unpacks the container open on fd (named container in messages) into
// folder dir, which is created when missing. stream says fd is read in one
// pass; otherwise size is its size in bytes.
unpack_result unpack_container(const std::string& container, int fd, bool stream, uint64_t size,
                               const std::string& dir);

// The file name of a block's payload: NN-DEVNAME.bin, NN the block number
// zero-padded to the width of count (at least 2 digits), and every byte of
// devname outside A-Za-z0-9._- replaced by '_'.
std::string payload_name(uint64_t index, uint64_t count, const std::string& devname);

// A word for a POSIX shell that stands for exactly text (which holds no NUL).
std::string shell_quote(const std::string& text);
