#include "output.h"

#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// SIGXFSZ is raised by our own write when it passes a file size limit; like
// the others, it ends the run, but only after the output is put back.
constexpr int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// The restore plan. It is read by the signal handler, so it is only changed
// with those signals blocked.
int s_fd = -1;
off_t s_keep = -1;
const char* s_path = nullptr;
volatile sig_atomic_t s_guarded = 0;

sigset_t fatal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_fatal_signals)
        sigaddset(&set, sig);
    return set;
}

struct signals_blocked {
    sigset_t old;
    signals_blocked()
    {
        sigset_t set = fatal_set();
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Stops guarding the output, leaving it as it is.
void drop()
{
    if (!s_guarded)
        return;
    s_guarded = 0;
    close(s_fd);
    s_fd = -1;
}

// Async-signal-safe: only ftruncate, unlink and close.
void undo()
{
    if (!s_guarded)
        return;
    if (s_keep < 0) {
        unlink(s_path);
    } else if (ftruncate(s_fd, s_keep) != 0) {
        // Nothing more can be done; the run fails either way.
    }
    drop();
}

void on_fatal_signal(int sig)
{
    undo();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered once the handler returns, by the default action
}

}  // namespace

int lock_output_folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void install_signal_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sa.sa_mask = fatal_set();
    for (int sig : k_fatal_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

void guard_output(int fd, off_t keep, const char* path)
{
    signals_blocked blocked;
    drop();
    s_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    s_keep = keep;
    s_path = path;
    s_guarded = s_fd >= 0;
}

void set_output_keep(off_t keep)
{
    signals_blocked blocked;
    s_keep = keep;
}

void restore_output()
{
    signals_blocked blocked;
    undo();
}

void release_output()
{
    signals_blocked blocked;
    drop();
}

void report_write_error(int err)
{
    printf("ERROR: failed to write output image file: %s: %s\n", g_outfile->c_str(), strerror(err));
}

int finish_output(file_ptr out, int result)
{
    FILE* f = out.release();
    if (fflush(f) != 0 && result == 0) {
        report_write_error(errno);
        result = -1;
    }
    if (fclose(f) != 0 && result == 0) {
        report_write_error(errno);
        result = -1;
    }
    if (result != 0)
        restore_output();
    else
        release_output();
    return result;
}
