// Parallel digest checks for the listing, on the worker pool; see verify.h.
#include "verify.h"

#include "progress.h"
#include "work_pool.h"

#include <atomic>
#include <cerrno>

namespace {

constexpr unsigned k_max_threads = 8;
// A batch ends after this many blocks or problems, or this many payload bytes
// to digest; memory holds one batch of headers, never payloads.
constexpr size_t k_batch_items = 4096;
constexpr uint64_t k_batch_bytes = uint64_t{1} << 30;
// Below this many bytes a batch is digested on the calling thread: starting
// threads would cost more than they save.
constexpr uint64_t k_parallel_bytes = 4 * 1024 * 1024;

// Digests the unchecked blocks of the batch. Returns 0, or -1 with errno.
int check_batch(verify_pipe* p)
{
    std::vector<block_info*> todo;
    for (auto& it : p->items)
        if (!it.is_problem && !it.block.digest_checked)
            todo.push_back(&it.block);
    if (todo.empty())
        return 0;
    if (p->threads == 0)
        p->threads = hasher_threads();
    return hash_in_parallel(p->threads, todo.size(), p->unchecked_bytes, todo.front()->position,
                            [&](size_t i, std::vector<uint8_t>& buf, std::atomic<uint64_t>* hashed) {
                                return check_block_digest(*p->src, todo[i], buf, hashed);
                            });
}

int flush(verify_pipe* p)
{
    if (check_batch(p) != 0) {
        p->read_errno = errno;
        return walk_read_failed;
    }
    for (auto& it : p->items) {
        if (it.is_problem) {
            if (p->out.on_problem && p->out.on_problem(it.problem) != 0)
                return walk_stopped;
            continue;
        }
        const block_info& b = it.block;
        if (!it.checked_by_walk && !b.digest_ok && p->out.on_problem) {
            walk_problem d;
            d.kind = problem_digest;
            d.block = b.index;
            d.position = b.position;
            d.message = digest_mismatch(b.index, b.position);
            if (p->out.on_problem(d) != 0)
                return walk_stopped;
        }
        if (p->out.on_block && p->out.on_block(b) != 0)
            return walk_stopped;
    }
    p->items.clear();
    p->unchecked_bytes = 0;
    return 0;
}

int flush_when_full(verify_pipe* p)
{
    if (p->items.size() < k_batch_items && p->unchecked_bytes < k_batch_bytes)
        return 0;
    return flush(p) == 0 ? 0 : 1;
}

}  // namespace

unsigned hasher_threads()
{
    return core_threads(k_max_threads);
}

int hash_in_parallel(unsigned threads, size_t count, uint64_t bytes, uint64_t from, const hash_job& hash)
{
    if (count == 0)
        return 0;
    unsigned n = threads;
    if (n > count)
        n = static_cast<unsigned>(count);
    // Enough to digest for threads to pay: even one block then goes to a
    // thread of its own, so that this one keeps the progress line going.
    const bool threaded = bytes >= k_parallel_bytes;
    std::atomic<int> failed{0};
    std::atomic<uint64_t> hashed{0};
    work_pool pool;
    // The progress line is drawn from this thread only, while the others
    // digest.
    pool_start(&pool, threaded ? n : 0, 2 * static_cast<size_t>(n), [&] { progress_update(from + hashed.load()); });
    std::vector<std::vector<uint8_t>> bufs(pool_workers(pool) + 1);
    for (size_t i = 0; i < count && failed.load() == 0; ++i) {
        pool_add(&pool, [&, i](unsigned w) {
            std::vector<uint8_t>& buf = bufs[w];
            if (buf.empty())
                buf.resize(k_chunk_size);
            if (failed.load() == 0 && hash(i, buf, &hashed) != 0) {
                int expected = 0;
                failed.compare_exchange_strong(expected, errno ? errno : EIO);
            }
        });
    }
    pool_wait(&pool);
    pool_stop(&pool);
    if (failed.load() != 0) {
        errno = failed.load();
        return -1;
    }
    return 0;
}

void verify_start(verify_pipe* p, const byte_source& src, const walk_events& out)
{
    p->src = &src;
    p->out = out;
    // The thread count and the batch's storage wait until a block needs
    // them: a listing whose digests the walk checks itself uses neither.
    p->threads = 0;
}

walk_events verify_feed(verify_pipe* p)
{
    walk_events ev;
    ev.on_block = [p](const block_info& b) {
        // A block the walk has checked, with nothing waiting before it, goes
        // straight out: a listing of many small blocks never copies them.
        if (b.digest_checked && p->items.empty())
            return p->out.on_block && p->out.on_block(b) != 0 ? 1 : 0;
        if (p->items.capacity() == 0)
            p->items.reserve(k_batch_items);
        verify_pipe::item it;
        it.block = b;
        it.checked_by_walk = b.digest_checked;
        p->items.push_back(std::move(it));
        if (!b.digest_checked)
            p->unchecked_bytes += b.size;
        return flush_when_full(p);
    };
    ev.on_problem = [p](const walk_problem& pr) {
        if (p->items.empty())
            return p->out.on_problem && p->out.on_problem(pr) != 0 ? 1 : 0;
        verify_pipe::item it;
        it.is_problem = true;
        it.problem = pr;
        p->items.push_back(std::move(it));
        return flush_when_full(p);
    };
    return ev;
}

int verify_finish(verify_pipe* p)
{
    int r = flush(p);
    if (r == walk_read_failed)
        errno = p->read_errno;
    return r;
}

int walk_verified(const byte_source& src, const walk_events& out)
{
    verify_pipe pipe;
    verify_start(&pipe, src, out);
    walk_events feed = verify_feed(&pipe);
    feed.on_image = out.on_image;
    walk_options opts;
    opts.verify = verify_small;
    int r = walk_container(src, opts, feed);
    if (r == walk_stopped && pipe.read_errno) {
        errno = pipe.read_errno;
        r = walk_read_failed;
    }
    if (r == 0)
        r = verify_finish(&pipe);
    return r;
}
