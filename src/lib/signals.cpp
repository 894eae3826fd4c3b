// Catching the fatal signals, and holding them back around a critical step.
#include "signals.h"

#include <pthread.h>

#include <cstring>

namespace {

// A signal mask is each thread's own, and so is the count of its holds.
thread_local sigset_t s_before_hold;
thread_local int s_holds = 0;

sigset_t fatal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_fatal_signals)
        sigaddset(&set, sig);
    return set;
}

}  // namespace

void catch_fatal_signals(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_mask = fatal_set();
    for (int sig : k_fatal_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

void hold_signals()
{
    if (s_holds++ == 0) {
        const sigset_t set = fatal_set();
        pthread_sigmask(SIG_BLOCK, &set, &s_before_hold);
    }
}

void release_signals()
{
    if (--s_holds == 0)
        pthread_sigmask(SIG_SETMASK, &s_before_hold, nullptr);
}

void discard_fatal_signals()
{
    for (int sig : k_fatal_signals)
        signal(sig, SIG_IGN);
}
