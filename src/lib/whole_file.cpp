// Files that appear whole or not at all; see whole_file.h.
#include "whole_file.h"

#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

constexpr unsigned k_name_attempts = 100;

// A name in the folder that nothing has yet, as mkstemp makes them.
std::string fresh_name(const whole_file& w, unsigned attempt)
{
    static const char k_letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t v =
        static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^ (attempt * 0x9e3779b97f4a7c15ull);
    std::string name = w.folder + "/" + w.prefix;
    for (int i = 0; i < 8; ++i) {
        name += k_letters[v % 36];
        v /= 36;
    }
    return name;
}

void tell_named(whole_file* w, const char* name)
{
    if (w->named)
        w->named(name, w->arg);
}

// Makes a file under a fresh name. Returns its descriptor, or -1 with errno.
int open_named(whole_file* w, mode_t mode)
{
    for (unsigned attempt = 0; attempt < k_name_attempts; ++attempt) {
        std::string name = fresh_name(*w, attempt);
        hold_signals();  // a signal removes the file from the moment it exists
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int err = errno;
        if (fd >= 0) {
            w->temp_name = name;
            tell_named(w, w->temp_name.c_str());
        }
        release_signals();
        if (fd >= 0 || err != EEXIST) {
            errno = err;
            return fd;
        }
    }
    return -1;
}

// Links the unnamed file to name. Returns 0, or -1 with errno.
int link_to(const whole_file& w, const std::string& name)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(w.fd);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Gives the unnamed file a fresh name of its own. Returns 0, or -1 with errno.
int link_to_fresh_name(whole_file* w)
{
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = fresh_name(*w, attempt);
        hold_signals();
        w->temp_name = name;
        tell_named(w, w->temp_name.c_str());
        const int r = link_to(*w, name);
        const int err = errno;
        if (r != 0) {
            tell_named(w, nullptr);
            w->temp_name.clear();
        }
        release_signals();
        if (r == 0)
            return 0;
        if (err != EEXIST || attempt + 1 >= k_name_attempts) {
            errno = err;
            return -1;
        }
    }
}

}  // namespace

int whole_file_open(whole_file* w, const std::string& folder, const char* prefix, mode_t mode)
{
    w->folder = folder;
    w->prefix = prefix;
    w->temp_name.clear();
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0 && access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0) {
        w->fd = fd;
        return fd;
    }
    if (fd >= 0)
        close(fd);
    else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    w->fd = open_named(w, mode);
    return w->fd;
}

int whole_file_place(whole_file* w, const std::string& target, bool may_be_free)
{
    if (w->temp_name.empty() && may_be_free) {
        hold_signals();
        const int r = link_to(*w, target);
        const int err = errno;
        if (r == 0 && w->placed)
            w->placed(w->arg);
        release_signals();
        if (r == 0)
            return 0;
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
        // Made meanwhile: replace it.
    }
    // Linking onto an existing name is not possible: the file gets a name
    // of its own, which is then moved over the target's.
    if (w->temp_name.empty() && link_to_fresh_name(w) != 0)
        return -1;
    hold_signals();
    const int r = rename(w->temp_name.c_str(), target.c_str());
    const int err = errno;
    if (r == 0) {
        if (w->placed)
            w->placed(w->arg);
        w->temp_name.clear();
    }
    release_signals();
    errno = err;
    return r;
}

void whole_file_discard(whole_file* w)
{
    if (w->fd >= 0)
        close(w->fd);
    w->fd = -1;
    if (w->temp_name.empty())
        return;
    hold_signals();
    unlink(w->temp_name.c_str());
    tell_named(w, nullptr);
    w->temp_name.clear();
    release_signals();
}
