// Keeping the container whole: a failed or interrupted run puts the output
// back as it was, and the failure messages that name the files.
#pragma once

#include "run_settings.h"

#include <sys/types.h>

#include <string>

// SIGINT, SIGTERM, SIGHUP and SIGXFSZ restore the output and then end the
// process by the same signal. Signals ignored when the run began stay ignored.
// SIGPIPE is ignored, so that a closed standard output fails a write with
// EPIPE instead of ending the run after its block is in place.
void install_signal_handlers();

// From now on, a failure or a signal undoes this run's changes: the file open
// on fd is cut back to its first keep bytes (fd -1: none) and gets back the
// modification time it has now, and the file named unlink_path,
// when given, is removed. fd is duplicated; unlink_path must stay valid until
// the guard is dropped.
void guard_output(int fd, off_t keep, const char* unlink_path);

// As guard_output, for an output about to be cut back to keep whose len bytes
// from keep on are kept in the file open on saved: undoing the run puts them
// back too, and then the time. Both descriptors are duplicated.
void guard_cut_output(int fd, off_t keep, int saved, off_t len);

// Around the commit point: begin_commit holds the fatal signals back; once
// the block is in place, end_commit(true) stops guarding the output and lets
// no later signal end the run, whose exit status must then say that the block
// was added. end_commit(false) leaves the guard as it was.
void begin_commit();
void end_commit(bool committed);

// Call with the signals held, the moment a new container has the output's
// name: stops guarding the output, and no later signal ends the run.
void output_in_place();

// Undoes this run's changes to a guarded output, then stops guarding it.
void restore_output();

// The output is final: stops guarding it without touching it.
void release_output();

// False when standard output or error is the output file (as after
// ">>fw.img"): the trace or a message would be written into the container.
// Says so on the other one, unless it is the output file too.
bool streams_apart_from_output(const run_settings& run);

// Why a run fails, as the line on standard error says it.
constexpr const char* k_too_large = "larger than 4294967295 bytes, the most a block's 32-bit size field holds";
constexpr const char* k_same_file = "the input and the output are the same file";

// "ERROR: failed to open input (or output) image file: NAME" on standard
// output, then why on standard error: "ARGV0: NAME: REASON".
void report_input_unopened(const run_settings& run, const char* reason);
void report_output_unopened(const run_settings& run, const char* reason);

// Each says why on standard output as "ERROR: ...", then on standard error as
// "ARGV0: NAME: REASON".
void report_write_error(const run_settings& run, int err);
// "ERROR: failed to flush output image file: NAME" on standard output, then
// why on standard error, as report_output_unopened does.
void report_flush_error(const run_settings& run, int err);
// After a failed flush of its folder: the new container is in place, but a
// power cut may still bring back what the name held before.
void report_folder_flush_error(const run_settings& run, int err);
void report_read_error(const run_settings& run, int err);
void report_output_read_error(const run_settings& run, int err);
void report_too_large(const run_settings& run);
void report_changed(const run_settings& run);
// The pass over the input could not have its thread or memory.
void report_no_resources(const run_settings& run, int err);
