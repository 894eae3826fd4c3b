// Walking a container that can only be read once, from start to end: a pipe,
// a FIFO, standard input. Nothing is read twice and memory stays bounded, so
// a block's byte order has to be decided as its bytes go by.
//
// The rule: a header's size field gives two readings, the smaller one S and
// the larger L (one only, when both orders read the same). The payload is
// hashed as it passes, the digest of the first S bytes taken on the way.
//  - At S bytes, when the stream ends there, the next 4 bytes start a block
//    header, or the digest of those S bytes matches, the block is S bytes long.
//  - Otherwise the walk goes on to L; when the stream ends there, a header
//    starts there or the digest matches, the block is L bytes long.
//  - A stream that ends before the reading it is following ends leaves a
//    torn block (a good magic) or bytes that are not a block.
// Each outcome is then judged by judge_block, with the end of the stream as
// the end of the file where it has been seen, and a block that does not fit
// but whose digest matches is whole, as in a file. What a stream cannot tell:
// whether a block whose S reading ends right before a header was in fact L
// bytes long (a file's reader asks the digest then); and how many bytes follow
// a block that cannot be followed, until they have all been read.
#include "walk.h"

#include "progress.h"
#include "tiny_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The end of a stream whose end has not been seen: far enough that no reading
// of a 32-bit size reaches it.
constexpr uint64_t k_open_end = UINT64_MAX / 2;

// A stream is read into a buffer of this size, from a pipe raised to
// k_pipe_size where the system allows: a listing of many tiny blocks from a
// pipe of the default 64 KiB spent a sixth of its time in the kernel, waking
// the writer and being woken. Measured on 100,000 blocks of 16 bytes: 1.12
// of md5sum of the file with 64 KiB for both, 1.05 with these.
constexpr size_t k_stream_buffer = 256 * 1024;
constexpr int k_pipe_size = 1024 * 1024;

struct stream {
    int fd = -1;
    std::vector<uint8_t> buf;
    size_t head = 0, tail = 0;  // buffered bytes
    uint64_t pos = 0;           // stream position of buf[head]
    bool eof = false;
};

// Buffers at least n bytes (n much smaller than the buffer) unless the stream
// ends first. Returns how many are buffered, or -1 with errno.
long fill(stream* s, size_t n)
{
    if (s->tail - s->head >= n || s->eof)
        return static_cast<long>(s->tail - s->head);
    memmove(s->buf.data(), s->buf.data() + s->head, s->tail - s->head);
    s->tail -= s->head;
    s->head = 0;
    while (s->tail < n && !s->eof) {
        ssize_t r = read(s->fd, s->buf.data() + s->tail, s->buf.size() - s->tail);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            s->eof = true;
        s->tail += static_cast<size_t>(r);
        progress_update(s->pos + (s->tail - s->head));
    }
    return static_cast<long>(s->tail - s->head);
}

void consume(stream* s, size_t n)
{
    s->head += n;
    s->pos += n;
}

// Passes up to len bytes, hashing them into ctx (when given) and handing them
// to deliver (when given). Returns the bytes passed, fewer only at the end
// of the stream; -1 with errno when reading fails, -2 when deliver refused.
int64_t pass(stream* s, uint64_t len, MD5_CTX* ctx, const std::function<int(const uint8_t*, size_t)>* deliver)
{
    uint64_t done = 0;
    while (done < len) {
        long avail = fill(s, 1);
        if (avail < 0)
            return -1;
        if (avail == 0)
            break;
        size_t n = static_cast<size_t>(avail);
        if (n > len - done)
            n = static_cast<size_t>(len - done);
        const uint8_t* p = s->buf.data() + s->head;
        if (ctx)
            MD5Update(ctx, p, n);
        if (deliver && (*deliver)(p, n) != 0)
            return -2;
        consume(s, n);
        done += n;
    }
    return static_cast<int64_t>(done);
}

// Reads to the end of the stream; returns its size, or -1 with errno.
int64_t drain(stream* s)
{
    for (;;) {
        long avail = fill(s, 1);
        if (avail < 0)
            return -1;
        if (avail == 0)
            return static_cast<int64_t>(s->pos);
        consume(s, static_cast<size_t>(avail));
    }
}

// What comes right after a reading: the end of the stream, a block header,
// or neither. Returns 0, or -1 with errno.
int look_after(stream* s, bool* at_end, bool* header)
{
    long avail = fill(s, 4);
    if (avail < 0)
        return -1;
    *at_end = avail == 0;
    // Fewer than four bytes before the end count when they start a header.
    *header = starts_block(s->buf.data() + s->head, static_cast<size_t>(avail));
    return 0;
}

