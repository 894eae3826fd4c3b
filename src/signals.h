// The signals that end a run, each only after the run has put its files back,
// and the one way both programs hold them back around a step that must not
// be cut in two.
#pragma once

#include <csignal>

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
