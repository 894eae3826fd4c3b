// Building the container: preparing the output file, adding one block behind
// a commit point, and putting a new container in place only once it is whole.
#pragma once

#include "format.h"
#include "lock.h"
#include "run_settings.h"
#include "spool.h"
#include "whole_file.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

// Puts a 32-bit field into the run's byte order: reversed under -b. Fields are
// then always stored least significant byte first, so the bytes on disk do not
// depend on the host.
uint32_t _swap32(uint32_t v, bool big_endian);  // NOLINT(bugprone-reserved-identifier): its long-standing name

// The output of a run, from its preparation to its commit.
struct out_file {
    const run_settings* run = nullptr;  // given before open_out_file
    container_lock lock;                // held for the whole run
    int fd = -1;                        // where the block goes: the container, or its unnamed replacement
    bool fresh = false;                 // a new container, put in place by commit_out_file
    off_t block_pos = 0;                // where the block's header goes
    whole_file replacement;             // a new container, which fd is then
    off_t cut_bytes = 0;                // a torn tail of this many bytes was cut at block_pos
    int saved_tail = -1;                // an unnamed file holding those bytes until the commit
    bool cut_told = false;              // the cut was said at once, as no copy of it was kept
    bool reported = false;              // a failure was already explained
    bool sync = false;                  // flush each step in order, and the container before the run ends
    input_spool spool;                  // with spool.in set, a piped input drained while the lock is held elsewhere
    // Given before open_out_file: a new container with this image header,
    // whatever the output holds, and nothing said about what it held.
    const image_header* new_header = nullptr;
};

// True when path names something that exists and is not a regular file (a
// device, FIFO, socket or folder, after following symbolic links): such an
// output is never opened, truncated or removed.
bool is_special_file(const std::string& path);

// Locks the output and decides its fate: an existing container of this
// signature is kept (its torn tail cut, if any) and the block goes at its
// end; anything else, every -c and every out->new_header, gets a new
// container, built in an unnamed file in the output's folder. While another
// run holds the lock, a piped input (out->spool.in) is drained into an
// unnamed file in the output's folder, hashed as it comes. Returns 0 with out
// ready for the block, or -1 when no usable output file could be had
// (out->reported tells whether that was already said).
int open_out_file(out_file* out);

struct payload_source;

// Digests offset and devname (already filled in h) and the whole input (run.infile)
// while copying it to out at position at; fills h.digest and *size. With spool,
// what it drained of the input comes first. Returns 0, or -1 after saying why.
int torquell_digest(block_header& h, const run_settings& run, payload_source* src, int out, off_t at, uint32_t* size,
                    input_spool* spool = nullptr);

// Writes the block for the input into out: a reserved header slot, the
// payload, the trace, and then the header, which is the commit point of an
// append. With out->sync, an append flushes the slot (and the cut of a torn
// tail) before the payload, the payload before the header, and the header
// before the commit counts. Returns 0, or -1 after saying why; out then
// needs restoring.
int add_torquell(payload_source* src, out_file* out);

// Puts a new container in place of the output's name, atomically, its data
// flushed first, so that a power cut leaves the name on the old file or on
// the new one whole; with out->sync, the folder is flushed after. Returns 0,
// or -1 after saying why. An appended block needs no commit of its own.
// Either way, the container's tail record then says that its last block
// starts at out->block_pos (tail_record.h).
int commit_out_file(out_file* out);

// Closes and unlocks; undoes the run's changes unless it succeeded.
void close_out_file(out_file* out, bool succeeded);
