// Guarding the packer's output: the restore plan that a failure or a fatal
// signal carries out, the commit point that ends it, and the failure messages
// that name the files.
#include "output.h"

#include "failure.h"
#include "io.h"
#include "progress.h"
#include "signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The restore plan. It is read by the signal handler, so it is only changed
// with those signals blocked.
int s_fd = -1;
off_t s_keep = 0;
const char* s_unlink = nullptr;
int s_tail_fd = -1;
off_t s_tail_len = 0;
uint8_t s_tail_buf[4096];    // the handler may not allocate
struct timespec s_times[2];  // for futimens: access left as it is, modification as the guard began
bool s_has_times = false;
volatile sig_atomic_t s_guarded = 0;

// Takes the modification time of the file now guarded on s_fd, to put back
// with its bytes.
void note_times()
{
    struct stat st;
    s_has_times = s_fd >= 0 && fstat(s_fd, &st) == 0;
    if (s_has_times) {
        // A read is no change: the access time stays as the run's reads left it.
        s_times[0].tv_sec = 0;
        s_times[0].tv_nsec = UTIME_OMIT;
        s_times[1] = st.st_mtim;
    }
}

// Stops guarding the output, leaving it as it is.
void drop()
{
    if (!s_guarded)
        return;
    s_guarded = 0;
    if (s_fd >= 0)
        close(s_fd);
    if (s_tail_fd >= 0)
        close(s_tail_fd);
    s_fd = -1;
    s_tail_fd = -1;
    s_unlink = nullptr;
}

// Async-signal-safe (pread_up_to and pwrite_all make plain system calls and
// nothing else): copies the saved tail back behind the kept bytes. Returns
// false when it could not.
bool put_tail_back()
{
    for (off_t done = 0; done < s_tail_len;) {
        size_t want = sizeof s_tail_buf;
        if (s_tail_len - done < static_cast<off_t>(want))
            want = static_cast<size_t>(s_tail_len - done);
        ssize_t n = pread_up_to(s_tail_fd, s_tail_buf, want, done);
        if (n <= 0 || pwrite_all(s_fd, s_tail_buf, static_cast<size_t>(n), s_keep + done) != 0)
            return false;
        done += n;
    }
    return true;
}

// Async-signal-safe: only ftruncate, pread, pwrite, futimens, unlink and
// close. The times go back only with the bytes: a file left changed must
// look changed to make and its kind.
void undo()
{
    if (!s_guarded)
        return;
    if (s_fd >= 0 && ftruncate(s_fd, s_keep) == 0 && (s_tail_fd < 0 || put_tail_back()) && s_has_times &&
        futimens(s_fd, s_times) != 0) {
        // Not the file's owner: it keeps the time of the restore.
    }
    if (s_unlink)
        unlink(s_unlink);
    drop();
}

void on_fatal_signal(int sig)
{
    undo();
    progress_abandon();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered once the handler returns, by the default action
}

}  // namespace

void install_signal_handlers()
{
    catch_fatal_signals(on_fatal_signal);
    signal(SIGPIPE, SIG_IGN);
}

void guard_output(int fd, off_t keep, const char* unlink_path)
{
    hold_signals();
    drop();
    s_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    s_keep = keep;
    s_unlink = unlink_path;
    note_times();
    s_guarded = fd < 0 || s_fd >= 0;
    release_signals();
}

void guard_cut_output(int fd, off_t keep, int saved, off_t len)
{
    hold_signals();
    drop();
    s_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    s_tail_fd = fcntl(saved, F_DUPFD_CLOEXEC, 0);
    s_keep = keep;
    s_tail_len = len;
    note_times();
    s_guarded = s_fd >= 0 && s_tail_fd >= 0;
    release_signals();
}

void begin_commit()
{
    hold_signals();
}

void end_commit(bool committed)
{
    if (committed)
        output_in_place();
    release_signals();
}

void output_in_place()
{
    drop();
    discard_fatal_signals();
}

void restore_output()
{
    hold_signals();
    undo();
    release_signals();
}

void release_output()
{
    hold_signals();
    drop();
    release_signals();
}

bool streams_apart_from_output(const run_settings& run)
{
    const std::string& outfile = run.outfile;
    const bool out = open_on(STDOUT_FILENO, outfile), err = open_on(STDERR_FILENO, outfile);
    if (out && !err)
        say_failure(program_invocation_name, outfile, "standard output is the output image file");
    else if (err && !out)
        printf("ERROR: standard error is the output image file: %s\n", outfile.c_str());
    return !out && !err;
}

namespace {

void report_unopened(const char* what, const std::string& name, const char* reason)
{
    printf("ERROR: failed to open %s image file: %s\n", what, name.c_str());
    say_failure(program_invocation_name, name, reason);
}

}  // namespace

void report_input_unopened(const run_settings& run, const char* reason)
{
    report_unopened("input", run.infile, reason);
}

void report_output_unopened(const run_settings& run, const char* reason)
{
    report_unopened("output", run.outfile, reason);
}

void report_write_error(const run_settings& run, int err)
{
    printf("ERROR: failed to write output image file: %s: %s\n", run.outfile.c_str(), strerror(err));
    say_failure(program_invocation_name, run.outfile, strerror(err));
}

void report_flush_error(const run_settings& run, int err)
{
    printf("ERROR: failed to flush output image file: %s\n", run.outfile.c_str());
    say_failure(program_invocation_name, run.outfile, strerror(err));
}

void report_folder_flush_error(const run_settings& run, int err)
{
    printf("ERROR: failed to flush the folder of output image file: %s\n", run.outfile.c_str());
    say_failure(program_invocation_name, run.outfile,
                std::string("the new container is in place, but a power cut may bring back what the name held "
                            "before: ") +
                    strerror(err));
}

void report_read_error(const run_settings& run, int err)
{
    printf("ERROR: failed to read input image file: %s: %s\n", run.infile.c_str(), strerror(err));
    say_failure(program_invocation_name, run.infile, strerror(err));
}

void report_output_read_error(const run_settings& run, int err)
{
    printf("ERROR: failed to read output image file: %s: %s\n", run.outfile.c_str(), strerror(err));
    say_failure(program_invocation_name, run.outfile, strerror(err));
}

void report_too_large(const run_settings& run)
{
    printf("ERROR: input image file is too large: %s\n", run.infile.c_str());
    say_failure(program_invocation_name, run.infile, k_too_large);
}

void report_no_resources(const run_settings& run, int err)
{
    printf("ERROR: failed to start reading input image file: %s: %s\n", run.infile.c_str(), strerror(err));
    say_failure(program_invocation_name, run.infile, std::string("failed to start reading it: ") + strerror(err));
}

void report_changed(const run_settings& run)
{
    printf("ERROR: input image file changed while it was read: %s\n", run.infile.c_str());
    say_failure(program_invocation_name, run.infile, "changed while it was read");
}
