// The worker pool; see work_pool.h.
#include "work_pool.h"

#include "signals.h"

#include <chrono>
#include <new>
#include <system_error>

namespace {

constexpr std::chrono::milliseconds k_tick{100};

void worker(work_pool* p, unsigned index)
{
    std::unique_lock<std::mutex> lock(p->m);
    for (;;) {
        p->work.wait(lock, [p] { return p->stopping || !p->waiting.empty(); });
        if (p->stopping)
            return;
        work_pool::entry e = std::move(p->waiting.front());
        p->waiting.pop_front();
        ++p->running;
        p->changed.notify_all();  // room in the queue
        lock.unlock();
        e.run(index);
        lock.lock();
        --p->running;
        if (e.done)
            *e.done = true;
        p->changed.notify_all();
    }
}

// Waits until ready() holds; lock holds the pool's mutex. The tick comes
// every k_tick while the calling thread waits, counted from the start and
// across waits, however often the workers wake it.
template <typename F>
void wait_ticking(work_pool* p, std::unique_lock<std::mutex>& lock, F ready)
{
    while (!ready()) {
        if (!p->tick) {
            p->changed.wait(lock);
            continue;
        }
        if (p->changed.wait_until(lock, p->next_tick) == std::cv_status::no_timeout)
            continue;
        p->next_tick = std::chrono::steady_clock::now() + k_tick;
        lock.unlock();
        p->tick();
        lock.lock();
    }
}

}  // namespace

unsigned core_threads(unsigned most)
{
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned n = cores == 0 ? 1 : cores;
    return n < most ? n : most;
}

unsigned pool_start(work_pool* p, unsigned threads, size_t limit, std::function<void()> tick)
{
    p->limit = limit > 0 ? limit : 1;
    p->tick = std::move(tick);
    p->next_tick = std::chrono::steady_clock::now() + k_tick;
    p->stopping = false;
    for (unsigned i = 0; i < threads; ++i) {
        try {
            p->workers.push_back(start_quiet_thread([p, i] { worker(p, i); }));
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those there are do the work
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    return pool_workers(*p);
}

unsigned pool_workers(const work_pool& p)
{
    return static_cast<unsigned>(p.workers.size());
}

void pool_add(work_pool* p, pool_job job, bool* done)
{
    if (p->workers.empty()) {
        job(0);
        if (done) {
            std::lock_guard<std::mutex> lock(p->m);
            *done = true;
        }
        return;
    }
    std::unique_lock<std::mutex> lock(p->m);
    wait_ticking(p, lock, [p] { return p->waiting.size() < p->limit; });
    p->waiting.push_back({std::move(job), done});
    p->work.notify_one();
}

bool pool_finished(work_pool* p, const bool* done)
{
    std::lock_guard<std::mutex> lock(p->m);
    return *done;
}

void pool_wait_until(work_pool* p, const bool* done)
{
    std::unique_lock<std::mutex> lock(p->m);
    wait_ticking(p, lock, [done] { return *done; });
}

void pool_wait(work_pool* p)
{
    std::unique_lock<std::mutex> lock(p->m);
    wait_ticking(p, lock, [p] { return p->waiting.empty() && p->running == 0; });
}

void pool_stop(work_pool* p)
{
    {
        std::lock_guard<std::mutex> lock(p->m);
        p->stopping = true;
        p->waiting.clear();
        p->work.notify_all();
    }
    for (auto& t : p->workers)
        t.join();
    p->workers.clear();
}
