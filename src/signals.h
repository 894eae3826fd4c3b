// The signals that end a run, each only after the run has put its files back.
#pragma once

#include <csignal>

// SIGXFSZ is raised by a write of our own that passes a file size limit; like
// the others, it ends the run, but only after the handler has cleaned up.
constexpr int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

sigset_t fatal_set();

// Has handler catch each of k_fatal_signals, with all of them held while it
// runs. Signals ignored when the run began stay ignored.
void catch_fatal_signals(void (*handler)(int));
