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
int take_lock(int fd, int how, bool* locked)
{
    while (flock(fd, how) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
            *locked = false;
            return 0;
        }
        return -1;
    }
    *locked = true;
    return 0;
}

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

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

int lock_container(const std::string& path, int flags, int how, bool may_be_missing, container_lock* lock)
{
    unlock_container(lock);
    for (;;) {
        if (!resolve_links(path, &lock->target))
            return -1;
        const char* target = lock->target.c_str();
        // O_NONBLOCK: opening a FIFO put there meanwhile must not wait for a writer.
        int fd = open(target, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && (errno == EACCES || errno == EROFS) && (flags & O_ACCMODE) != O_RDONLY) {
            lock->write_error = errno;
            fd = open(target, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        }
        if (fd >= 0) {
            // The size is read once the lock is had: another run may have
            // added a block while this one waited.
            if (take_lock(fd, how, &lock->locked) != 0 || fstat(fd, &lock->st) != 0) {
                int err = errno;
                lock->lock_failed = true;
                close(fd);
                errno = err;
                return -1;
            }
            std::string now;
            struct stat st;
            if (resolve_links(path, &now) && now == lock->target && stat(target, &st) == 0 &&
                same_inode(st, lock->st)) {
                lock->fd = fd;
                return 0;
            }
            close(fd);  // replaced while we waited: lock the file that is there now
            continue;
        }
        if (errno != ENOENT || !may_be_missing)
            return -1;

        int dfd = open(folder_of(lock->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            // A missing folder means no file can be made there either.
            lock->lock_failed = errno != ENOENT && errno != ENOTDIR;
            return -1;
        }
        if (take_lock(dfd, LOCK_EX, &lock->locked) != 0) {
            int err = errno;
            lock->lock_failed = true;
            close(dfd);
            errno = err;
            return -1;
        }
        std::string now;
        struct stat st;
        if (resolve_links(path, &now) && now == lock->target && lstat(target, &st) != 0 && errno == ENOENT) {
            lock->folder_fd = dfd;
            return 0;
        }
        close(dfd);  // created while we waited: lock that file instead
    }
}

int lock_open_file(int fd, int how, bool* locked)
{
    return take_lock(fd, how, locked);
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
