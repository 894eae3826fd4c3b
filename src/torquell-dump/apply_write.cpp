// Writing the plan of -a: one writer per target, on the reader's pool of
// threads; see apply_write.h.
#include "apply_write.h"

#include "io.h"
#include "md5_core.h"
#include "progress.h"
#include "sha256.h"
#include "verify.h"
#include "walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Bytes per read and write. Writes start on multiples of it on the target
// after the first, which ends on one; it is a multiple of every logical
// block size, so a read-back with O_DIRECT can use it too.
constexpr size_t k_write_chunk = 512 * 1024;
constexpr size_t k_buffer_align = 4096;

// The payload hashed again on its way to its target, to be compared with
// what was checked before the first write: its MD5, and its SHA-256 where a
// signed manifest gives it.
struct payload_check {
    md5_core md5;
    sha256_ctx sha;
};

void check_begin(payload_check* c, const apply_block& b)
{
    digest_core_begin(&c->md5, b.header, b.size);
    if (b.has_sha256)
        sha256_begin(&c->sha, b.size);
}

void check_add(payload_check* c, const apply_block& b, const uint8_t* p, size_t n)
{
    md5_core_update(&c->md5, p, n);
    if (b.has_sha256)
        sha256_update(&c->sha, p, n);
}

// Ends c. Returns 1 when the bytes are those of b's digests, 0 when they
// are not, or -1 when a digest could not be computed.
int check_end(payload_check* c, const apply_block& b)
{
    uint8_t digest[k_digest_len], sha[k_sha256_len];
    const bool md5_ok = md5_core_end(&c->md5, digest) == 0;
    const bool sha_ok = !b.has_sha256 || sha256_end(&c->sha, sha) == 0;
    if (!md5_ok || !sha_ok)
        return -1;
    const bool same = memcmp(digest, b.header.digest, k_digest_len) == 0 &&
                      (!b.has_sha256 || memcmp(sha, b.sha256, k_sha256_len) == 0);
    return same ? 1 : 0;
}

struct free_deleter {
    void operator()(uint8_t* p) const { free(p); }
};
using aligned_buffer = std::unique_ptr<uint8_t, free_deleter>;

// What every writer shares: the first failure, which stops them all.
struct writers {
    const byte_source* src = nullptr;
    const write_options* o = nullptr;
    apply_plan* p = nullptr;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::string failure, why;  // the file that failed first, and why
};

void fail_run(writers* w, const std::string& file, const std::string& why)
{
    std::lock_guard<std::mutex> lk(w->m);
    if (w->failure.empty()) {
        w->failure = file;
        w->why = why;
    }
    w->stop = true;
}

// True once the run is to stop: a writer failed, or a signal came.
bool stopping(writers* w)
{
    const int sig = w->o->caught ? w->o->caught->load() : 0;
    if (sig != 0)
        fail_run(w, w->o->container, std::string("stopped by SIG") + sigabbrev_np(sig));
    return w->stop.load();
}

std::string block_text(const apply_block& b)
{
    return "block " + std::to_string(b.index);
}

// Writes b's payload from the container to fd at b's offset, hashing it on
// the way. Returns 0, or -1 once the run is to stop.
int write_block(writers* w, int fd, const apply_target& t, apply_block* b, uint8_t* buf, std::atomic<uint64_t>* done)
{
    payload_check check;
    check_begin(&check, *b);
    uint64_t pos = b->position + sizeof(block_header), at = b->offset, left = b->size;
    int r = 0;
    while (left > 0 && r == 0) {
        size_t n = k_write_chunk - static_cast<size_t>(at % k_write_chunk);
        if (n > left)
            n = static_cast<size_t>(left);
        if (stopping(w)) {
            r = -1;
        } else if (read_at(*w->src, pos, buf, n) != 0) {
            fail_run(w, w->o->container, strerror(errno));
            r = -1;
        } else {
            check_add(&check, *b, buf, n);
            if (pwrite_all(fd, buf, n, static_cast<off_t>(at)) != 0) {
                fail_run(w, t.path, strerror(errno));
                r = -1;
            }
            b->outcome = outcome_cut_short;
        }
        *done += n;
        pos += n;
        at += n;
        left -= n;
    }
    const int same = check_end(&check, *b);
    if (r != 0)
        return r;
    b->outcome = same == 1 ? outcome_whole : outcome_mismatch;
    if (same == 0)
        fail_run(w, w->o->container,
                 block_text(*b) + ": its payload changed after it was checked; " + t.path + " holds the changed bytes");
    else if (same < 0)
        fail_run(w, w->o->container, block_text(*b) + ": its digest could not be computed again");
    return same == 1 ? 0 : -1;
}

