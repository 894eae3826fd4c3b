// The worker pool: every job runs once, on a worker or, with none, on the
// calling thread as it is added; the queue's bound holds the caller back,
// ticking; a job's done flag is read through the pool; a stop drops the jobs
// not begun.
#include "work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(work_pool, every_job_runs_once_on_a_worker)
{
    work_pool p;
    // The returned count is the bound for worker indexes below, not the 4 asked for, as the check
    // above zero is all the test demands of it.
    const unsigned workers = pool_start(&p, 4, 3);
    ASSERT_GE(workers, 1u);
    std::vector<std::atomic<int>> runs(200);
    std::atomic<bool> bad_worker{false};
    const auto me = std::this_thread::get_id();
    std::atomic<bool> ran_here{false};
    for (size_t i = 0; i < runs.size(); ++i)
        pool_add(&p, [&, i](unsigned w) {
            ++runs[i];
            bad_worker = bad_worker || w >= workers;
            ran_here = ran_here || std::this_thread::get_id() == me;
        });
    // The counts may be read only after this returns; before it, some of the 200 jobs can still be
    // queued or running and would show as 0.
    pool_wait(&p);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(bad_worker.load());
    EXPECT_FALSE(ran_here.load());
    pool_stop(&p);
    pool_stop(&p);  // twice is safe
}

TEST(work_pool, without_workers_a_job_runs_as_it_is_added)
{
    work_pool p;
    EXPECT_EQ(pool_start(&p, 0, 1), 0u);
    std::thread::id ran_on;
    // The job must overwrite 99 with 0, so a job that did not run cannot pass for one that ran as
    // worker 0.
    unsigned worker = 99;
    bool done = false;
    pool_add(
        &p,
        [&](unsigned w) {
            ran_on = std::this_thread::get_id();
            worker = w;
        },
        &done);
    // There is no wait before this check, so it holds only if pool_add ran the job before
    // returning. A default thread id equals no running thread's id.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(worker, 0u);
    EXPECT_TRUE(pool_finished(&p, &done));
    pool_stop(&p);
}

TEST(work_pool, a_full_queue_holds_the_caller_back_and_ticks)
{
    work_pool p;
    std::atomic<bool> gate{false};
    std::atomic<int> ticks{0}, started{0};
    // The tick opens the gate: the fourth job can only be queued once the
    // caller has waited for room.
    ASSERT_EQ(pool_start(&p, 1, 2,
                         [&] {
                             ++ticks;
                             gate = true;
                         }),
              1u);
    auto job = [&](unsigned) {
        ++started;
        while (!gate.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    pool_add(&p, job);
    // The first job must have left the queue before two more are added. Otherwise the third add
    // could find both places taken, tick early and break the check for zero ticks.
    while (started.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool_add(&p, job);
    pool_add(&p, job);
    EXPECT_EQ(ticks.load(), 0);
    pool_add(&p, job);  // the queue holds two: waits
    // The number of ticks depends on how long the wait for room lasts, so only the first is
    // certain.
    EXPECT_GE(ticks.load(), 1);
    pool_wait(&p);
    EXPECT_EQ(started.load(), 4);
    pool_stop(&p);
}

TEST(work_pool, a_wait_for_one_job_ends_when_it_has_run)
{
    work_pool p;
    ASSERT_GE(pool_start(&p, 2, 4), 1u);
    std::atomic<bool> gate{false};
    bool first = false, second = false;
    pool_add(
        &p,
        [&](unsigned) {
            while (!gate.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &first);
    pool_add(
        &p, [](unsigned) {}, &second);
    // The first job is still held at its gate, so this returns only because the wait is for one
    // flag and not for the whole pool.
    pool_wait_until(&p, &second);
    EXPECT_TRUE(pool_finished(&p, &second));
    EXPECT_FALSE(pool_finished(&p, &first));
    gate = true;
    pool_wait_until(&p, &first);
    EXPECT_TRUE(pool_finished(&p, &first));
    pool_stop(&p);
}

TEST(work_pool, a_stop_drops_the_jobs_not_begun_and_waits_for_the_rest)
{
    work_pool p;
    ASSERT_EQ(pool_start(&p, 1, 4), 1u);
    std::atomic<bool> gate{false}, running{false};
    std::atomic<int> later_runs{0};
    bool first = false, later = false;
    pool_add(
        &p,
        [&](unsigned) {
            running = true;
            while (!gate.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &first);
    // If the stop came before the only worker had taken the first job, that job would be dropped
    // too and its flag would stay false.
    while (!running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool_add(
        &p, [&](unsigned) { ++later_runs; }, &later);
    pool_add(&p, [&](unsigned) { ++later_runs; });
    // pool_stop waits for the running job, which waits for the gate, so another thread has to open
    // it. The 50 ms let the stop drop the two queued jobs before the worker is free to take them.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate = true;
    });
    pool_stop(&p);
    opener.join();
    EXPECT_TRUE(pool_finished(&p, &first));
    EXPECT_FALSE(pool_finished(&p, &later));
    EXPECT_EQ(later_runs.load(), 0);
}

}  // namespace
