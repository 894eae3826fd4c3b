// The payload's one pass; see pipeline.h.
#include "pipeline.h"

#include "io.h"
#include "output.h"
#include "progress.h"
#include "settings.h"
#include "sparse.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Chunks in flight between the reader and the hasher. The hasher is the
// slower of the two, so a few chunks of lead keep it busy all the time.
constexpr size_t k_ring_slots = 8;

// A hole of the input goes through the ring in pieces of up to this many
// chunks: one slot, one wakeup and one write (or none) for each piece.
constexpr size_t k_hole_chunks = 16;

// A side that waits is woken only once the ring is half empty (the reader)
// or half full (the hasher), or at the end: each wakeup then comes with work
// for several chunks, instead of one per chunk.
constexpr size_t k_wake_mark = k_ring_slots / 2;

}  // namespace

// The chunks between the two threads. Slot i % k_ring_slots holds chunk i;
// chunks [hashed, filled) wait for the hasher, the others are free.
struct payload_ring {
    std::vector<uint8_t> bytes;
    size_t len[k_ring_slots] = {};
    bool zeros[k_ring_slots] = {};  // a hole: its slot was not filled, it stands for len zeros
    uint64_t filled = 0;
    uint64_t hashed = 0;
    bool closed = false;  // the reader is done, one way or another
    bool reader_waits = false;
    bool hasher_waits = false;
    std::mutex m;
    std::condition_variable reader_cv;
    std::condition_variable hasher_cv;
    md5_core* md5 = nullptr;  // set before the first chunk is handed on
    std::thread hasher;

    // Every page is touched now, so that memory does not grow with the input.
    payload_ring() : bytes(k_ring_slots * k_chunk_size, 0) {}
    uint8_t* slot(uint64_t i) { return bytes.data() + (i % k_ring_slots) * k_chunk_size; }
};

