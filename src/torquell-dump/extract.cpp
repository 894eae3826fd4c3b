// -x: one block's payload written out. A file is written unnamed beside the
// one it replaces, and given its name once the payload is whole; a device or
// FIFO is written into; standard output is written as it is.
#include "extract.h"

#include "chunk_copy.h"
#include "dump_status.h"
#include "failure.h"
#include "hash_ring.h"
#include "io.h"
#include "md5_core.h"
#include "partial.h"
#include "payload_file.h"
#include "progress.h"
#include "sparse.h"
#include "whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// One run of -x: where the payload goes, the file it is written to, and
// what went wrong. A file appears whole or not at all (whole_file.h), so that
// a failure leaves no partial file.
struct extraction {
    std::string container;  // its name in messages
    std::string dest;       // where the payload goes, as -o gives it
    int fd = -1;
    whole_file whole;    // for a file: what fd is
    std::string target;  // the file replaced: the destination, or what its symlink names
    bool to_stdout = false;
    bool direct = false;    // a device or FIFO: written into, never replaced
    bool terminal = false;  // the device is a terminal, refused as -o - is
    bool done = false;
    bool unhashed = false;  // the payload's digest could not be computed
    payload_file file;      // the temporary file, written with holes
    bool holes = false;
    int err = 0;
    std::string err_file;
    block_info block;
};

// Closes what the payload was written to (standard output stays open), and
// removes the file written if it has a name, no longer guarding it.
void drop_temp(extraction* x)
{
    if (x->whole.fd >= 0)
        whole_file_discard(&x->whole);
    else if (x->fd >= 0 && !x->to_stdout)
        close(x->fd);
    x->fd = -1;
}

// A name the file written has meanwhile, removed by a signal.
void guard_named(const char* name, void*)
{
    guard_partial_file(name);
}

// The payload is in place: a signal no longer ends the run.
void payload_placed(void*)
{
    drop_partial(true);
}

// Looks at the destination, into *ds when *exists, and refuses one that is
// the container itself. However the container was named ("-" or a path)
// and wherever the payload goes (a path, or standard output opened on a
// file), it must never go into the container: the rename would replace it,
// a write to standard output would overwrite it. Devices that hold no data,
// such as /dev/null on both sides, are not at risk. Returns 0, or
// k_exit_trouble after saying why.
int look_at_destination(const container& c, const extraction* x, struct stat* ds, bool* exists)
{
    struct stat cs;
    if (fstat(c.fd, &cs) != 0)
        return fail(x->container, errno);
    // A destination that cannot be looked at is not taken for one that is
    // not there: what it is decides whether it is replaced or written into.
    *exists = x->to_stdout ? fstat(1, ds) == 0 : stat(x->dest.c_str(), ds) == 0;
    if (!*exists && !x->to_stdout && errno != ENOENT)
        return fail(x->dest, errno);
    const bool holds_data = S_ISREG(cs.st_mode) || S_ISBLK(cs.st_mode);
    if (holds_data && *exists && same_inode(*ds, cs)) {
        return fail_because(x->to_stdout ? "standard output" : x->dest, "is the container itself");
    }
    return 0;
}

