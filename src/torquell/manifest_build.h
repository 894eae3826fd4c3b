// Building a whole container from a manifest in one run.
#pragma once

// Builds the container that the manifest g_manifest describes and puts it in
// place of g_outfile, whatever that holds, once every block is whole: every
// input is checked before the output is touched, and a failure or a signal
// leaves the output as it was. Returns 0, or -1 after saying why.
int build_manifest();