// For the block whose header h is buffered at pos, when the smaller reading
// of its size, small, is tiny: when the header and all of that reading are
// buffered, and the stream ends right after it or a block header starts
// there, the block is judged without a digest into *f, as the walk below
// would judge it. Consumes nothing. Returns 1 when it is whole then, 0 when
// the walk below must follow it, -1 with errno when reading fails.
int judge_tiny(stream* s, const block_header& h, uint64_t pos, uint32_t small, block_fit* f)
{
    const long avail = fill(s, sizeof h + small + 4);
    if (avail < 0)
        return -1;
    const size_t n = static_cast<size_t>(avail);
    if (n < sizeof h + small)
        return 0;
    // Fewer than four bytes after it are the end of the stream.
    const size_t after = n - sizeof h - small < 4 ? n - sizeof h - small : 4;
    const bool at_end = after == 0;
    const bool header = starts_block(s->buf.data() + s->head + sizeof h + small, after);
    if (!at_end && !header)
        return 0;
    const bool le_small = get_le32(h.size) == small;
    const uint64_t end = at_end ? pos + sizeof h + small : k_open_end;
    *f = judge_block(h, pos, end, header && le_small, header && !le_small);
    return f->kind == block_whole ? 1 : 0;
}

}  // namespace

int walk_stream(int fd, const walk_options& opts, const walk_events& ev)
{
    stream s;
    s.fd = fd;
    s.buf.resize(k_stream_buffer);
    // Not a pipe, or over the user's share of pipe memory: it stays as it is.
    fcntl(fd, F_SETPIPE_SZ, k_pipe_size);

    long avail = fill(&s, sizeof(image_header));
    if (avail < 0)
        return walk_read_failed;
    if (static_cast<size_t>(avail) < sizeof(image_header))
        return report_problem(ev.on_problem, problem_header, 0, 0,
                    "not a container: " + std::to_string(avail) + " bytes are too few for an image header")
                   ? walk_stopped
                   : 0;
    image_header ih;
    memcpy(&ih, s.buf.data() + s.head, sizeof ih);
    consume(&s, sizeof ih);
    if (ev.on_image && ev.on_image(ih) != 0)
        return walk_stopped;
    if (get_le32(ih.magic) != k_magic)
        return report_problem(ev.on_problem, problem_header, 0, 32,
                    "not a container: image header magic is " + hex32(get_le32(ih.magic)) + ", not " +
                        hex32(k_magic))
                   ? walk_stopped
                   : 0;

    // Tiny blocks are checked k_md5_lanes at a time, and told in order once
    // their digests are known: before anything else is told or returned.
    tiny_batch tiny;
    auto read_failed = [&] {
        const int err = errno;
        const int r = flush_tiny(&tiny, ev);
        errno = err;
        return r ? r : walk_read_failed;
    };
    for (uint64_t index = 1; index <= opts.stop_after; ++index) {
        const uint64_t pos = s.pos;
        avail = fill(&s, sizeof(block_header));
        if (avail < 0)
            return read_failed();
        if (static_cast<size_t>(avail) >= sizeof(block_header)) {
            block_header h;
            memcpy(&h, s.buf.data() + s.head, sizeof h);
            const uint32_t le = get_le32(h.size), small = std::min(le, reverse32(le));
            const bool deliver = opts.payloads_of == UINT64_MAX || opts.payloads_of == index;
            if (small <= k_tiny_payload && !deliver) {
                block_fit f;
                const int tiny_fit = judge_tiny(&s, h, pos, small, &f);
                if (tiny_fit < 0)
                    return read_failed();
                if (tiny_fit == 1) {
                    block_info b;
                    b.index = index;
                    b.position = pos;
                    fill_block(&b, h, f.order);
                    consume(&s, sizeof h);
                    if (opts.verify == verify_none) {
                        // Nothing waits: a walk that checks no digest queues none.
                        consume(&s, b.size);
                        if (report_magic(ev, b) != 0 || report_block(ev, b) != 0)
                            return walk_stopped;
                        continue;
                    }
                    queue_tiny(&tiny, b, h, s.buf.data() + s.head);
                    consume(&s, b.size);
                    if (tiny.count == k_md5_lanes && flush_tiny(&tiny, ev) != 0)
                        return walk_stopped;
                    continue;
                }
            }
        }
        if (flush_tiny(&tiny, ev) != 0)
            return walk_stopped;
        if (avail == 0)
            return 0;
        if (static_cast<size_t>(avail) < sizeof(block_header)) {
            block_header part;
            memset(&part, 0, sizeof part);
            memcpy(&part, s.buf.data() + s.head, static_cast<size_t>(avail));
            const bool torn = judge_block(part, pos, pos + static_cast<uint64_t>(avail), false, false).kind ==
                              block_short_header;
            return (torn ? report_problem(ev.on_problem, problem_torn, index, pos,
                                problem_at(index, pos) + " is torn: its header has " + std::to_string(avail) +
                                    " of 60 bytes")
                         : report_problem(ev.on_problem, problem_trailing, 0, pos,
                                std::to_string(avail) + " bytes at position " + std::to_string(pos) +
                                    " after the last block are not a block"))
                       ? walk_stopped
                       : 0;
        }
        block_header h;
        memcpy(&h, s.buf.data() + s.head, sizeof h);
        consume(&s, sizeof h);
        const uint64_t payload_pos = pos + sizeof h;
        if (judge_block(h, pos, k_open_end, false, false).kind == block_unfinished)
            return report_problem(ev.on_problem, problem_torn, index, pos,
                        problem_at(index, pos) + " is unfinished: its header was never written")
                       ? walk_stopped
                       : 0;

        const uint32_t le = get_le32(h.size), be = reverse32(le);
        const uint32_t small = std::min(le, be), large = std::max(le, be);
        const bool deliver = opts.payloads_of == UINT64_MAX || opts.payloads_of == index;
        block_info b;
        b.index = index;
        b.position = pos;
        b.header = h;
        if (deliver && ev.on_payload_start && ev.on_payload_start(b) != 0)
            return walk_stopped;
        const std::function<int(const uint8_t*, size_t)>* sink = deliver && ev.on_payload ? &ev.on_payload : nullptr;

        MD5_CTX ctx, ctx_small;
        digest_begin(&ctx, h);
        // Follow the smaller reading, then the larger one if need be; end is
        // the end of the stream once it has been seen, after_* whether a
        // header starts where a reading ends.
        uint64_t end = k_open_end;
        bool after_small = false, after_large = false;
        int64_t got = pass(&s, small, &ctx, sink);
        if (got == -2)
            return walk_stopped;
        if (got < 0)
            return walk_read_failed;
        ctx_small = ctx;
        bool at_end = false;
        if (static_cast<uint64_t>(got) < small) {
            end = s.pos;
        } else {
            if (look_after(&s, &at_end, &after_small) != 0)
                return walk_read_failed;
            if (at_end) {
                end = s.pos;
            } else if (!after_small && large > small && !digest_matches(ctx_small, h)) {
                got = pass(&s, large - small, &ctx, sink);
                if (got == -2)
                    return walk_stopped;
                if (got < 0)
                    return walk_read_failed;
                if (static_cast<uint64_t>(got) < large - small) {
                    end = s.pos;
                } else {
                    if (look_after(&s, &at_end, &after_large) != 0)
                        return walk_read_failed;
                    if (at_end)
                        end = s.pos;
                }
            }
        }
        const bool after_le = le == small ? after_small : after_large;
        const bool after_be = be == small ? after_small : after_large;
        block_fit f = judge_block(h, pos, end, after_le, after_be);
        const uint64_t passed = s.pos - payload_pos;
        bool digest_ok = false;
        if (f.kind == block_past_end || f.kind == block_bad) {
            if (passed >= small && digest_matches(ctx_small, h)) {
                f.order = le == be ? order_unknown : le == small ? order_little : order_big;
                digest_ok = true;
            } else if (passed >= large && large > small && digest_matches(ctx, h)) {
                f.order = le == large ? order_little : order_big;
                digest_ok = true;
            }
            if (digest_ok)
                f.kind = block_whole;
        }
        if (f.kind != block_whole) {
            // With only one reading followed, both cannot fit.
            if (deliver && ev.on_dropped && ev.on_dropped(b) != 0)
                return walk_stopped;
            if (f.kind == block_past_end) {
                const uint64_t room = end - payload_pos;
                const uint32_t promised = small > room ? small : large;
                return report_problem(ev.on_problem, problem_torn, index, pos,
                            problem_at(index, pos) + " is torn: its header promises " + std::to_string(promised) +
                                " bytes, " + std::to_string(room) + " remain")
                           ? walk_stopped
                           : 0;
            }
            int64_t total = end == k_open_end ? drain(&s) : static_cast<int64_t>(end);
            if (total < 0)
                return walk_read_failed;
            return report_problem(ev.on_problem, problem_trailing, 0, pos,
                        std::to_string(static_cast<uint64_t>(total) - pos) + " bytes at position " +
                            std::to_string(pos) + " after the last block are not a block")
                       ? walk_stopped
                       : 0;
        }
        fill_block(&b, h, f.order);
        // Every payload is hashed on the way; whether it counts as checked is
        // up to the walk's options, as for a file.
        b.digest_checked = deliver || opts.verify != verify_none;
        b.digest_ok = digest_ok || digest_matches(b.size == small ? ctx_small : ctx, h);
        if (report_magic(ev, b) != 0 || report_block(ev, b) != 0)
            return walk_stopped;
    }
    return flush_tiny(&tiny, ev);
}
