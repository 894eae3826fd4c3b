// The files torquell-dump has under way, and the signals that must not leave
// them behind: a run ended by SIGINT, SIGTERM, SIGHUP or SIGXFSZ (a write past
// a shell's file size limit) first removes what it had not finished.
#pragma once

#include "format.h"
#include "signals.h"  // hold_signals and release_signals, around a rename and its guard

#include <atomic>
#include <cstddef>
#include <cstdint>

// Installs the handlers: each erases the progress line and removes the
// guarded files, then ends the process by the same signal. Signals ignored
// when the run began stay ignored.
void install_partial_handlers();

// The temporary file -x writes, removed by a signal; nullptr guards none. The
// path is copied.
void guard_partial_file(const char* path);

// The -u folder open on dfd: a signal removes every payload given to
// guard_payload, the files given to guard_unpack_temp (one per slot, below
// k_unpack_temps; nullptr guards none), and the folder itself at
// created_path when this run created it (nullptr: it existed). Names are
// copied; dfd must stay open. width is that of the payloads' numbers
// (payload_file_name).
constexpr unsigned k_unpack_temps = 2;
void guard_unpack_folder(int dfd, const char* created_path, unsigned width);
void guard_unpack_temp(unsigned slot, const char* name);

// Guards the payload of block index with device name field devname, before
// its file is made under its final name. The guarded payloads are kept in
// memory a few at a time and in the unnamed file log (open for writing, at
// its start; -1 until the first payload) for the others, which the handler
// reads back. Returns 0, or -1 with errno when the log could not be written.
int guard_payload(int log, uint64_t index, const uint8_t devname[k_devname_len]);

// The longest payload file name, with its terminating zero.
constexpr size_t k_payload_name_max = 20 + 1 + k_devname_len + 4 + 1;

// The file name of a block's payload into name, k_payload_name_max bytes:
// NN-DEVNAME.bin, NN the block number zero-padded to width digits, and
// every byte of the device name's text outside A-Za-z0-9._- replaced by '_'.
// Safe in a signal handler. Returns its length.
size_t payload_file_name(char* name, uint64_t index, unsigned width, const uint8_t devname[k_devname_len]);

// Removes the guarded payloads now, as a signal would; with the signals held.
void remove_guarded_payloads();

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
