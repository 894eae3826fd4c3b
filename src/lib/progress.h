// A progress line on standard error for long work (a pack, or a reader's walk
// that checks or writes payloads): bytes done, the total
// and a percentage when known, and the rate. It is drawn only when standard
// error is a terminal and the work is over 64 MiB, and erased at the end;
// standard output is never touched. Calls come from one thread, and none of
// them changes errno.
#pragma once

#include <cstdint>

// Starts a progress line for work of total bytes (0 when the total is not known).
void progress_start(uint64_t total);
// Records that done bytes of the work are done; redraws at most about ten times a second.
void progress_update(uint64_t done);
// Erases the line, if one was drawn, for other output to the terminal; an
// update draws it again, at the pace of the redraws.
void progress_clear();
// Erases the line, if one was drawn, and ends it.
void progress_finish();
// As progress_finish, but async-signal-safe: for a run ended by a signal.
void progress_abandon();
