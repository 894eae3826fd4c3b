// The packer's run as its command line gave it: made by main from the
// settings once they are checked, and handed down to what needs it, so that
// nothing below main reads the settings themselves.
#pragma once

#include <cstdint>
#include <string>

struct run_settings {
    std::string infile;       // -i; "-" is standard input
    std::string outfile;      // -o
    std::string devname;      // -d
    std::string signature;    // -s
    std::string manifest;     // --manifest, when given
    int32_t location = 0;     // -l
    bool verbose = false;     // -v
    bool clean = false;       // -c
    bool big_endian = false;  // -b
    bool no_clobber = false;  // --no-clobber
    bool sync = false;        // --sync
};
