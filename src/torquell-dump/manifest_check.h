// Checking a container against the manifest it was built from (-m).
#pragma once

#include "container.h"

#include <functional>
#include <string>

// Checks the container called container ("-" is standard input) against the
// manifest at path: its signature, then exactly the manifest's blocks, in
// order, each with its device name, offset, byte order and size (its file's),
// and its payload's SHA-256 where the manifest gives one, besides every
// block's own digest. Says "N blocks match the manifest" and returns
// k_exit_whole when all do; says one "problem:" line per difference, on
// standard output, and returns k_exit_damaged when any does not; returns
// k_exit_trouble after saying why when the manifest, one of its files or
// the container cannot be read, or the manifest is refused.
int check_manifest(const std::string& path, const std::string& container);

// Checks the container open in ct, called name in messages, against the
// manifest at path as check_manifest does, handing each difference to say_to
// instead of printing it. Returns k_exit_whole, k_exit_damaged, or
// k_exit_trouble after saying why.
int match_manifest(const std::string& path, const std::string& name, const container& ct,
                   const std::function<void(const std::string&)>& say_to);
