// Serializing the programs on one container: the lock on the file itself.
#include "lock.h"

#include "io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

constexpr int k_max_links = 40;  // as the kernel allows in one path

// Waits for the lock; a file system that has no locks is not an error.
// While another holds it, wait's step runs between tries. Returns 0, or -1
// with errno (ECANCELED: the step gave up).
int take_lock(int fd, int how, bool* locked, const lock_waiter* wait)
{
    bool stepping = wait && wait->step;
    while (flock(fd, stepping ? how | LOCK_NB : how) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && stepping) {
            const int r = wait->step(wait->arg);
            if (r < 0) {
                errno = ECANCELED;
                return -1;
            }
            stepping = r > 0;
            continue;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
            *locked = false;
            return 0;
        }
        return -1;
    }
    *locked = true;
    return 0;
}

// Follows symbolic links from path until it names something that is not one
// (or nothing). Returns false with errno ELOOP after too many links.
bool resolve_links(const std::string& path, std::string* target)
{
    std::string p = path;
    for (int i = 0; i < k_max_links; ++i) {
        char buf[PATH_MAX];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
            // Not a link (or nothing at all): this is the name to use.
            *target = p;
            return true;
        }
        std::string link(buf, static_cast<size_t>(n));
        p = link[0] == '/' ? link : folder_of(p) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// Finds the name of the regular file st open on fd, that path led to: path
// itself when it is no link, else the name the kernel opened it by
// (/proc/self/fd), or, without /proc, path with its links followed. The name
// is the file itself, not a link to it, so a replacement goes onto the
// link's target. False when no name of it is found.
bool name_of_open_file(int fd, const std::string& path, const struct stat& st, std::string* target)
{
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && same_inode(now, st)) {
        *target = path;
        return true;
    }
    char buf[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
        target->assign(buf, static_cast<size_t>(n));
        if (lstat(target->c_str(), &now) == 0 && same_inode(now, st))
            return true;
    }
    return resolve_links(path, target) && lstat(target->c_str(), &now) == 0 && same_inode(now, st);
}

// Returned by a try at the lock that found the file replaced, or made,
// while it waited: the lock is to be taken again.
constexpr int k_try_again = 1;

// Gives up a try whose lock could not be had, keeping errno.
int lock_gave_up(int fd, container_lock* lock)
{
    const int err = errno;
    lock->lock_failed = err != ECANCELED;
    close(fd);
    errno = err;
    return -1;
}

// Locks the file open on fd, that path named, and keeps it when path still
// names it; *unnamed counts the tries at a writer's file whose own name was
// not found. Returns 0, k_try_again, or -1 with errno.
int lock_opened(const std::string& path, int fd, int how, bool writer, container_lock* lock, const lock_waiter* wait,
                int* unnamed)
{
    // The size is read once the lock is had: another run may have added a
    // block while this one waited.
    if (take_lock(fd, how, &lock->locked, wait) != 0 || fstat(fd, &lock->st) != 0)
        return lock_gave_up(fd, lock);
    struct stat st;
    bool same = stat(path.c_str(), &st) == 0 && same_inode(st, lock->st);
    lock->target = path;
    if (same && writer && S_ISREG(lock->st.st_mode) && !name_of_open_file(fd, path, lock->st, &lock->target)) {
        if (++*unnamed > k_max_links) {
            close(fd);
            errno = ELOOP;
            return -1;
        }
        same = false;
    }
    if (same) {
        lock->fd = fd;
        return 0;
    }
    close(fd);  // replaced while we waited: lock the file that is there now
    return k_try_again;
}

// Nothing is at path, and the kernel followed every link on the way to it
// (it refuses one that it may not follow with EACCES): the file is to be
// made where they lead, and its folder is locked until then. Returns 0,
// k_try_again, or -1 with errno.
int lock_folder(const std::string& path, container_lock* lock, const lock_waiter* wait)
{
    if (!resolve_links(path, &lock->target))
        return -1;
    const char* target = lock->target.c_str();
    int dfd = open(folder_of(lock->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        // A missing folder means no file can be made there either.
        lock->lock_failed = errno != ENOENT && errno != ENOTDIR;
        return -1;
    }
    if (take_lock(dfd, LOCK_EX, &lock->locked, wait) != 0)
        return lock_gave_up(dfd, lock);
    std::string now;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT && resolve_links(path, &now) && now == lock->target &&
        lstat(target, &st) != 0 && errno == ENOENT) {
        lock->folder_fd = dfd;
        return 0;
    }
    close(dfd);  // created while we waited: lock that file instead
    return k_try_again;
}

}  // namespace

int lock_container(const std::string& path, int flags, int how, bool may_be_missing, container_lock* lock,
                   const lock_waiter* wait)
{
    unlock_container(lock);
    const bool writer = (flags & O_ACCMODE) != O_RDONLY;
    int unnamed = 0;
    for (;;) {
        // The kernel follows the links, so that its protections apply: a
        // link another user planted in a sticky folder is refused (EACCES).
        // O_NONBLOCK: opening a FIFO put there meanwhile must not wait for a writer.
        int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
        int r;
        if (fd >= 0)
            r = lock_opened(path, fd, how, writer, lock, wait, &unnamed);
        else if (errno != ENOENT || !may_be_missing)
            return -1;
        else
            r = lock_folder(path, lock, wait);
        if (r != k_try_again)
            return r;
    }
}

int lock_open_file(int fd, int how, bool* locked)
{
    return take_lock(fd, how, locked, nullptr);
}

void unlock_container(container_lock* lock)
{
    if (lock->fd >= 0)
        close(lock->fd);
    if (lock->folder_fd >= 0)
        close(lock->folder_fd);
    lock->fd = -1;
    lock->folder_fd = -1;
    lock->locked = false;
    lock->lock_failed = false;
}
