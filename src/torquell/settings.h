// Run settings: written only while the command line is parsed, read afterwards.
#pragma once

#include "run_settings.h"

#include <cstdint>
#include <optional>
#include <string>

extern int g_verbose;
extern int g_clean;
extern int g_bigendian;
extern std::optional<std::string> g_infile;
extern std::optional<std::string> g_outfile;
extern std::optional<std::string> g_devname;
extern std::optional<std::string> g_signature;
extern int32_t g_location;
extern int g_no_clobber;                       // --no-clobber: replace no file but with -c
extern int g_sync;                             // --sync: the container on stable storage before exit
extern std::optional<std::string> g_manifest;  // --manifest: the whole container from this file

// Fills the settings from the command line. Returns 0 when they are complete
// (after warning of a device name or signature too long for its field), and
// 9, with the usage, when a word is left over, an option cannot go with
// --manifest, the output is "-", or a required option is missing; ends the
// process itself after "-h", "--help" or "--version" (status 0) and after a
// bad option or offset (status 9).
int parse_args(int argc, char** argv);

void show_usage();

// The run the checked settings describe, for main to hand down.
run_settings settings_of_run();

// Releases the owned texts; safe to call at any time, also twice.
void free_args();
