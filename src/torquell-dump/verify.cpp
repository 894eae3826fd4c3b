// Parallel digest checks for the listing, and the pool of threads they run
// on; see verify.h.
#include "verify.h"

#include "progress.h"
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < k_max_threads ? cores : k_max_threads;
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
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::atomic<uint64_t> hashed{0};
    std::mutex m;
    std::condition_variable done;
    unsigned finished = 0;
    auto work = [&]() {
        std::vector<uint8_t> buf(k_chunk_size);
        for (size_t i; (i = next++) < count && failed.load() == 0;) {
            if (hash(i, buf, &hashed) != 0) {
                int expected = 0;
                failed.compare_exchange_strong(expected, errno ? errno : EIO);
            }
        }
        std::lock_guard<std::mutex> lk(m);
        ++finished;
        done.notify_one();
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; threaded && i < n; ++i) {
        try {
            // The fatal signals are for the calling thread, which erases
            // the progress line it draws.
            pool.push_back(start_quiet_thread(work));
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those there are do the work
        }
    }
    if (pool.empty()) {
        work();
    } else {
        // The progress line is drawn from this thread only, while the others
        // digest.
        std::unique_lock<std::mutex> lk(m);
        while (finished < pool.size()) {
            done.wait_for(lk, std::chrono::milliseconds(100));
            progress_update(from + hashed.load());
        }
        lk.unlock();
        for (auto& t : pool)
            t.join();
    }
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
