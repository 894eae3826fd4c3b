// torquell-dump's failure message.
#include "dump_status.h"

#include "progress.h"

#include <cstdio>
#include <cstring>

int fail(const std::string& what, int err)
{
    progress_finish();
    fprintf(stderr, "torquell-dump: %s: %s\n", what.c_str(), strerror(err));
    return k_exit_trouble;
}
