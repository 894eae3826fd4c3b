// The signals that end a run, each only after the run has put its files back,
// the one way both programs hold them back around a step that must not be
// cut in two, and helper threads that never take them.
#pragma once

#include <pthread.h>

#include <csignal>
#include <thread>
#include <utility>

// SIGXFSZ is raised by a write of our own that passes a file size limit; like
// the others, it ends the run, but only after the handler has cleaned up.
constexpr int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// Has handler catch each of k_fatal_signals, with all of them held while it
// runs. Signals ignored when the run began stay ignored.
void catch_fatal_signals(void (*handler)(int));

// Holds k_fatal_signals back on this thread around a step that must not be
// cut in two (changing what the handler reads, or a rename and the guard
// that follows it), and lets them through again; one that came meanwhile is
// delivered then. Holds nest: only the outermost release lets them through.
void hold_signals();
void release_signals();

// Call with the signals held, once what the run wrote is final: from now on
// none of k_fatal_signals ends the run, and one held back until now is
// discarded, not delivered, so that the exit status tells what was written.
void discard_fatal_signals();

// Starts f on a new thread that has every signal blocked from its first
// instruction on, so that the handler of the fatal signals only ever runs
// on the threads that hold and release them. Throws as std::thread does
// (std::system_error when no thread can be had).
template <typename F>
std::thread start_quiet_thread(F&& f)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread t(std::forward<F>(f));
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}
