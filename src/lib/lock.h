// Serializing the programs on one container: an advisory lock held on the
// container file itself, so that every path to it (symbolic links, hard links,
// other folders) takes the same lock.
#pragma once

#include <sys/stat.h>

#include <string>

struct container_lock {
    int fd = -1;               // the container, open; -1 when it does not exist yet
    int folder_fd = -1;        // held locked instead while the container does not exist
    std::string target;        // for a writer, the name of the file itself (or of the one to make), links followed
    struct stat st {};         // of fd, when it is open
    bool locked = false;       // false where the file system does not lock at all
    bool lock_failed = false;  // after a failure: the file could be opened, not locked
};

// What a run does while another holds the lock it waits for: step(arg) runs
// each time the lock is found held, and may itself wait a short while. It
// returns 1 to run again, 0 when it has nothing more to do (the lock is then
// waited for plainly), or -1 to give up the wait.
struct lock_waiter {
    int (*step)(void* arg) = nullptr;
    void* arg = nullptr;
};

// Opens the container at path with flags (O_RDONLY, or O_RDWR for a writer,
// which a file the user may not write refuses) and locks it, shared
// (LOCK_SH) or exclusive (LOCK_EX), waiting for other holders. The kernel
// follows the path's links, with its protections. After the lock is had,
// the path is checked to still name the locked file (a rename may have put
// another in its place), and the wait starts again if not; for a writer,
// target then names the regular file that was opened, or the one to make.
// A container that does not exist yet is, with may_be_missing, covered by an
// exclusive lock on its folder until this run creates it; without it, that is
// an error (ENOENT). Returns 0, or -1 with errno: the file or folder could not
// be opened, or the lock could not be had (ECANCELED: wait's step gave up).
// A file system without locks is not an error; lock->locked then stays false.
int lock_container(const std::string& path, int flags, int how, bool may_be_missing, container_lock* lock,
                   const lock_waiter* wait = nullptr);

// Locks the file already open on fd, shared (LOCK_SH) or exclusive
// (LOCK_EX), waiting for other holders, as lock_container does. Returns 0, or
// -1 with errno. A file system without locks is not an error; *locked then is
// false.
int lock_open_file(int fd, int how, bool* locked);

// Closes what lock_container opened, releasing the lock. Safe to call twice.
void unlock_container(container_lock* lock);
