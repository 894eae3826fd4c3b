// torquell-dump's exit statuses, and the message that ends a run on a file
// that cannot be read or written.
#pragma once

#include <cstdint>
#include <string>

constexpr int k_exit_whole = 0;    // whole, every digest matches
constexpr int k_exit_damaged = 1;  // damaged in some way, or a digest mismatch
constexpr int k_exit_trouble = 2;  // usage error, or a file that cannot be read or written

// Erases the progress line, says "ARGV0: WHAT: " and strerror(err) on
// standard error, and returns k_exit_trouble.
int fail(const std::string& what, int err);
// Says on standard error the first of count problems found in the container
// what (with how many more), and returns k_exit_damaged.
int say_damaged(const std::string& what, const std::string& first, uint64_t count);
// As fail, with the reason why.
int fail_because(const std::string& what, const std::string& why);
