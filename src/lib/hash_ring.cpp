// The ring of chunks and its threads; see hash_ring.h.
#include "hash_ring.h"

#include "io.h"
#include "sparse.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Chunks in flight between the reader and the threads. Hashing is the
// slower side, so a few chunks of lead keep it busy all the time.
constexpr size_t k_ring_slots = 8;

// A side that waits is woken only once the ring is half empty (the reader)
// or half full (a thread that takes chunks), or at the end: each wakeup then
// comes with work for several chunks, instead of one per chunk.
constexpr size_t k_wake_mark = k_ring_slots / 2;

// The threads that take the chunks, by number: the hasher, and the feeder
// of a ring that feeds.
constexpr unsigned k_hasher = 0;
constexpr unsigned k_feeder = 1;
constexpr unsigned k_most_takers = 2;

}  // namespace

// Slot i % k_ring_slots holds chunk i; chunks [taken[t], filled) wait for
// thread t, and a slot is free once every thread has taken its chunk.
struct hash_ring {
    std::vector<uint8_t> bytes;
    size_t len[k_ring_slots] = {};
    bool zeros[k_ring_slots] = {};  // a hole: its slot was not filled, it stands for len zeros
    uint64_t filled = 0;
    uint64_t taken[k_most_takers] = {};
    unsigned takers = 1;
    bool closed = false;  // the reader is done, one way or another
    bool reader_waits = false;
    size_t reader_mark = 0;  // the reader waits until at most this many chunks are held
    bool taker_waits[k_most_takers] = {};
    std::mutex m;
    std::condition_variable reader_cv;
    std::condition_variable taker_cv[k_most_takers];
    md5_core* md5 = nullptr;
    const ring_feed_fn* feed = nullptr;
    bool refused = false;  // the feed refused a chunk since it was set
    std::thread thread[k_most_takers];

    // Every page is touched now, so that memory does not grow with the input.
    hash_ring() : bytes(k_ring_slots * k_chunk_size, 0) {}
    uint8_t* slot(uint64_t i) { return bytes.data() + (i % k_ring_slots) * k_chunk_size; }
    // The chunks some thread has yet to take.
    uint64_t held() const
    {
        uint64_t oldest = taken[k_hasher];
        if (takers > k_feeder && taken[k_feeder] < oldest)
            oldest = taken[k_feeder];
        return filled - oldest;
    }
};

namespace {

// Hands len bytes at p, or len zeros when p is null, to feed. Returns what
// it returned.
int feed_chunk(const ring_feed_fn& feed, const uint8_t* p, uint64_t len)
{
    if (p)
        return feed(p, static_cast<size_t>(len));
    for (uint64_t done = 0; done < len; done += k_chunk_size)
        if (int r = feed(k_zero_chunk, len - done < k_chunk_size ? static_cast<size_t>(len - done) : k_chunk_size))
            return r;
    return 0;
}

// Thread t's work: takes each chunk as it comes, until the ring is closed.
void take_chunks(hash_ring* r, unsigned t)
{
    std::unique_lock<std::mutex> lock(r->m);
    for (;;) {
        while (r->taken[t] == r->filled && !r->closed) {
            r->taker_waits[t] = true;
            r->taker_cv[t].wait(lock);
        }
        r->taker_waits[t] = false;
        if (r->taken[t] == r->filled)
            return;
        const uint64_t i = r->taken[t];
        const size_t k = i % k_ring_slots;
        const size_t len = r->len[k];
        const uint8_t* bytes = r->zeros[k] ? nullptr : r->slot(i);
        md5_core* md5 = r->md5;
        const ring_feed_fn* feed = r->refused ? nullptr : r->feed;
        lock.unlock();
        bool refused = false;
        if (t == k_feeder)
            refused = feed && feed_chunk(*feed, bytes, len) != 0;
        else if (bytes)
            md5_core_update(md5, bytes, len);
        else
            hash_zeros(md5, len);
        lock.lock();
        r->refused = r->refused || refused;
        r->taken[t] = i + 1;
        if (r->reader_waits && r->held() <= r->reader_mark) {
            r->reader_waits = false;
            r->reader_cv.notify_one();
        }
    }
}

// Wakes each thread that waits while it has chunks to take; under the lock.
void wake_takers(hash_ring* r)
{
    for (unsigned t = 0; t < r->takers; ++t)
        if (r->taker_waits[t] && (r->taken[t] < r->filled || r->closed)) {
            r->taker_waits[t] = false;
            r->taker_cv[t].notify_one();
        }
}

// The ring's threads; throws what they throw when they cannot be had.
void start(hash_ring* r, unsigned takers)
{
    // Blocked from the threads' first instruction on.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        for (unsigned t = 0; t < takers; ++t) {
            r->thread[t] = std::thread(take_chunks, r, t);
            r->takers = t + 1;
        }
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

int start_hash_ring(hash_ring** ring, bool feeding)
{
    *ring = nullptr;
    hash_ring* r = nullptr;
    int err = 0;
    try {
        r = new hash_ring;
        start(r, feeding ? k_most_takers : 1);
        *ring = r;
        return 0;
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    } catch (const std::system_error& e) {
        err = e.code().value();
    }
    free_hash_ring(r);  // ends the hasher when only the feeder could not start
    errno = err;
    return -1;
}

void ring_hash_into(hash_ring* r, md5_core* md5)
{
    std::lock_guard<std::mutex> lock(r->m);
    r->md5 = md5;
}

void ring_feed_into(hash_ring* r, const ring_feed_fn* feed)
{
    std::lock_guard<std::mutex> lock(r->m);
    r->feed = feed;
    r->refused = false;
}

uint8_t* ring_slot(hash_ring* r)
{
    std::unique_lock<std::mutex> lock(r->m);
    while (r->held() >= k_ring_slots) {
        r->reader_waits = true;
        r->reader_mark = k_wake_mark;
        r->reader_cv.wait(lock);
    }
    return r->slot(r->filled);
}

void ring_hand_on(hash_ring* r, size_t len, bool zeros)
{
    std::lock_guard<std::mutex> lock(r->m);
    r->len[r->filled % k_ring_slots] = len;
    r->zeros[r->filled % k_ring_slots] = zeros;
    ++r->filled;
    for (unsigned t = 0; t < r->takers; ++t)
        if (r->taker_waits[t] && r->filled - r->taken[t] >= k_wake_mark) {
            r->taker_waits[t] = false;
            r->taker_cv[t].notify_one();
        }
}

int ring_drain(hash_ring* r)
{
    std::unique_lock<std::mutex> lock(r->m);
    wake_takers(r);
    while (r->held() > 0) {
        r->reader_waits = true;
        r->reader_mark = 0;
        r->reader_cv.wait(lock);
    }
    return r->refused ? -1 : 0;
}

void stop_hash_ring(hash_ring* r)
{
    if (!r || !r->thread[k_hasher].joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->closed = true;
        wake_takers(r);
    }
    for (unsigned t = 0; t < r->takers; ++t)
        r->thread[t].join();
}

void free_hash_ring(hash_ring* r)
{
    stop_hash_ring(r);
    delete r;
}

void hash_zeros(md5_core* md5, uint64_t len)
{
    for (uint64_t done = 0; done < len; done += k_chunk_size)
        md5_core_update(md5, k_zero_chunk, len - done < k_chunk_size ? static_cast<size_t>(len - done) : k_chunk_size);
}
