// Keeping the container whole: runs on one output are serialized, every write
// is checked, and a failed or interrupted run puts the output back as it was.
#pragma once

#include <sys/types.h>

#include "io.h"

#include <string>

// Takes an exclusive advisory lock on the folder that holds path, which
// outlives any replacement of the file itself. Returns the descriptor that
// holds the lock, or -1 when the folder cannot be locked (the run then goes on
// unserialized).
int lock_output_folder(const std::string& path);

// SIGINT, SIGTERM, SIGHUP and SIGXFSZ restore the output and then end the
// process by the same signal. Signals ignored when the run began stay ignored.
void install_signal_handlers();

// From now on, a failure or a signal puts the output at path back to its first
// keep bytes, or removes it when keep is negative. fd is duplicated, so the
// caller may close its own descriptor.
void guard_output(int fd, off_t keep, const char* path);
void set_output_keep(off_t keep);

// Undoes this run's changes to a guarded output, then stops guarding it.
void restore_output();

// The output is final: stops guarding it without touching it.
void release_output();

void report_write_error(int err);

// Flushes and closes the output. With result 0 a failure of either becomes
// -1; whenever the result is not 0 the output is restored. Returns the result.
int finish_output(file_ptr out, int result);
