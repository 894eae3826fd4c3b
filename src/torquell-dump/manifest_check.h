// Checking a container against the manifest it was built from (-m).
#pragma once

#include "container.h"
#include "manifest.h"

#include <functional>
#include <string>
#include <vector>

// What makes a manifest trusted: a signature that one of the keys verifies.
// No keys: trusted as it is.
struct manifest_trust {
    std::vector<std::string> keys;  // PEM public keys
    std::string signature;          // the signature file; empty: the manifest's name and ".sig"
};

// Checks the container called container ("-" is standard input) against the
// manifest at path: its signature, then exactly the manifest's blocks, in
// order, each with its device name, offset, byte order and size (the
// manifest's, or its file's), and its payload: against the manifest's
// SHA-256 where it gives one, or else byte for byte against its file; every
// block's own digest is checked too. With keys in trust, the manifest's
// signature is checked first, before anything else is read (see
// signature.h; its failures return as check_signature does), and every block
// must give its size and SHA-256. Says "N blocks match the manifest" and
// returns k_exit_whole when all do; says one "problem:" line per difference,
// on standard output, and returns k_exit_damaged when any does not; returns
// k_exit_trouble after saying why when the manifest, one of its files or the
// container cannot be read, or the manifest is refused.
int check_manifest(const std::string& path, const manifest_trust& trust, const std::string& container);

// Takes the manifest's block for the container's block of number index.
using manifest_match_fn = std::function<void(uint64_t index, const manifest_block& b)>;

// Checks the container open in ct, called name in messages, against the
// manifest at path as check_manifest does, handing each difference to say_to
// instead of printing it, and each manifest block to on_block, when given,
// as the container's block of its number is compared. Returns k_exit_whole,
// k_exit_damaged (differences handed over, or a signature that does not
// verify, said), or k_exit_trouble after saying why.
int match_manifest(const std::string& path, const manifest_trust& trust, const std::string& name, const container& ct,
                   const std::function<void(const std::string&)>& say_to, const manifest_match_fn& on_block = {});
