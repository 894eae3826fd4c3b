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

#include "hash_ring.h"
#include "io.h"
#include "next_block.h"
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

// What the watch over a block keeps in memory before it writes to a file.
constexpr size_t k_kept_in_memory = 1024 * 1024;

// A stream is read into a buffer of this size, from a pipe raised to
// k_pipe_size where the system allows: a listing of many tiny blocks from a
// pipe of the default 64 KiB spent a sixth of its time in the kernel, waking
// the writer and being woken. Measured on 100,000 blocks of 16 bytes: 1.12
// of md5sum of the file with 64 KiB for both, 1.05 with these.
constexpr size_t k_stream_buffer = 256 * 1024;
constexpr int k_pipe_size = 1024 * 1024;

// With payloads_beside, a size reading longer than this is passed through
// the ring; one chunk or less stays on the walk's thread, where the ring's
// wakeups would cost more than the overlap gains (it is drained at the end
// of each reading). Measured on -m from a pipe, paired against all on the
// walk's thread, at a load of about 7 on 15 cores: 0.97 at blocks of 64 KiB
// + 1, 0.94 at 128 KiB, 0.90 at 256 KiB, 0.66 at 1 MiB. With more threads
// ready to run than cores (a load of 16), the wakeups wait for a core:
// 1.10 at 64 KiB + 1, 1.05 at 128 KiB.
constexpr uint64_t k_beside_from = k_chunk_size;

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

// What the walk keeps of a block it follows, for the search past it should
// it be damage: from the first magic after the block's own, every byte of the
// stream is kept (in memory up to k_kept_in_memory, then in an unnamed file
// at its position), so that the search and the walk after it read the same
// bytes as in a file; and whether every byte from the block's header on is
// one value, as padding is.
struct look_back {
    std::vector<uint8_t> mem;  // what is kept, from mem_from on, while it is small
    uint64_t mem_from = 0;
    int fd = -1;           // the spool, made when first needed
    bool in_file = false;  // what is kept is in the spool, at its positions
    bool keeping = false;  // the spool holds the stream's bytes from `from` on
    uint64_t from = 0;     // the first magic seen after the block's own
    uint64_t min_pos = 0;  // where a magic may start: past the block's own
    uint8_t last[3] = {};  // the stream's last bytes before `last_end`
    size_t last_len = 0;
    uint64_t last_end = 0;
    int lost_errno = 0;   // why the spool could not be written, once it could not
    bool uniform = true;  // every byte so far is `value`, 0x00 or 0xff
    bool value_set = false;
    uint8_t value = 0;
};

// Starts keeping watch from a block's header at pos. What the spool holds
// is let go; were that to fail, the bytes left in it lie before any that a
// later search reads.
void start_look_back(look_back* lb, uint64_t pos)
{
    if (lb->in_file && ftruncate(lb->fd, 0) != 0) {
        // Only space is lost.
    }
    const int fd = lb->fd;
    std::vector<uint8_t> mem;
    mem.swap(lb->mem);
    mem.clear();
    *lb = look_back();
    lb->fd = fd;
    lb->mem.swap(mem);  // its room is kept for the next block
    lb->min_pos = pos + 1;
    lb->last_end = pos;
}

// Keeps n bytes at position at, the next after those kept: in memory while
// they are few, then in the spool, made when first needed.
int keep(look_back* lb, const uint8_t* p, size_t n, uint64_t at)
{
    if (!lb->in_file) {
        if (lb->mem.empty())
            lb->mem_from = at;
        if (lb->mem.size() + n <= k_kept_in_memory) {
            lb->mem.insert(lb->mem.end(), p, p + n);
            return 0;
        }
        if (lb->fd < 0) {
            const char* tmp = getenv("TMPDIR");
            lb->fd = open_unnamed(tmp && *tmp ? tmp : "/tmp");
            if (lb->fd < 0)
                return -1;
        }
        if (pwrite_all(lb->fd, lb->mem.data(), lb->mem.size(), static_cast<off_t>(lb->mem_from)) != 0)
            return -1;
        lb->mem.clear();
        lb->in_file = true;
    }
    return pwrite_all(lb->fd, p, n, static_cast<off_t>(at));
}