namespace {

void hash_zeros(md5_core* md5, size_t len)
{
    for (size_t done = 0; done < len; done += k_chunk_size)
        md5_core_update(md5, k_zero_chunk, len - done < k_chunk_size ? len - done : k_chunk_size);
}

void hash_chunks(payload_ring* r)
{
    std::unique_lock<std::mutex> lock(r->m);
    for (;;) {
        while (r->hashed == r->filled && !r->closed) {
            r->hasher_waits = true;
            r->hasher_cv.wait(lock);
        }
        r->hasher_waits = false;
        if (r->hashed == r->filled)
            return;
        uint64_t i = r->hashed;
        lock.unlock();
        const size_t k = i % k_ring_slots;
        if (r->zeros[k])
            hash_zeros(r->md5, r->len[k]);
        else
            md5_core_update(r->md5, r->slot(i), r->len[k]);
        lock.lock();
        r->hashed = i + 1;
        if (r->reader_waits && r->filled - r->hashed <= k_wake_mark) {
            r->reader_waits = false;
            r->reader_cv.notify_one();
        }
    }
}

// One read, at position at when it is given: a pipe hands on what it has at
// once rather than wait to fill the chunk. Returns the bytes read, 0 at the
// end, or -1.
ssize_t read_chunk(int fd, uint8_t* buf, size_t n, std::optional<off_t> at)
{
    for (;;) {
        ssize_t r = at ? pread(fd, buf, n, *at) : read(fd, buf, n);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// What the reader's side reads from and writes to, and what it has done.
struct pass_io {
    int in;
    uint64_t start;  // where the input's bytes begin
    off_t at;
    std::optional<uint64_t> expect;  // a regular file, read by position: its holes are skipped
    uint64_t limit;
    payload_pass* pass;
    hole_map holes;
    sparse_out out;
};

// Says that the input changed, unless it has the size it had at the start:
// bytes found in a hole are not read, so they tell nothing about its end.
int check_unchanged(const pass_io& io)
{
    struct stat st;
    if (fstat(io.in, &st) != 0) {
        report_read_error(errno);
        return -1;
    }
    if (io.pass->total != *io.expect || static_cast<uint64_t>(st.st_size) != io.start + *io.expect) {
        report_changed();
        return -1;
    }
    return 0;
}

// Takes the next chunk of the input into buf and writes it at its place.
// Chunks end where the output's do, so that its blocks of zeros can be left
// as holes. Chunks in a hole of the input are not read: *zeros says so, buf
// is left as it was, and up to k_hole_chunks of them are taken at once.
// Returns the length taken, 0 at the input's end, or -1 after saying why.
ssize_t take_chunk(pass_io* io, uint8_t* buf, bool* zeros)
{
    payload_pass* pass = io->pass;
    const off_t pos = io->at + static_cast<off_t>(pass->total);
    size_t want = k_chunk_size - static_cast<size_t>(pos % static_cast<off_t>(k_chunk_size));
    const uint64_t from = io->start + pass->total;
    *zeros = in_hole(&io->holes, from, want);
    for (size_t more = 1; *zeros && more < k_hole_chunks && in_hole(&io->holes, from, want + k_chunk_size); ++more)
        want += k_chunk_size;
    ssize_t n = static_cast<ssize_t>(want);
    if (!*zeros) {
        std::optional<off_t> by_position;
        if (io->expect)
            by_position = static_cast<off_t>(from);
        n = read_chunk(io->in, buf, want, by_position);
    }
    if (n < 0) {
        progress_finish();  // an error line never lands on a half-drawn one
        report_read_error(errno);
        return -1;
    }
    if (n == 0) {
        progress_finish();
        return io->expect ? check_unchanged(*io) : 0;
    }
    const size_t len = static_cast<size_t>(n);
    if (pass->total < k_peek_len) {
        // A pipe may give its first bytes a few at a time.
        const size_t room = k_peek_len - static_cast<size_t>(pass->total);
        memcpy(pass->peek + pass->total, *zeros ? k_zero_chunk : buf, len < room ? len : room);
    }
    if (pass->total + len > io->limit) {
        progress_finish();
        report_too_large();
        return -1;
    }
    if (io->expect && pass->total + len > *io->expect) {
        progress_finish();
        report_changed();
        return -1;
    }
    if (write_sparse(&io->out, *zeros ? nullptr : buf, len, pos) != 0) {
        progress_finish();
        report_write_error(errno);
        return -1;
    }
    pass->total += len;
    progress_update(pass->total);
    return n;
}

// The reader's side: fills slots, writes each one out and hands it on.
int read_and_write(payload_ring* r, pass_io* io)
{
    for (uint64_t i = 0;; ++i) {
        {
            std::unique_lock<std::mutex> lock(r->m);
            while (i - r->hashed >= k_ring_slots) {
                r->reader_waits = true;
                r->reader_cv.wait(lock);
            }
        }
        bool zeros = false;
        ssize_t n = take_chunk(io, r->slot(i), &zeros);
        if (n <= 0)
            return static_cast<int>(n);
        std::lock_guard<std::mutex> lock(r->m);
        r->len[i % k_ring_slots] = static_cast<size_t>(n);
        r->zeros[i % k_ring_slots] = zeros;
        r->filled = i + 1;
        if (r->hasher_waits && r->filled - r->hashed >= k_wake_mark) {
            r->hasher_waits = false;
            r->hasher_cv.notify_one();
        }
    }
}

// An input that fits one chunk, as far as is known: a second thread and a
// ring would cost more than its hashing, so it is read, written and hashed
// here.
int copy_small(pass_io* io, md5_core* md5)
{
    uint8_t buf[k_chunk_size];
    for (;;) {
        bool zeros = false;
        ssize_t n = take_chunk(io, buf, &zeros);
        if (n <= 0)
            return static_cast<int>(n);
        if (zeros)
            hash_zeros(md5, static_cast<size_t>(n));
        else
            md5_core_update(md5, buf, static_cast<size_t>(n));
    }
}

// Ends the hasher's wait for chunks, once they are all hashed, and its thread.
void stop_hasher(payload_ring* r)
{
    if (!r->hasher.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->closed = true;
        r->hasher_cv.notify_one();
    }
    r->hasher.join();
}

// The ring and its thread; throws what they throw when they cannot be had.
void start_hasher(payload_source* src)
{
    src->ring = new payload_ring;
    // Signals are for this thread, which writes and so must stop writing
    // while the output is restored: the hasher starts with all of them
    // blocked, from its first instruction on.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        src->ring->hasher = std::thread(hash_chunks, src->ring);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void report_no_resources(int err)
{
    printf("ERROR: failed to start reading input image file: %s: %s\n", g_infile->c_str(), strerror(err));
}

}  // namespace

int open_payload(int in, payload_source* src)
{
    src->in = in;
    struct stat st;
    if (fstat(in, &st) != 0) {
        report_read_error(errno);
        return -1;
    }
    // The size of a regular file is checked against what is read, but for
    // files that do not know their size (those of /proc say 0). Standard
    // input (-i -) is read from where it stands, as cat reads it.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const off_t at = lseek(in, 0, SEEK_CUR);
        src->start = static_cast<uint64_t>(at > 0 ? (at < st.st_size ? at : st.st_size) : 0);
        left -= src->start;
        src->expect = left;
    }
    if (S_ISREG(st.st_mode) && left <= k_chunk_size)
        return 0;
    try {
        start_hasher(src);
        return 0;
    } catch (const std::bad_alloc&) {
        report_no_resources(ENOMEM);
    } catch (const std::system_error& e) {
        report_no_resources(e.code().value());
    }
    close_payload(src);
    return -1;
}

int copy_payload(payload_source* src, int out, off_t at, uint64_t limit, md5_core* md5, payload_pass* pass)
{
    progress_start(src->expect.value_or(0));
    pass_io io = {src->in, src->start, at, src->expect, limit, pass, {}, {}};
    std::optional<uint64_t> size;
    if (src->expect)
        size = src->start + *src->expect;
    open_hole_map(src->in, size, &io.holes);
    // Its size says where the output has bytes already, which a hole must
    // not leave in place: only past it can zeros go unwritten.
    open_sparse_out(out, &io.out);
    int result = 0;
    payload_ring* r = src->ring;
    if (!r) {
        result = copy_small(&io, md5);
    } else {
        {
            std::lock_guard<std::mutex> lock(r->m);
            r->md5 = md5;
        }
        result = read_and_write(r, &io);
        stop_hasher(r);  // every chunk handed on is hashed by now
    }
    // Standard input may be shared: its offset is left where reading the
    // payload would have left it.
    if (src->expect && result == 0)
        lseek(src->in, static_cast<off_t>(src->start + pass->total), SEEK_SET);
    return result;
}

void close_payload(payload_source* src)
{
    if (!src->ring)
        return;
    stop_hasher(src->ring);
    delete src->ring;
    src->ring = nullptr;
}
