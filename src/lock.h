// Serializing the programs on one container: an advisory lock held on the
// container file itself, so that every path to it (symbolic links, hard links,
// other folders) takes the same lock.
#pragma once

#include <sys/stat.h>

#include <string>

struct container_lock {
    int fd = -1;         // the container, open; -1 when it does not exist yet
    int folder_fd = -1;  // held locked instead while the container does not exist
    std::string target;  // the path, with every symbolic link along the final name followed
    struct stat st {};   // of fd, when it is open
    bool locked = false; // false where the file system does not lock at all
    bool lock_failed = false;  // after a failure: the file could be opened, not locked
    int write_error = 0;  // why a file asked for O_RDWR was opened O_RDONLY instead
};

// Follows symbolic links from path until it names something that is not one
// (or nothing), so that a replacement goes onto the link's target. Returns
// false with errno ELOOP after too many links.
bool resolve_links(const std::string& path, std::string* target);

// Opens the container at path with flags (O_RDONLY, or O_RDWR, which falls
// back to O_RDONLY for a file that cannot be written) and locks it,
// shared (LOCK_SH) or exclusive (LOCK_EX), waiting for other holders. After
// the lock is had, the path is checked to still name the locked file (a
// rename may have put another in its place), and the wait starts again if not.
// A container that does not exist yet is, with may_be_missing, covered by an
// exclusive lock on its folder until this run creates it; without it, that is
// an error (ENOENT). Returns 0, or -1 with errno: the file or folder could not
// be opened, or the lock could not be had. A file system without locks is not
// an error; lock->locked then stays false.
int lock_container(const std::string& path, int flags, int how, bool may_be_missing, container_lock* lock);

// Locks the file already open on fd, shared (LOCK_SH) or exclusive
// (LOCK_EX), waiting for other holders, as lock_container does. Returns 0, or
// -1 with errno. A file system without locks is not an error; *locked then is
// false.
int lock_open_file(int fd, int how, bool* locked);

// Closes what lock_container opened, releasing the lock. Safe to call twice.
void unlock_container(container_lock* lock);
