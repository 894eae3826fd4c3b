// torquell-dump's run settings: written only while the command line is
// parsed, read afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

extern bool g_json;                                  // -j: list as one JSON object
extern bool g_headers_only;                          // -n: list without checking digests
extern std::optional<std::string> g_extract;         // -x: block number, as given
extern std::optional<std::string> g_dest;            // -o: where the payload goes
extern std::optional<std::string> g_unpack;          // -u: the folder
extern std::optional<std::string> g_against;         // -m: the manifest the container is checked against
extern std::vector<std::string> g_keys;              // --key: the public keys a manifest's signature is checked with
extern std::optional<std::string> g_signature_file;  // --signature: that signature, when not beside the manifest
extern std::optional<std::string> g_container;
extern bool g_apply;                          // -a: write each block to its device
extern std::optional<std::string> g_devices;  // --devices: the folder of the targets
extern std::vector<std::string> g_only;       // --only: the device names to write
extern bool g_dry_run;                        // --dry-run: check and show the plan only
extern bool g_skip_unchanged;                 // --skip-unchanged
extern bool g_no_verify;                      // --no-verify: no read-back