// Decides how the payload reaches the file ds that is there under x->dest. A
// device or a FIFO is written into as it is: renaming a file over it would
// replace the node, and nothing would reach the device. A symlink stays, and
// the file it names is replaced. Returns 0, or k_exit_trouble after saying
// why.
int choose_existing(const struct stat& ds, extraction* x)
{
    if (S_ISDIR(ds.st_mode))
        return fail(x->dest, EISDIR);
    x->direct = !S_ISREG(ds.st_mode);
    if (x->direct)
        return 0;
    struct stat ls;
    if (lstat(x->dest.c_str(), &ls) != 0)
        return fail(x->dest, errno);
    if (S_ISLNK(ls.st_mode)) {
        std::unique_ptr<char, decltype(&free)> real(realpath(x->dest.c_str(), nullptr), &free);
        if (!real)
            return fail(x->dest, errno);
        x->target = real.get();
    }
    // The rename needs only the folder, but a file the user may not write is
    // not theirs to replace, as it would not be with ">".
    if (faccessat(AT_FDCWD, x->dest.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
        return fail(x->dest, errno);
    return 0;
}

// Decides how the payload reaches x->dest, before anything is read. Returns
// 0, or k_exit_trouble after saying why.
int choose_destination(const container& c, extraction* x)
{
    x->to_stdout = x->dest == "-";
    if (x->to_stdout && isatty(1)) {
        return fail_because("standard output", "is a terminal; give -o FILE");
    }
    struct stat ds;
    bool exists = false;
    if (int r = look_at_destination(c, x, &ds, &exists))
        return r;
    // A destination that is the file open on standard output, by whatever
    // name, is written into as -o - is: replacing it would leave the
    // descriptor on a deleted file, and lose what was written there before.
    // A terminal keeps its own refusal below.
    struct stat os;
    if (!x->to_stdout && exists && fstat(1, &os) == 0 && same_inode(os, ds) && !isatty(1))
        x->to_stdout = true;
    x->target = x->dest;
    if (!x->to_stdout && exists)
        return choose_existing(ds, x);
    return 0;
}

// Opens what the payload is written to, once its block is known whole.
// Returns 0, or 1 with x->err, x->err_file or x->terminal set.
int open_destination(extraction* x)
{
    if (x->to_stdout) {
        x->fd = 1;
        return 0;
    }
    if (x->direct) {
        x->fd = open(x->dest.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        x->err = x->fd < 0 ? errno : 0;
        x->terminal = x->fd >= 0 && isatty(x->fd);
        if (x->terminal) {
            close(x->fd);
            x->fd = -1;
            return 1;
        }
        if (x->err) {
            x->err_file = x->dest;
            return 1;
        }
        return 0;
    }
    x->whole.named = guard_named;
    x->whole.placed = payload_placed;
    x->fd = whole_file_open(&x->whole, folder_of(x->target), ".torquell-dump-", 0600);
    if (x->fd < 0) {
        x->err = errno;
        x->err_file = x->dest;
        return 1;
    }
    payload_file_open(&x->file, x->fd);
    x->holes = true;
    // A file replaced keeps its mode and owners, as one written over
    // with ">" would; a new one gets what the umask leaves.
    struct stat old;
    const bool there = stat(x->target.c_str(), &old) == 0;
    if (!there && errno != ENOENT) {
        x->err = errno;
        x->err_file = x->dest;
        return 1;
    }
    if (there && S_ISREG(old.st_mode)) {
        keep_access(x->fd, old, "torquell-dump", x->dest);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(x->fd, 0666 & ~mask) != 0)
            fprintf(stderr, "torquell-dump: warning: %s: could not give it mode %04o: %s\n", x->dest.c_str(),
                    static_cast<unsigned>(0666 & ~mask), strerror(errno));
    }
    return 0;
}

// Writes n bytes of the payload. Returns 0, or 1 with x->err and x->err_file
// set.
int write_out(extraction* x, const uint8_t* p, size_t n)
{
    // A device, a FIFO and standard output get every byte.
    if ((x->holes ? payload_file_write(&x->file, p, n) : write_all_fd(x->fd, p, n)) == 0)
        return 0;
    x->err = errno;
    x->err_file = x->to_stdout ? "standard output" : x->dest;
    return 1;
}

// Copies the payload of x->block, whole in the container file c, and checks
// its digest, in one pass: each chunk is read once (or not at all in a hole
// of the container), handed to the ring's thread to be hashed and written
// meanwhile. A payload of one chunk, or one for which no thread can be had,
// is hashed here between the read and the write. Returns 0, walk_read_failed
// with errno, or walk_stopped after a write failure (x->err) or a digest
// that could not be computed (x->unhashed).
int copy_block(const container& c, extraction* x)
{
    block_info& b = x->block;
    const byte_source src = source_of(c);
    md5_core md5;
    digest_core_begin(&md5, b.header, b.size);
    hash_ring* ring = nullptr;
    if (b.size > k_chunk_size && start_hash_ring(&ring) == 0)
        ring_hash_into(ring, &md5);
    uint8_t own[k_chunk_size];
    chunk_range range;
    range.src = &src;
    range.from = b.position + sizeof(block_header);
    range.len = b.size;
    // A chunk in a hole of the container is zeros, and is not read.
    hole_map holes;
    open_hole_map(c.fd, c.size, &holes);
    range.holes = &holes;
    int r = copy_chunks(
        &range, [ring, &own] { return ring ? ring_slot(ring) : own; },
        [&](const chunk& k) {
            if (ring)
                ring_hand_on(ring, k.n, k.zeros);
            else if (k.zeros)
                hash_zeros(&md5, k.n);
            else
                md5_core_update(&md5, k.bytes, k.n);
            const int w = write_out(x, k.bytes, k.n) != 0 ? walk_stopped : 0;
            progress_update(range.from + k.done + k.n);
            return w;
        });
    static_assert(walk_read_failed == -1, "a failed read of copy_chunks");
    const int err = errno;
    free_hash_ring(ring);  // every chunk handed on is hashed by now
    uint8_t digest[k_digest_len];
    x->unhashed = md5_core_end(&md5, digest) != 0;
    errno = err;
    if (r != 0)
        return r;
    if (x->unhashed)
        return walk_stopped;
    b.digest_ok = memcmp(digest, b.digest, sizeof digest) == 0;
    b.digest_checked = true;
    return 0;
}

// What the copy of block index came to, its walk having returned r with
// errno err after whole whole blocks: 0 once the block is whole and written,
// or the exit status after saying why, the file written removed.
int copy_status(const container& c, uint64_t index, extraction* x, int r, int err, uint64_t whole)
{
    if (r == walk_read_failed) {
        drop_temp(x);
        return fail(x->container, err);
    }
    if (x->terminal) {
        return fail_because(x->dest, "is a terminal; nothing written");
    }
    if (x->err) {
        drop_temp(x);
        return fail(x->err_file, x->err);
    }
    if (x->unhashed) {
        drop_temp(x);
        return fail_because(x->container,
                            "block " + std::to_string(index) + ": libcrypto's MD5 failed; its digest is not known");
    }
    if (!x->done) {
        drop_temp(x);
        std::string why = "no whole block " + std::to_string(index);
        if (!c.stream)
            why += " (it holds " + std::to_string(whole) + ")";
        return fail_because(x->container, why);
    }
    return 0;
}

// Walks c up to block index and writes its payload: from a file once the
// walk has found the block whole, from a stream as the walk passes it.
// Returns 0 once the block is whole and written, or the exit status after
// saying why.
int copy_payload(const container& c, uint64_t index, extraction* x)
{
    walk_events ev;
    walk_options opts;
    opts.verify = verify_none;
    opts.stop_after = index;
    if (c.stream) {
        opts.payloads_of = index;
        ev.on_payload_start = [x](const block_info&) { return open_destination(x); };
        ev.on_payload = [x](const uint8_t* p, size_t n) { return write_out(x, p, n); };
        ev.on_dropped = [x](const block_info&) {
            drop_temp(x);
            return 0;
        };
    }
    // The whole blocks before it are counted, for the message when there is
    // no block index: the walk then has gone through all of them.
    uint64_t whole = 0;
    ev.on_block = [x, &whole, index](const block_info& b) {
        ++whole;
        if (b.index == index) {
            x->block = b;
            x->done = true;
        }
        return 0;
    };
    ev.on_problem = [](const walk_problem&) { return 0; };
    int r = run_walk(c, opts, ev);
    if (r == 0 && x->done && !c.stream) {
        // The block is whole, and an append or a cut of a torn tail only
        // touches bytes after the last whole block (a replacement builds a
        // new file): its bytes can no longer change, so the lock is let go.
        // A payload piped into an append to this same container then flows
        // instead of waiting for that append, which waits for the lock.
        flock(c.fd, LOCK_UN);
        r = open_destination(x) != 0 ? walk_stopped : copy_block(c, x);
    }
    const int err = errno;
    progress_finish();
    return copy_status(c, index, x, r, err, whole);
}

// Puts the written payload where it belongs: the file given the
// destination's name, or the device closed. Returns 0, or the exit status
// after saying why.
int put_in_place(extraction* x)
{
    if (x->direct) {
        int fd = x->fd;
        x->fd = -1;
        if (close(fd) != 0)
            return fail(x->dest, errno);
    } else if (!x->to_stdout) {
        // Flushed before it has the name: the name never holds bytes that
        // have not reached the disk. It is closed once it has the name, which
        // it is given through its descriptor.
        if (payload_file_finish(&x->file) != 0 || (fsync(x->fd) != 0 && errno != EINVAL && errno != EROFS) ||
            whole_file_place(&x->whole, x->target, true) != 0) {
            const int err = errno;
            drop_temp(x);
            return fail(x->dest, err);
        }
        close(x->fd);
        x->fd = x->whole.fd = -1;
    }
    return 0;
}

// The status of a payload written: a block whose magic or digest is wrong
// was written all the same, and is said to be damaged.
int block_status(const std::string& container, const block_info& b)
{
    if (!b.magic_ok || !b.digest_ok) {
        std::string why = !b.magic_ok ? "bad magic " + hex32(get_le32(b.header.magic)) : "";
        if (!b.digest_ok)
            why += why.empty() ? "digest does not match" : ", and its digest does not match";
        say_failure(program_invocation_name, container,
                    "block " + std::to_string(b.index) + ": " + why + "; payload written anyway");
        return k_exit_damaged;
    }
    return k_exit_whole;
}

}  // namespace

int extract(const container& c, const std::string& name, uint64_t index, const std::string& dest)
{
    extraction x;
    x.container = name;
    x.dest = dest;
    int status = choose_destination(c, &x);
    if (status == 0)
        status = copy_payload(c, index, &x);
    if (status == 0)
        status = put_in_place(&x);
    return status == 0 ? block_status(name, x.block) : status;
}
