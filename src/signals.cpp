/*
 * One list, k_fatal_signals, gives both the signals caught and the mask that keeps their handler
 * from nesting.
 */
#include "signals.h"

#include <cstring>

sigset_t fatal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_fatal_signals)
        sigaddset(&set, sig);
    return set;
}

void catch_fatal_signals(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_mask = fatal_set();
    for (int sig : k_fatal_signals) {
        struct sigaction old;
        // Under nohup, SIGHUP is already SIG_IGN here, so it is skipped.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}
