// The ring of chunks and its hashing thread; see hash_ring.h.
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

// Chunks in flight between the reader and the hasher. The hasher is the
// slower of the two, so a few chunks of lead keep it busy all the time.
constexpr size_t k_ring_slots = 8;

// A side that waits is woken only once the ring is half empty (the reader)
// or half full (the hasher), or at the end: each wakeup then comes with work
// for several chunks, instead of one per chunk.
constexpr size_t k_wake_mark = k_ring_slots / 2;

}  // namespace

// Slot i % k_ring_slots holds chunk i; chunks [hashed, filled) wait for the
// hasher, the others are free.
struct hash_ring {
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
    md5_core* md5 = nullptr;
    std::thread hasher;

    // Every page is touched now, so that memory does not grow with the input.
    hash_ring() : bytes(k_ring_slots * k_chunk_size, 0) {}
    uint8_t* slot(uint64_t i) { return bytes.data() + (i % k_ring_slots) * k_chunk_size; }
};

namespace {

void hash_chunks(hash_ring* r)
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

// The ring and its thread; throws what they throw when they cannot be had.
void start(hash_ring* r)
{
    // Blocked from the thread's first instruction on.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        r->hasher = std::thread(hash_chunks, r);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

int start_hash_ring(hash_ring** ring)
{
    *ring = nullptr;
    hash_ring* r = nullptr;
    int err = 0;
    try {
        r = new hash_ring;
        start(r);
        *ring = r;
        return 0;
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    } catch (const std::system_error& e) {
        err = e.code().value();
    }
    delete r;
    errno = err;
    return -1;
}

void ring_hash_into(hash_ring* r, md5_core* md5)
{
    std::lock_guard<std::mutex> lock(r->m);
    r->md5 = md5;
}

uint8_t* ring_slot(hash_ring* r)
{
    std::unique_lock<std::mutex> lock(r->m);
    while (r->filled - r->hashed >= k_ring_slots) {
        r->reader_waits = true;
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
    if (r->hasher_waits && r->filled - r->hashed >= k_wake_mark) {
        r->hasher_waits = false;
        r->hasher_cv.notify_one();
    }
}

void stop_hash_ring(hash_ring* r)
{
    if (!r || !r->hasher.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->closed = true;
        r->hasher_cv.notify_one();
    }
    r->hasher.join();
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