// Reads back b from the block device t past the page cache, through rfd
// (opened with O_DIRECT, so reads are aligned to its logical block), and
// compares it with the digest. Returns 0, or -1 once the run is to stop.
int read_back(writers* w, int rfd, const apply_target& t, apply_block* b, uint8_t* buf, std::atomic<uint64_t>* done)
{
    payload_check check;
    check_begin(&check, *b);
    const uint64_t lbs = t.logical_block, from = b->offset, to = b->offset + b->size;
    uint64_t at = from / lbs * lbs;
    const uint64_t end = (to + lbs - 1) / lbs * lbs;
    int r = 0;
    while (at < end && r == 0) {
        const size_t n = end - at < k_write_chunk ? static_cast<size_t>(end - at) : k_write_chunk;
        if (stopping(w)) {
            r = -1;
        } else if (pread_up_to(rfd, buf, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            fail_run(w, t.path, "reading back " + block_text(*b) + ": " + strerror(errno ? errno : EIO));
            r = -1;
        } else {
            const uint64_t lo = at < from ? from : at, hi = at + n > to ? to : at + n;
            check_add(&check, *b, buf + (lo - at), static_cast<size_t>(hi - lo));
            *done += hi - lo;
        }
        at += n;
    }
    const int same = check_end(&check, *b);
    if (r != 0)
        return r;
    if (same != 1) {
        b->outcome = outcome_mismatch;
        fail_run(w, t.path, block_text(*b) + ": what was read back is not what was written");
        return -1;
    }
    return 0;
}

// Opens the block device open on fd again for reads that pass the page
// cache; where O_DIRECT is refused, drops the device's cached pages and
// reads through fd. Returns the descriptor to read from.
int open_read_back(int fd)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int rfd = open(self.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (rfd >= 0)
        return rfd;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return fd;
}

// Writes the blocks given, in order, to their target, then flushes it and
// reads back what a block device got. Returns 0, or -1 once the run is to
// stop.
int write_target(writers* w, const std::vector<size_t>& blocks, std::atomic<uint64_t>* done)
{
    apply_plan* p = w->p;
    const apply_target& t = p->targets[first_target(*p, p->blocks[blocks.front()].target)];
    void* mem = nullptr;
    if (posix_memalign(&mem, k_buffer_align, k_write_chunk) != 0) {
        fail_run(w, t.path, strerror(ENOMEM));
        return -1;
    }
    aligned_buffer buf(static_cast<uint8_t*>(mem));
    int r = 0;
    for (size_t i = 0; i < blocks.size() && r == 0; ++i)
        r = write_block(w, t.fd, t, &p->blocks[blocks[i]], buf.get(), done);
    // What was written is flushed even when the run stops: the outcomes
    // told then are what the target holds.
    if (fdatasync(t.fd) != 0) {
        fail_run(w, t.path, strerror(errno));
        return -1;
    }
    if (r != 0 || !w->o->verify || t.kind != kind_block)
        return r;
    const int rfd = open_read_back(t.fd);
    for (size_t i = 0; i < blocks.size() && r == 0; ++i)
        r = read_back(w, rfd, t, &p->blocks[blocks[i]], buf.get(), done);
    if (rfd != t.fd)
        close(rfd);
    return r;
}

}  // namespace

int write_blocks(const byte_source& src, const write_options& o, apply_plan* p, std::string* failure, std::string* why)
{
    // One job per target, its blocks in container order; names of one
    // target share its first's job.
    std::vector<std::vector<size_t>> jobs;
    std::vector<size_t> job_of(p->targets.size(), SIZE_MAX);
    uint64_t bytes = 0;
    for (size_t i = 0; i < p->blocks.size(); ++i) {
        apply_block& b = p->blocks[i];
        if (b.action != action_write)
            continue;
        const size_t first = first_target(*p, b.target);
        if (job_of[first] == SIZE_MAX) {
            job_of[first] = jobs.size();
            jobs.emplace_back();
        }
        jobs[job_of[first]].push_back(i);
        b.outcome = outcome_not_started;
        bytes += b.size * (o.verify && p->targets[b.target].kind == kind_block ? 2 : 1);
    }
    writers w;
    w.src = &src;
    w.o = &o;
    w.p = p;
    progress_start(bytes);
    hash_in_parallel(
        hasher_threads(), jobs.size(), bytes, 0,
        [&](size_t i, std::vector<uint8_t>&, std::atomic<uint64_t>* done) { return write_target(&w, jobs[i], done); });
    progress_finish();
    *failure = w.failure;
    *why = w.why;
    return w.failure.empty() ? 0 : -1;
}
