// torquell-dump's exit statuses, and the message that ends a run on a file
// that cannot be read or written.
#pragma once

#include <string>

constexpr int k_exit_whole = 0;    // whole, every digest matches
constexpr int k_exit_damaged = 1;  // damaged in some way, or a digest mismatch
constexpr int k_exit_trouble = 2;  // usage error, or a file that cannot be read or written

// Erases the progress line, says "torquell-dump: WHAT: " and strerror(err) on
// standard error, and returns k_exit_trouble.
int fail(const std::string& what, int err);
