// The targets of -a: device names made plain, and block devices and
// regular files looked at, probed and opened for writing.
#pragma once

#include "apply_plan.h"

#include <sys/stat.h>

#include <string>

// The name a block's stored device name stands for: the name itself, or
// what follows one leading "/dev/". Returns an empty string, and *why, for
// a name that is not plain (empty, "." or "..", or holding a "/"): it would
// reach outside the devices folder.
std::string plain_devname(const std::string& stored, std::string* why);

// Looks at what t->path names, links followed: its kind and identity, or
// t->refusal when it is not a block device or a regular file.
void look_at_target(apply_target* t);

// True when a and b, each a block device or a regular file, are one target.
bool same_target(const struct stat& a, const struct stat& b);

// True when one of a and b is a loop device whose backing file is the other:
// two targets, one storage, whose offsets need not even line up.
bool loop_over(const struct stat& device, const struct stat& file);

// Probes t, looked at and found to be a target: a block device is opened
// exclusively (O_EXCL, which a mounted or otherwise held device refuses) and
// must not be read-only; a regular file must be writable. Sets t->limit, the
// end no block may pass, and t->refusal when it cannot be written. With
// probe_only nothing stays open, and a regular file is not opened for
// writing at all; otherwise t->fd is open for reading and writing.
void probe_target(apply_target* t, bool probe_only);
