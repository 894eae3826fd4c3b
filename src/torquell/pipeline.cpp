// The payload's one pass; see pipeline.h.
#include "pipeline.h"

#include "failure.h"
#include "hash_ring.h"
#include "io.h"
#include "output.h"
#include "progress.h"
#include "sparse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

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
    const run_settings* run;  // names the files in messages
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
        report_read_error(*io.run, errno);
        return -1;
    }
    if (io.pass->total != *io.expect || static_cast<uint64_t>(st.st_size) != io.start + *io.expect) {
        report_changed(*io.run);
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
    const uint64_t from = io->start + pass->total;
    const size_t want = next_piece(&io->holes, from, pos, zeros);
    ssize_t n = static_cast<ssize_t>(want);
    if (!*zeros) {
        std::optional<off_t> by_position;
        if (io->expect)
            by_position = static_cast<off_t>(from);
        n = read_chunk(io->in, buf, want, by_position);
    }
    if (n < 0) {
        progress_finish();  // an error line never lands on a half-drawn one
        report_read_error(*io->run, errno);
        return -1;
    }
    if (n == 0) {
        progress_finish();
        return io->expect ? check_unchanged(*io) : 0;
    }
    const size_t len = static_cast<size_t>(n);
    note_peek(pass, *zeros ? k_zero_chunk : buf, len);
    if (pass->total + len > io->limit) {
        progress_finish();
        report_too_large(*io->run);
        return -1;
    }
    if (io->expect && pass->total + len > *io->expect) {
        progress_finish();
        report_changed(*io->run);
        return -1;
    }
    if (write_sparse(&io->out, *zeros ? nullptr : buf, len, pos) != 0) {
        progress_finish();
        report_write_error(*io->run, errno);
        return -1;
    }
    pass->total += len;
    progress_update(pass->total);
    return n;
}

// The reader's side: fills slots, writes each one out and hands it on.
int read_and_write(hash_ring* r, pass_io* io)
{
    for (;;) {
        bool zeros = false;
        ssize_t n = take_chunk(io, ring_slot(r), &zeros);
        if (n <= 0)
            return static_cast<int>(n);
        ring_hand_on(r, static_cast<size_t>(n), zeros);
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
            hash_zeros(md5, static_cast<uint64_t>(n));
        else
            md5_core_update(md5, buf, static_cast<size_t>(n));
    }
}

}  // namespace

int open_payload(int in, const run_settings& run, payload_source* src)
{
    src->in = in;
    src->run = &run;
    struct stat st;
    if (fstat(in, &st) != 0) {
        report_read_error(run, errno);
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
    if (start_hash_ring(&src->ring) == 0)
        return 0;
    report_no_resources(run, errno);
    return -1;
}

void note_peek(payload_pass* pass, const uint8_t* bytes, size_t len)
{
    if (pass->total >= k_peek_len)
        return;
    const size_t room = k_peek_len - static_cast<size_t>(pass->total);
    memcpy(pass->peek + pass->total, bytes, len < room ? len : room);
}

int copy_payload(payload_source* src, int out, off_t at, uint64_t limit, md5_core* md5, payload_pass* pass)
{
    progress_start(src->expect.value_or(0));
    pass_io io = {src->run, src->in, src->start, at, src->expect, limit, pass, {}, {}};
    std::optional<uint64_t> size;
    if (src->expect)
        size = src->start + *src->expect;
    open_hole_map(src->in, size, &io.holes);
    // Its size says where the output has bytes already, which a hole must
    // not leave in place: only past it can zeros go unwritten.
    open_sparse_out(out, &io.out);
    int result = 0;
    hash_ring* r = src->ring;
    if (!r) {
        result = copy_small(&io, md5);
    } else {
        ring_hash_into(r, md5);
        result = read_and_write(r, &io);
        stop_hash_ring(r);  // every chunk handed on is hashed by now
    }
    // Standard input may be shared: its offset is left where reading the
    // payload would have left it.
    if (src->expect && result == 0)
        lseek(src->in, static_cast<off_t>(src->start + pass->total), SEEK_SET);
    return result;
}

void close_payload(payload_source* src)
{
    free_hash_ring(src->ring);
    src->ring = nullptr;
}
