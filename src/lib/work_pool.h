// A pool of worker threads that run jobs from a bounded queue, for the steps
// that spread their work over the cores (checking digests, copying payloads,
// packing the blocks of a manifest). The workers take no signal: those are
// for the thread that started the pool, which draws the progress line while
// it waits. A pool that could start no worker runs each job on the calling
// thread as it is added.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A job is told which worker runs it: from 0 to pool_workers() - 1, or
// pool_workers() itself when it runs on the calling thread, so that each can
// have a buffer of its own.
using pool_job = std::function<void(unsigned worker)>;

struct work_pool {
    struct entry {
        pool_job run;
        bool* done;
    };
    std::mutex m;
    std::condition_variable work, changed;
    std::deque<entry> waiting;
    size_t limit = 1;
    unsigned running = 0;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::function<void()> tick;
    std::chrono::steady_clock::time_point next_tick;
};

// Up to most threads, as many as the machine has cores (at least one).
unsigned core_threads(unsigned most);

// Starts up to threads workers, fewer when no more can be had, over a queue
// that holds at most limit jobs waiting (at least one). tick, when given, is
// called on the calling thread every 100 ms while pool_add or a wait waits. Returns the number of workers started.
unsigned pool_start(work_pool* p, unsigned threads, size_t limit, std::function<void()> tick = {});

unsigned pool_workers(const work_pool& p);

// Queues job, first waiting while the queue is full; with no worker, runs it
// here and now. *done, when given, is set once the job has run, under the
// pool's lock: read it through pool_finished or pool_wait_until.
void pool_add(work_pool* p, pool_job job, bool* done = nullptr);

// Reads a job's *done, as pool_add set it.
bool pool_finished(work_pool* p, const bool* done);

// Waits until the job with this done flag has run.
void pool_wait_until(work_pool* p, const bool* done);

// Waits until every job added has run.
void pool_wait(work_pool* p);

// Drops the jobs that have not begun (their done flags stay false), waits for
// those under way and ends the workers. Safe to call twice.
void pool_stop(work_pool* p);
