// torquell: packs a raw image, bound for a named device, into an image
// container, one block per run.
#include "failure.h"
#include "io.h"
#include "manifest_build.h"
#include "output.h"
#include "pipeline.h"
#include "run_settings.h"
#include "settings.h"
#include "writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// Opens the input ("-": standard input) and checks what can be checked
// before the output is touched. Returns its descriptor, or -1 after saying why.
int open_input(const run_settings& run)
{
    const std::string& infile = run.infile;
    int fd = infile == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(infile.c_str(), O_RDONLY | O_CLOEXEC);
    // With standard input closed, whatever opens its stand-in (-, /dev/stdin
    // by any of its names) would pack an empty image: it fails as reading the
    // closed descriptor does.
    if (fd >= 0 && is_stdin_stand_in(fd)) {
        close(fd);
        fd = -1;
        errno = EBADF;
    }
    if (fd < 0) {
        report_input_unopened(run, strerror(errno));
        return -1;
    }
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
        report_read_error(run, err);
    } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > k_max_payload) {
        report_too_large(run);
    } else {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return fd;
    }
    close(fd);
    return -1;
}

// True when the input is read as a stream (a pipe, FIFO, socket or
// terminal), which cannot be read again from its start.
bool is_stream(int in)
{
    struct stat st;
    return fstat(in, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

// Waits, outside the lock, until a pipe or other stream given as input has
// bytes or its end to give: a run must not hold the container's lock while
// its producer has yet to start, and that producer may be reading the same
// container under the shared lock (torquell-dump -x N -o - fw.img | ...).
void wait_for_input(int in)
{
    if (!is_stream(in))
        return;
    struct pollfd p = {in, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// A failure that is neither a read nor a write of the output (memory, a
// thread), met while the output was being judged or changed.
void report_update_error(const std::string& outfile, int err)
{
    printf("ERROR: failed to update output image file: %s: %s\n", outfile.c_str(), strerror(err));
    say_failure(program_invocation_name, outfile, strerror(err));
}

// A failure met before the output was touched, by none of the paths that
// name their file (memory, a thread): told against name, the output, or the
// command line while that is still being read.
void report_unexpected(const std::string& name, int err)
{
    printf("ERROR: %s: %s\n", program_invocation_name, strerror(err));
    say_failure(program_invocation_name, name, strerror(err));
}

}  // namespace

// Adds one block to the output container, as run says. Returns 0, or -1
// after saying why.
int build(const run_settings& run)
{
    install_signal_handlers();
    if (!streams_apart_from_output(run))
        return -1;

    // The input comes first, outside the lock: opening a FIFO may wait for
    // its writer, and an input that cannot be had leaves the output alone.
    int in = open_input(run);
    if (in < 0)
        return -1;
    if (same_file(in, run.outfile)) {
        printf("ERROR: input and output image file are the same file: %s\n", run.outfile.c_str());
        say_failure(program_invocation_name, run.outfile, k_same_file);
        close(in);
        return -1;
    }
    // The thread and memory of the pass are had before the output is touched.
    payload_source src;
    if (open_payload(in, run, &src) != 0) {
        close(in);
        return -1;
    }
    wait_for_input(in);

    int result = -1;
    out_file out;
    out.spool.in = is_stream(in) ? in : -1;  // drained while another run holds the lock
    out.sync = run.sync;
    out.run = &run;
    try {
        if (open_out_file(&out) != 0) {
            if (!out.reported)
                report_output_unopened(run, strerror(errno));
        } else if (add_torquell(&src, &out) == 0 && commit_out_file(&out) == 0) {
            result = 0;
        }
    } catch (const std::bad_alloc&) {
        report_update_error(run.outfile, ENOMEM);
    } catch (const std::system_error& e) {
        report_update_error(run.outfile, e.code().value());
    }
    close_out_file(&out, result == 0);
    close_payload(&src);
    close(in);
    return result;
}

int main(int argc, char** argv)
{
    reserve_standard_fds();
    int status = 255;
    // What a failure is told against: the output once the command line gave it.
    const auto blamed = [] { return g_outfile ? *g_outfile : std::string("command line"); };
    // No exception ends the run unexplained: those that reach here were
    // thrown before the output was touched.
    try {
        status = parse_args(argc, argv);
        if (status == 0) {
            const run_settings run = settings_of_run();
            status = g_manifest ? build_manifest(run) : build(run);
        }
    } catch (const std::bad_alloc&) {
        report_unexpected(blamed(), ENOMEM);
        status = 255;
    } catch (const std::system_error& e) {
        report_unexpected(blamed(), e.code().value());
        status = 255;
    }
    free_args();
    return status;
}
