// The files torquell-dump has under way, and the signals that must not leave
// them behind: a run ended by SIGINT, SIGTERM, SIGHUP or SIGXFSZ (a write past
// a shell's file size limit) first removes what it had not finished.
#pragma once

#include "signals.h"  // hold_signals and release_signals, around a rename and its guard

#include <atomic>
#include <cstdint>

// Installs the handlers: each erases the progress line and removes the
// guarded files, then ends the process by the same signal. Signals ignored
// when the run began stay ignored.
void install_partial_handlers();

// The temporary file -x writes, removed by a signal; nullptr guards none. The
// path is copied.
void guard_partial_file(const char* path);

// The -u folder open on dfd: a signal removes the payloads .part-1 up to the
// count given to guard_parts, the files given to guard_unpack_temp (one per
// slot, below k_unpack_temps; nullptr guards none), and the folder itself at
// created_path when this run created it (nullptr: it existed). Names are
// copied; dfd must stay open.
constexpr unsigned k_unpack_temps = 2;
void guard_unpack_folder(int dfd, const char* created_path);
void guard_unpack_temp(unsigned slot, const char* name);
void guard_parts(uint64_t count);

// Removes the guarded files now, as a signal would, and guards nothing more:
// for a run that ends by an error no step below saw coming (no memory).
void remove_partial_files();

// The files are final, or a failure has removed them: nothing is guarded any
// more. With finished, a signal no longer ends the run either, so that its
// exit status tells what was written. Call with the signals held.
void drop_partial(bool finished);

// While -a writes into devices, where nothing can be taken back, a fatal
// signal only records itself in *caught (the first of them) and the writers
// stop at their next chunk, so that the run can say what it wrote; nullptr
// ends the deferral.
void defer_fatal_signals(std::atomic<int>* caught);

// Ends the process by sig, as the handler does.
void end_by_signal(int sig);