// Gives up keeping the stream's bytes, which could not be written: a search
// past damage is then not possible, and the walk says so, but a whole
// container is walked all the same.
void lose(look_back* lb)
{
    lb->lost_errno = errno ? errno : EIO;
    lb->keeping = false;
}

// The first position, at or past lb->min_pos, where the magic starts in the
// stream's last bytes and the n at p (which start at at), or UINT64_MAX.
uint64_t first_magic(const look_back& lb, const uint8_t* p, size_t n, uint64_t at)
{
    uint8_t magic[4];
    put_le32(magic, k_magic);
    uint8_t seam[6];
    const size_t head = n < 3 ? n : 3;
    memcpy(seam, lb.last, lb.last_len);
    memcpy(seam + lb.last_len, p, head);
    const uint64_t seam_at = at - lb.last_len;
    for (size_t i = 0; i + 4 <= lb.last_len + head && i < lb.last_len; ++i)
        if (memcmp(seam + i, magic, 4) == 0 && seam_at + i >= lb.min_pos)
            return seam_at + i;
    for (size_t i = 0; i + 4 <= n; ++i) {
        i += find_magic(p + i, n - i);
        if (i + 4 > n)
            break;
        if (at + i >= lb.min_pos)
            return at + i;
    }
    return UINT64_MAX;
}

// Watches n bytes of the stream at position at, the next after those seen.
void watch(look_back* lb, const uint8_t* p, size_t n, uint64_t at)
{
    if (n == 0)
        return;
    if (lb->uniform) {
        if (!lb->value_set) {
            lb->value = p[0];
            lb->value_set = true;
        }
        lb->uniform = (lb->value == 0x00 || lb->value == 0xff) && all_bytes(p, n, lb->value);
    }
    if (lb->keeping) {
        if (keep(lb, p, n, at) != 0)
            lose(lb);
    } else if (const uint64_t c = lb->lost_errno ? UINT64_MAX : first_magic(*lb, p, n, at); c != UINT64_MAX) {
        lb->keeping = true;
        lb->from = c;
        if (keep(lb, lb->last, lb->last_len, at - lb->last_len) != 0 || keep(lb, p, n, at) != 0)
            lose(lb);
    }
    // The last three bytes seen, for a magic across two pieces.
    uint8_t all[6];
    memcpy(all, lb->last, lb->last_len);
    const size_t tail = n < 3 ? n : 3;
    memcpy(all + lb->last_len, p + n - tail, tail);
    const size_t total = lb->last_len + tail;
    const size_t keep_len = total < 3 ? total : 3;
    memmove(lb->last, all + total - keep_len, keep_len);
    lb->last_len = keep_len;
    lb->last_end = at + n;
}

// Starts watching the block whose header h is at pos.
void watch_header(look_back* lb, const block_header& h, uint64_t pos)
{
    start_look_back(lb, pos);
    watch(lb, reinterpret_cast<const uint8_t*>(&h), sizeof h, pos);
}

// Passes up to len bytes, hashing them into ctx (when given), handing them
// to deliver (when given) and watching them through lb (when given). Returns the bytes passed, fewer only at the end
// of the stream; -1 with errno when reading fails, -2 when deliver refused.
int64_t pass(stream* s, uint64_t len, MD5_CTX* ctx, const std::function<int(const uint8_t*, size_t)>* deliver,
             look_back* lb)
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
        if (lb)
            watch(lb, p, n, s->pos);
        consume(s, n);
        done += n;
    }
    return static_cast<int64_t>(done);
}

