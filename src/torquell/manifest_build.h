// Building a whole container from a manifest in one run.
#pragma once

#include "run_settings.h"

// Builds the container that the manifest run.manifest describes and puts it
// in place of run.outfile, whatever that holds, once every block is whole: every
// input is checked before the output is touched, and a failure or a signal
// leaves the output as it was. Returns 0, or -1 after saying why.
int build_manifest(const run_settings& run);
