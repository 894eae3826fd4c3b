// Opening the container torquell-dump reads, and walking it.
#include "container.h"

#include "dump_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int open_container(const std::string& name, container* c)
{
    struct stat st;
    if (name == "-") {
        c->fd = 0;
        if (fstat(0, &st) != 0)
            return fail(name, errno);
        if (!S_ISREG(st.st_mode)) {
            c->stream = true;
            return 0;
        }
        // A file given on standard input is read as a named one: under the
        // shared lock, so that an append in progress is not taken for a torn
        // tail, and from its first byte, whatever the descriptor's offset.
        bool locked = false;
        if (lock_open_file(0, LOCK_SH, &locked) != 0 || fstat(0, &st) != 0)
            return fail(name, errno);
        c->size = static_cast<uint64_t>(st.st_size);
        posix_fadvise(c->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return 0;
    }
    if (stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A FIFO is opened waiting for its writer, as a reader expects.
        c->fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (c->fd < 0)
            return fail(name, errno);
        c->stream = true;
        return 0;
    }
    // The packer holds this lock exclusively while it adds a block, so what
    // is read here is the container before or after an append, never during.
    if (lock_container(name, O_RDONLY, LOCK_SH, false, &c->lock) != 0)
        return fail(name, errno);
    c->fd = c->lock.fd;
    if (fstat(c->fd, &st) != 0)
        return fail(name, errno);
    if (S_ISDIR(st.st_mode))
        return fail(name, EISDIR);
    if (!S_ISREG(st.st_mode)) {
        int flags = fcntl(c->fd, F_GETFL);
        if (flags < 0 || fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return fail(name, errno);
        c->stream = true;
        return 0;
    }
    c->size = static_cast<uint64_t>(st.st_size);
    posix_fadvise(c->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

int run_walk(const container& c, const walk_options& opts, const walk_events& ev)
{
    const byte_source src = source_of(c);
    return c.stream ? walk_stream(c.fd, opts, ev) : walk_container(src, opts, ev);
}