// As pass, with the hashing and the handing over on the ring's threads: the
// bytes are copied into its slots as they are read, and the ring is drained
// before it returns, so that ctx and deliver are the caller's again.
int64_t pass_beside(stream* s, uint64_t len, MD5_CTX* ctx, const std::function<int(const uint8_t*, size_t)>* deliver,
                    look_back* lb, hash_ring* ring)
{
    md5_core md5;
    md5.md = *ctx;
    ring_hash_into(ring, &md5);
    ring_feed_into(ring, deliver);
    uint64_t done = 0;
    size_t in_slot = 0;
    uint8_t* slot = nullptr;
    int err = 0;
    while (done < len) {
        long avail = fill(s, 1);
        if (avail <= 0) {
            err = avail < 0 ? errno : 0;
            break;
        }
        const uint64_t room = std::min<uint64_t>(len - done, k_chunk_size - in_slot);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(avail), room));
        if (!slot)
            slot = ring_slot(ring);
        memcpy(slot + in_slot, s->buf.data() + s->head, n);
        if (lb)
            watch(lb, s->buf.data() + s->head, n, s->pos);
        consume(s, n);
        done += n;
        in_slot += n;
        if (in_slot == k_chunk_size) {
            ring_hand_on(ring, in_slot, false);
            slot = nullptr;
            in_slot = 0;
        }
    }
    if (in_slot > 0)
        ring_hand_on(ring, in_slot, false);
    const bool refused = ring_drain(ring) != 0;
    *ctx = md5.md;
    if (err) {
        errno = err;
        return -1;
    }
    return refused ? -2 : static_cast<int64_t>(done);
}

