// Temporary: stands in for manifest builds until they are written; every
// --manifest run fails, and nothing is touched.
#include "manifest_build.h"

#include <cstdio>

int build_manifest()
{
    puts("ERROR: manifest builds are not available");
    return -1;
}
