// -u's payload copies, on several threads, handed back in file order; see
// unpack_copy.h.
#include "unpack_copy.h"

#include "chunk_copy.h"
#include "hash_ring.h"
#include "io.h"
#include "payload_file.h"
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr unsigned k_max_copiers = 8;

// From this payload size on, its MD5 goes to a thread of its own beside the
// copy: below it, starting the thread costs more than the overlap saves.
constexpr uint32_t k_overlap_from = 4 * 1024 * 1024;

// True, once a write has failed with EFBIG, when it was the file size limit:
// the kernel then raised SIGXFSZ at this thread, which blocks it. It is
// taken off here and owed to the thread that takes signals.
bool take_sigxfsz()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) != 1)
        return false;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGXFSZ);
    const struct timespec now = {0, 0};
    sigtimedwait(&one, nullptr, &now);
    return true;
}

// Where a payload's MD5 is computed: beside the copy, on the thread of a
// hash ring, for a payload long enough to pay for the thread; otherwise in
// turn with the reads and writes.
struct payload_md5 {
    hash_ring* ring = nullptr;
    md5_core core;
    MD5_CTX ctx;
};

void md5_start(payload_md5* m, const block_info& b)
{
    if (b.size >= k_overlap_from && start_hash_ring(&m->ring) == 0) {
        digest_core_begin(&m->core, b.header, b.size);
        ring_hash_into(m->ring, &m->core);
    } else {
        m->ring = nullptr;  // no thread to be had: the copy hashes in turn
        digest_begin(&m->ctx, b.header);
    }
}

// The buffer the next n bytes of the payload are read into.
uint8_t* md5_slot(payload_md5* m, std::vector<uint8_t>& buf)
{
    return m->ring ? ring_slot(m->ring) : buf.data();
}

// Hashes the n bytes read into the slot; the slot stays readable until the
// next md5_slot.
void md5_take(payload_md5* m, const uint8_t* bytes, size_t n)
{
    if (m->ring)
        ring_hand_on(m->ring, n, false);
    else
        MD5Update(&m->ctx, bytes, n);
}

// True when the payload's MD5 is the one its header holds.
bool md5_finish(payload_md5* m, const block_header& h)
{
    if (!m->ring)
        return digest_matches(m->ctx, h);
    free_hash_ring(m->ring);
    m->ring = nullptr;
    uint8_t digest[k_digest_len];
    return md5_core_end(&m->core, digest) == 0 && memcmp(digest, h.digest, k_digest_len) == 0;
}

// One copy under way: the payload's digests, and the file it goes to.
struct copy_run {
    payload_copy* c = nullptr;
    payload_md5 md5;
    sha256_ctx sha;
    payload_file out;
    std::atomic<uint64_t>* copied = nullptr;
    bool on_copier = false;
};

// Hashes a chunk of the payload and writes it, the last one followed by what
// still waits. Returns 0, or 1 with c->write_err set.
int copy_chunk(copy_run* run, const chunk& k)
{
    md5_take(&run->md5, k.bytes, k.n);
    sha256_update(&run->sha, k.bytes, k.n);
    const bool last = k.done + k.n == run->c->block.size;
    if (payload_file_write(&run->out, k.bytes, k.n) != 0 || (last && payload_file_finish(&run->out) != 0)) {
        run->c->write_err = errno;
        run->c->owes_sigxfsz = run->on_copier && errno == EFBIG && take_sigxfsz();
        return 1;
    }
    *run->copied += k.n;
    return 0;
}

// Reads c's payload from src, hashes it and writes it to its file, through
// buf (or a hash ring's slots, whose thread computes the MD5 meanwhile),
// then closes the file.
void copy_one(const byte_source& src, payload_copy* c, std::vector<uint8_t>& buf, std::atomic<uint64_t>* copied,
              bool on_copier)
{
    const block_info& b = c->block;
    copy_run run;
    run.c = c;
    run.copied = copied;
    run.on_copier = on_copier;
    md5_start(&run.md5, b);
    sha256_begin(&run.sha, b.size);
    payload_file_open(&run.out, c->out);
    chunk_range range;
    range.src = &src;
    range.from = b.position + sizeof(block_header);
    range.len = b.size;
    const int r = copy_chunks(
        &range, [&run, &buf] { return md5_slot(&run.md5, buf); },
        [&run](const chunk& k) { return copy_chunk(&run, k); });
    if (r == -1)
        c->read_err = errno ? errno : EIO;
    if (close(c->out) != 0 && c->read_err == 0 && c->write_err == 0)
        c->write_err = errno;
    c->out = -1;
    c->digest_ok = md5_finish(&run.md5, b.header);
    if (sha256_end(&run.sha, c->sha256) != 0 && c->read_err == 0 && c->write_err == 0)
        c->write_err = EIO;  // the manifest could not tell its SHA-256
}