// Reads to the end of the stream, watching the bytes through lb; returns
// its size, or -1 with errno.
int64_t drain(stream* s, look_back* lb)
{
    for (;;) {
        long avail = fill(s, 1);
        if (avail < 0)
            return -1;
        if (avail == 0)
            return static_cast<int64_t>(s->pos);
        watch(lb, s->buf.data() + s->head, static_cast<size_t>(avail), s->pos);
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

// Returned by the steps of a walk that lets it go on to the next block.
constexpr int k_next = 1;
// Returned by the tiny path when the block is for the walk that follows it.
constexpr int k_not_tiny = 2;

// The two readings of a header's size field.
struct readings {
    uint32_t le = 0, be = 0;
    uint32_t small = 0, large = 0;
};

readings readings_of(const block_header& h)
{
    readings r;
    r.le = get_le32(h.size);
    r.be = reverse32(r.le);
    r.small = std::min(r.le, r.be);
    r.large = std::max(r.le, r.be);
    return r;
}

// The ring that takes a walk's long readings, when its payloads go beside:
// started with the first reading that needs it.
struct beside_ring {
    bool wanted = false;
    hash_ring* ring = nullptr;
    bool failed = false;  // it could not be started: all stays on the walk's thread
};

// The ring for a reading of len bytes, or null when it is passed on the
// walk's thread.
hash_ring* ring_for(beside_ring* b, uint64_t len)
{
    if (!b->wanted || len <= k_beside_from)
        return nullptr;
    if (!b->ring && !b->failed)
        b->failed = start_hash_ring(&b->ring, true) != 0;
    return b->ring;
}

// What following a block's payload saw: the digests of the smaller reading
// and of all that was passed, the end of the stream once it has been seen,
// and whether a header starts where either reading ends.
struct followed {
    MD5_CTX ctx, ctx_small;
    uint64_t end = k_open_end;
    bool after_small = false, after_large = false;
    look_back* lb = nullptr;        // watches the bytes passed
    beside_ring* beside = nullptr;  // takes long readings, when payloads go beside
};

// What the walk over a stream carries from block to block.
struct stream_walk {
    stream s;
    const walk_options* opts = nullptr;
    const walk_events* ev = nullptr;
    // Tiny blocks are checked k_md5_lanes at a time, and told in order once
    // their digests are known: before anything else is told or returned.
    tiny_batch tiny;
    look_back lb;  // for the block being followed
    beside_ring beside;
};

// Reads and tells the image header. Returns k_next when blocks follow it, or
// what the walk returns.
int stream_image_header(stream* s, const walk_events& ev)
{
    const long avail = fill(s, sizeof(image_header));
    if (avail < 0)
        return walk_read_failed;
    if (static_cast<size_t>(avail) < sizeof(image_header))
        return report_too_short(ev, static_cast<uint64_t>(avail));
    image_header ih;
    memcpy(&ih, s->buf.data() + s->head, sizeof ih);
    consume(s, sizeof ih);
    if (ev.on_image && ev.on_image(ih) != 0)
        return walk_stopped;
    if (get_le32(ih.magic) != k_magic)
        return report_image_magic(ev, get_le32(ih.magic));
    return k_next;
}

// The index-th block at pos, whose header is buffered, when it is tiny and
// its end is in the buffer: judged whole by judge_tiny, it is told at once
// or waits with the tiny ones. Returns k_not_tiny when the walk must follow
// it, otherwise k_next or what the walk returns.
int walk_tiny(stream_walk* sw, uint64_t index, uint64_t pos)
{
    stream* s = &sw->s;
    block_header h;
    memcpy(&h, s->buf.data() + s->head, sizeof h);
    const uint32_t small = readings_of(h).small;
    if (small > k_tiny_payload || wants_payload(*sw->opts, index))
        return k_not_tiny;
    block_fit f;
    const int tiny_fit = judge_tiny(s, h, pos, small, &f);
    if (tiny_fit < 0)
        return flush_after_failure(&sw->tiny, *sw->ev);
    if (tiny_fit != 1)
        return k_not_tiny;
    // Filled where it waits, if it does; fill_block and these set every field.
    block_info& b = *tiny_slot(&sw->tiny);
    b.index = index;
    b.position = pos;
    fill_block(&b, h, f.order);
    b.digest_checked = b.digest_ok = false;
    consume(s, sizeof h);
    if (sw->opts->verify == verify_none) {
        // Nothing waits: a walk that checks no digest queues none.
        consume(s, b.size);
        if (report_magic(*sw->ev, b) != 0 || report_block(*sw->ev, b) != 0)
            return walk_stopped;
        return k_next;
    }
    queue_tiny(&sw->tiny, b, h, s->buf.data() + s->head);
    consume(s, b.size);
    if (sw->tiny.count == k_md5_lanes && flush_tiny(&sw->tiny, *sw->ev) != 0)
        return walk_stopped;
    return k_next;
}

// The avail bytes at pos, fewer than a block header, that end the stream.
int report_short_end(const walk_events& ev, const stream& s, uint64_t index, uint64_t pos, long avail)
{
    block_header part;
    memset(&part, 0, sizeof part);
    memcpy(&part, s.buf.data() + s.head, static_cast<size_t>(avail));
    const uint64_t n = static_cast<uint64_t>(avail);
    if (judge_block(part, pos, pos + n, false, false).kind == block_short_header)
        return report_short_header(ev, index, pos, n);
    const uint8_t* p = s.buf.data() + s.head;
    if ((p[0] == 0x00 || p[0] == 0xff) && all_bytes(p, n, p[0]))
        return report_padding(ev, pos, n, p[0]);
    return report_trailing(ev, pos, n);
}

// Passes up to len payload bytes into f->ctx and to sink; *short_of tells
// whether the stream ended first, which is then its end. Returns 0, or
// walk_stopped or walk_read_failed.
int pass_reading(stream* s, uint64_t len, followed* f, const std::function<int(const uint8_t*, size_t)>* sink,
                 bool* short_of)
{
    hash_ring* ring = ring_for(f->beside, len);
    const int64_t got = ring ? pass_beside(s, len, &f->ctx, sink, f->lb, ring) : pass(s, len, &f->ctx, sink, f->lb);
    if (got == -2)
        return walk_stopped;
    if (got < 0)
        return walk_read_failed;
    *short_of = static_cast<uint64_t>(got) < len;
    if (*short_of)
        f->end = s->pos;
    return 0;
}

// Tells, into *after, whether a header starts where a reading ends; notes the
// end of the stream when it is there. Returns 0, or walk_read_failed.
int look_past(stream* s, followed* f, bool* after, bool* at_end)
{
    if (look_after(s, at_end, after) != 0)
        return walk_read_failed;
    if (*at_end)
        f->end = s->pos;
    return 0;
}

// Follows the payload of header h: the smaller reading, then the larger one
// if need be. Returns 0, or walk_stopped or walk_read_failed.
int follow_payload(stream* s, const block_header& h, const readings& r,
                   const std::function<int(const uint8_t*, size_t)>* sink, followed* f)
{
    digest_begin(&f->ctx, h);
    bool short_of = false, at_end = false;
    if (int e = pass_reading(s, r.small, f, sink, &short_of))
        return e;
    f->ctx_small = f->ctx;
    if (short_of)
        return 0;
    if (int e = look_past(s, f, &f->after_small, &at_end))
        return e;
    if (at_end || f->after_small || r.large <= r.small || digest_matches(f->ctx_small, h))
        return 0;
    if (int e = pass_reading(s, r.large - r.small, f, sink, &short_of))
        return e;
    if (short_of)
        return 0;
    return look_past(s, f, &f->after_large, &at_end);
}

// Judges a block that was followed as fo says, passed payload bytes after
// its header h at pos; a block that does not fit but whose digest matches a
// reading that was passed is whole. Sets *digest_ok when a digest decided.
block_fit judge_followed(const block_header& h, uint64_t pos, const readings& r, const followed& fo, uint64_t passed,
                         bool* digest_ok)
{
    const bool after_le = r.le == r.small ? fo.after_small : fo.after_large;
    const bool after_be = r.be == r.small ? fo.after_small : fo.after_large;
    block_fit f = judge_block(h, pos, fo.end, after_le, after_be);
    *digest_ok = false;
    if (f.kind != block_past_end && f.kind != block_bad)
        return f;
    if (passed >= r.small && digest_matches(fo.ctx_small, h)) {
        f.order = r.le == r.be ? order_unknown : r.le == r.small ? order_little : order_big;
        *digest_ok = true;
    } else if (passed >= r.large && r.large > r.small && digest_matches(fo.ctx, h)) {
        f.order = r.le == r.large ? order_little : order_big;
        *digest_ok = true;
    }
    if (*digest_ok)
        f.kind = block_whole;
    return f;
}

// Reports why the walk cannot go past the block at pos, judged as f, in a
// stream of end bytes: with only one reading followed, both cannot fit.
int report_stream_end(const walk_events& ev, const block_fit& f, const readings& r, uint64_t index, uint64_t pos,
                      uint64_t end)
{
    if (f.kind == block_past_end) {
        const uint64_t room = end - pos - sizeof(block_header);
        return report_past_end(ev, index, pos, r.small > room ? r.small : r.large, room);
    }
    return report_trailing(ev, pos, end - pos);
}

// Tells that block b, judged as f, is not whole: to the caller of its
// payload, when it was delivered; then reads the stream to its end and goes
// on as the walk over a file does: padding is told as such, damage with a
// whole block after it is passed, from the bytes the watch kept, and anything
// else is the end.
int drop_block(stream_walk* sw, const block_info& b, const block_fit& f, const readings& r, bool deliver)
{
    const walk_events& ev = *sw->ev;
    if (deliver && ev.on_dropped && ev.on_dropped(b) != 0)
        return walk_stopped;
    const int64_t total = drain(&sw->s, &sw->lb);
    if (total < 0)
        return walk_read_failed;
    const uint64_t size = static_cast<uint64_t>(total);
    if (sw->lb.uniform)
        return report_padding(ev, b.position, size - b.position, sw->lb.value);
    if (!sw->lb.keeping) {
        if (int e = report_stream_end(ev, f, r, b.index, b.position, size))
            return e;
        return sw->lb.lost_errno ? report_search_lost(ev, b.position, sw->lb.lost_errno) : 0;
    }
    damage_at d;
    d.index = b.index;
    d.pos = b.position;
    d.h = b.header;
    d.f = f;
    byte_source src;
    src.size = size;
    if (sw->lb.in_file) {
        src.fd = sw->lb.fd;
    } else {
        src.data = sw->lb.mem.data();
        src.base = sw->lb.mem_from;
    }
    return walk_past_damage(src, *sw->opts, ev, d, sw->lb.from);
}

// Walks the index-th block at pos, whose header is buffered, following its
// payload. Returns k_next, or what the walk returns.
int follow_block(stream_walk* sw, uint64_t index, uint64_t pos)
{
    stream* s = &sw->s;
    const walk_events& ev = *sw->ev;
    block_header h;
    memcpy(&h, s->buf.data() + s->head, sizeof h);
    consume(s, sizeof h);
    if (judge_block(h, pos, k_open_end, false, false).kind == block_unfinished)
        return report_unfinished(ev, index, pos);
    const readings r = readings_of(h);
    const bool deliver = wants_payload(*sw->opts, index);
    block_info b;
    b.index = index;
    b.position = pos;
    b.header = h;
    if (deliver && ev.on_payload_start && ev.on_payload_start(b) != 0)
        return walk_stopped;
    const std::function<int(const uint8_t*, size_t)>* sink = deliver && ev.on_payload ? &ev.on_payload : nullptr;
    followed fo;
    fo.lb = &sw->lb;
    fo.beside = &sw->beside;
    watch_header(&sw->lb, h, pos);
    if (int e = follow_payload(s, h, r, sink, &fo))
        return e;
    bool digest_ok = false;
    const block_fit f = judge_followed(h, pos, r, fo, s->pos - pos - sizeof h, &digest_ok);
    if (f.kind != block_whole)
        return drop_block(sw, b, f, r, deliver);
    fill_block(&b, h, f.order);
    // Every payload is hashed on the way; whether it counts as checked is
    // up to the walk's options, as for a file.
    b.digest_checked = deliver || sw->opts->verify != verify_none;
    b.digest_ok = digest_ok || digest_matches(b.size == r.small ? fo.ctx_small : fo.ctx, h);
    if (report_magic(ev, b) != 0 || report_block(ev, b) != 0)
        return walk_stopped;
    return k_next;
}

// Walks the index-th block, at the stream's position. Returns k_next, or
// what the walk returns.
int stream_block(stream_walk* sw, uint64_t index)
{
    const uint64_t pos = sw->s.pos;
    const long avail = fill(&sw->s, sizeof(block_header));
    if (avail < 0)
        return flush_after_failure(&sw->tiny, *sw->ev);
    if (static_cast<size_t>(avail) >= sizeof(block_header)) {
        if (int r = walk_tiny(sw, index, pos); r != k_not_tiny)
            return r;
    }
    if (flush_tiny(&sw->tiny, *sw->ev) != 0)
        return walk_stopped;
    if (avail == 0)
        return 0;
    if (static_cast<size_t>(avail) < sizeof(block_header))
        return report_short_end(*sw->ev, sw->s, index, pos, avail);
    return follow_block(sw, index, pos);
}

// Walks the image header and the blocks after it.
int walk_blocks(stream_walk* sw)
{
    if (int r = stream_image_header(&sw->s, *sw->ev); r != k_next)
        return r;
    for (uint64_t index = 1; index <= sw->opts->stop_after; ++index) {
        if (int r = stream_block(sw, index); r != k_next)
            return r;
    }
    return flush_tiny(&sw->tiny, *sw->ev);
}

}  // namespace

int walk_stream(int fd, const walk_options& opts, const walk_events& ev)
{
    stream_walk sw;
    sw.s.fd = fd;
    sw.s.buf.resize(k_stream_buffer);
    sw.opts = &opts;
    sw.ev = &ev;
    sw.beside.wanted = opts.payloads_beside;
    // Not a pipe, or over the user's share of pipe memory: it stays as it is.
    fcntl(fd, F_SETPIPE_SZ, k_pipe_size);
    const int r = walk_blocks(&sw);
    const int err = errno;
    free_hash_ring(sw.beside.ring);
    errno = err;
    if (sw.lb.fd >= 0)
        close(sw.lb.fd);
    return r;
}
