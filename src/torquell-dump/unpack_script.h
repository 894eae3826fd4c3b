// The repack script of -u: a POSIX sh script that runs the packer once per
// block to build the container again, into a temporary file beside its
// output that takes the output's place only once it is whole.
#pragma once

#include <cstdint>
#include <string>

// The script, in the order it is written: the head, a note per block whose
// byte order cannot be told (as the walk finds them), the preamble once the
// walk is done, a line per block once the count is known, and the end.
extern const char k_script_head[];
extern const char k_script_preamble[];
extern const char k_script_end[];
std::string unknown_order_note(uint64_t index);

// The packer's run that adds a block: the first of them starts the
// container. file is the payload's name in the folder, sig the signature
// already quoted.
std::string script_line(uint64_t index, const std::string& file, const std::string& sig, const std::string& devname,
                        int32_t offset, bool big_endian);
