// torquell-dump's failure message.
#include "dump_status.h"

#include "failure.h"
#include "progress.h"

#include <cerrno>
#include <cstring>

int fail(const std::string& what, int err)
{
    return fail_because(what, strerror(err));
}

int say_damaged(const std::string& what, const std::string& first, uint64_t count)
{
    std::string why = first;
    if (count > 1)
        why += " (and " + std::to_string(count - 1) + (count == 2 ? " more problem)" : " more problems)");
    progress_finish();
    say_failure(program_invocation_name, what, why);
    return k_exit_damaged;
}

int fail_because(const std::string& what, const std::string& why)
{
    progress_finish();
    say_failure(program_invocation_name, what, why);
    return k_exit_trouble;
}
