// Building a whole container from a manifest file (--manifest).
#pragma once

// Builds the container that g_manifest describes in place of g_outfile.
// Returns 0, or -1 after saying why.
int build_manifest();