// Writes c's payload, whose bytes are at c->block.payload and whose digest
// the walk has checked, to its file and closes it.
void copy_from_memory(payload_copy* c, std::atomic<uint64_t>* copied)
{
    const block_info& b = c->block;
    if (b.size > 0 && pwrite_all(c->out, b.payload, b.size, 0) != 0)
        c->write_err = errno;
    if (close(c->out) != 0 && c->write_err == 0)
        c->write_err = errno;
    c->out = -1;
    if (sha256_of(b.payload, b.size, c->sha256) != 0 && c->write_err == 0)
        c->write_err = EIO;  // the manifest could not tell its SHA-256
    c->digest_ok = b.digest_ok;
    c->block.payload = nullptr;  // it lives as long as the walk's callback
    *copied += b.size;
}

void drop(payload_copy* c)
{
    if (c->out >= 0)
        close(c->out);
    c->out = -1;
    c->dropped = true;
    c->done = true;
}

// Starts the copiers, as many as can be had up to the number wanted: each
// needs a buffer and a thread. With none, every copy is made here.
void start_copiers(copy_queue* q)
{
    q->started = true;
    unsigned buffers = 0;
    try {
        q->buffers.reserve(q->wanted + 1);
        for (; buffers <= q->wanted; ++buffers)
            q->buffers.emplace_back(k_chunk_size);
    } catch (const std::bad_alloc&) {
    }
    const unsigned threads = buffers > 0 ? std::min(buffers - 1, q->wanted) : 0;
    // Each copy not yet taken back holds its file open: the items are
    // bounded by copy_queue_limit, and so the copiers' queue with them.
    pool_start(&q->copiers, threads, 2 * static_cast<size_t>(threads) + 2,
               [q] { progress_update(q->base + q->copied.load()); });
}

}  // namespace

size_t copy_queue_limit(const copy_queue& q)
{
    return 2 * static_cast<size_t>(pool_workers(q.copiers)) + 2;
}

void copy_start(copy_queue* q, const byte_source& src)
{
    q->src = &src;
    // One core: a copier thread would only add its hand-overs.
    q->wanted = core_threads(k_max_copiers);
    if (q->wanted < 2)
        q->wanted = 0;
}

void copy_add(copy_queue* q, payload_copy item)
{
    // A payload of a chunk or less costs less to copy than to hand over.
    const bool here = item.is_note || item.block.size <= k_chunk_size;
    if (!here && !q->started)
        start_copiers(q);
    q->items.push_back(std::move(item));
    payload_copy* c = &q->items.back();
    if (c->is_note || c->block.payload) {
        if (c->block.payload)
            copy_from_memory(c, &q->copied);
        c->done = true;
        return;
    }
    const unsigned workers = pool_workers(q->copiers);
    if (here || workers == 0) {
        if (q->buffers.size() <= workers)
            q->buffers.resize(workers + 1);
        std::vector<uint8_t>& own = q->buffers[workers];
        if (own.empty())
            own.resize(k_chunk_size);
        copy_one(*q->src, c, own, &q->copied, false);
        c->done = true;
        return;
    }
    pool_add(
        &q->copiers, [q, c](unsigned w) { copy_one(*q->src, c, q->buffers[w], &q->copied, true); }, &c->done);
}

payload_copy* copy_head(copy_queue* q, bool wait, uint64_t base)
{
    if (q->items.empty())
        return nullptr;
    payload_copy* c = &q->items.front();
    if (!wait)
        return pool_finished(&q->copiers, &c->done) ? c : nullptr;
    // The progress line is drawn from this thread only.
    q->base = base;
    pool_wait_until(&q->copiers, &c->done);
    return c;
}

void copy_pop(copy_queue* q)
{
    q->items.pop_front();
}

void copy_stop(copy_queue* q)
{
    pool_stop(&q->copiers);
    for (auto& c : q->items)
        if (!pool_finished(&q->copiers, &c.done))
            drop(&c);
}
