// -a: every block's payload written to its device at its offset, once the
// container, and the whole plan, are checked.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct apply_settings {
    std::string container;  // "-" is standard input
    std::string devices = "/dev";
    std::vector<std::string> only;        // --only: the device names to write; none: all
    std::optional<std::string> manifest;  // -m: the container must match it first
    std::vector<std::string> keys;        // --key: the manifest must be signed by one of them
    std::string signature;                // --signature; empty: the manifest's name and ".sig"
    bool dry_run = false;
    bool skip_unchanged = false;
    bool verify = true;  // read back what went to block devices
    bool json = false;
};

// Applies the container as s says. Returns k_exit_whole once it is applied
// (or, with dry_run, would be), k_exit_damaged when the container is
// damaged or does not match the manifest, or the manifest's signature does
// not verify, and k_exit_trouble when the plan is refused or a write failed;
// nothing is written in the first two cases, nor when the plan is refused.
// With keys, each payload is hashed again with SHA-256 as it is written, and
// must be the manifest's.
int apply_container(const apply_settings& s);
