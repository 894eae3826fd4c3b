// The plan of -a: every block of the container, the target it goes to and
// what is done with it, all checked before the first byte is written.
#pragma once

#include "container.h"
#include "format.h"
#include "sha256.h"

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum target_kind { kind_unknown, kind_block, kind_file };
enum block_action { action_write, action_skip, action_refused };
// What became of a block the run set out to write.
enum block_outcome {
    outcome_none,         // not to be written, or nothing was written yet
    outcome_not_started,  // the run stopped before its first byte
    outcome_cut_short,    // some of its bytes were written
    outcome_whole,        // all of them, as checked
    outcome_mismatch,     // all of them, but not the bytes that were checked
};

struct apply_block {
    uint64_t index = 0;     // from 1
    uint64_t position = 0;  // of its header in the container
    uint32_t size = 0;
    uint64_t offset = 0;       // the stored word, unsigned, in the block's byte order
    block_header header = {};  // as stored: its device name, and the digest its payload must give
    bool has_sha256 = false;   // a signed manifest's, which its payload must have
    uint8_t sha256[k_sha256_len] = {};
    size_t target = SIZE_MAX;  // in apply_plan::targets; none for a name refused
    block_action action = action_write;
    std::string reason;  // why it is skipped or refused; empty for none
    block_outcome outcome = outcome_none;
};

// The device name stored in b, up to its first zero byte.
std::string stored_devname(const apply_block& b);

struct apply_target {
    std::string name;  // the plain device name
    std::string path;  // DIR/NAME
    target_kind kind = kind_unknown;
    struct stat st {};
    uint64_t limit = 0;            // the largest end a block may have on it
    unsigned logical_block = 512;  // a block device's: what O_DIRECT aligns to
    int fd = -1;                   // open for reading and writing, once probed to be written
    size_t same_as = SIZE_MAX;     // an earlier target that is this same file or device
    std::string refusal;           // why it cannot be written; empty when it can
    bool wanted = false;           // a block is to be written to it
};

struct apply_plan {
    std::deque<apply_block> blocks;  // grows without copying what it holds: many blocks are no peak of two copies
    std::vector<apply_target> targets;
    std::vector<std::string> problems;  // the container's damage, and differences from the manifest
};

// The first of the targets that are the same file or device as target i:
// the one that is opened, and that the blocks of them all are written to.
inline size_t first_target(const apply_plan& p, size_t i)
{
    return p.targets[i].same_as == SIZE_MAX ? i : p.targets[i].same_as;
}

// Refuses block b, for why, unless it is already not to be written.
void refuse(apply_block* b, const std::string& why);

struct plan_options {
    std::string devices;            // the folder the targets are in
    std::vector<std::string> only;  // device names chosen, as given; none: all
    bool probe_only = false;        // nothing is kept open for writing (--dry-run, or a damaged container)
};

// Walks the container in c with every digest checked, into p->blocks and
// p->problems. Returns 0, or -1 with errno when it could not be read.
int gather_blocks(const container& c, apply_plan* p);

// Names a --only that no block of p is for; empty when each is for one.
std::string unknown_only(const apply_plan& p, const std::vector<std::string>& only);

// Decides each block's action: its name checked, its target looked at and
// probed (and, unless probe_only, kept open), every block checked to fit its
// target and no two to overlap on one. container is the container's own
// file, which is never a target.
void plan_targets(const plan_options& o, const struct stat& container, apply_plan* p);

// True when a block of p is refused.
bool plan_refused(const apply_plan& p);

// --skip-unchanged: each block to write whose target range already holds
// its bytes is skipped instead. Returns 0, or -1 with errno set and *what
// naming the target that could not be read (empty: the container).
int skip_unchanged(const byte_source& src, apply_plan* p, std::string* what);

// Closes every target that was opened.
void close_targets(apply_plan* p);
