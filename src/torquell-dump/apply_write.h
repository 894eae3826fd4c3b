// The writers of -a: each block's payload copied from the container to its
// target and hashed again on its way, the targets flushed, and what went to
// a block device read back.
#pragma once

#include "apply_plan.h"
#include "walk.h"

#include <atomic>
#include <string>

struct write_options {
    std::string container;                     // its name, for messages
    bool verify = true;                        // read back what was written to block devices
    const std::atomic<int>* caught = nullptr;  // a signal that stops the writers, once set
};

// Writes every block of p whose action is write, in container order on each
// target, the targets side by side, and flushes every target written to.
// The first failure stops every writer at once. Sets each such block's
// outcome. Returns 0, or -1 with *failure naming the file that failed, and
// *why.
int write_blocks(const byte_source& src, const write_options& o, apply_plan* p, std::string* failure, std::string* why);
