// A piped input drained into an unnamed file while another run holds the
// container's lock, so that a producer that itself waits on this run (a
// listing of the same container, piped into an append to it) can finish.
#pragma once

#include "format.h"
#include "md5_core.h"
#include "pipeline.h"
#include "run_settings.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct input_spool {
    int in = -1;                       // the piped input; -1: none to drain
    std::string folder;                // where the spool file goes: the container's
    int fd = -1;                       // the spool file, once a byte had to be kept
    uint8_t fields[k_covered_fields];  // the digest's start
    md5_core md5;                      // of fields and the bytes drained, once there is one
    bool md5_begun = false;            // md5 holds a digest under way, to be ended
    payload_pass pass;                 // the bytes drained: their count and first bytes
    bool ended = false;                // the input has given its end
    bool failed = false;               // a read or a write failed, and that was said
    std::vector<uint8_t> buf;          // one chunk, made on first use

    // Names the input and the output in messages.
    const run_settings* run = nullptr;
};

// For lock_container's wait: moves into the spool what the input has to
// give, waiting for it a short while. Returns 1 to be called again while the
// lock is held elsewhere, 0 once the input has ended, or -1 after saying
// why it failed (s->failed is set).
int spool_while_waiting(void* s);

// Copies the drained bytes to position at of out. Returns 0, or -1 after
// saying why.
int place_spool(const input_spool* s, int out, off_t at);

// Closes the spool file and ends a digest under way.
void close_spool(input_spool* s);
