// What a signal removes before it ends torquell-dump; see partial.h.
#include "partial.h"

#include "progress.h"
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Read by the handler: the names are changed only with the signals held, and
// the count of payloads, which moves once per block, is a lock-free atomic.
char* s_file = nullptr;
int s_dfd = -1;
char* s_temps[k_unpack_temps] = {};
char* s_created = nullptr;
std::atomic<uint64_t> s_parts{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler reads the count");
// Where the handler records a signal instead of ending the run, while -a writes.
std::atomic<std::atomic<int>*> s_deferred{nullptr};
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free, "the handler reads the pointer");
static_assert(std::atomic<int>::is_always_lock_free, "the handler sets the signal");

// Async-signal-safe: ".part-N" without the allocating formatters.
void unlink_part(int dfd, uint64_t index)
{
    char name[32] = ".part-";
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index > 0);
    size_t at = 6;
    while (n > 0)
        name[at++] = digits[--n];
    name[at] = '\0';
    unlinkat(dfd, name, 0);
}

// Async-signal-safe: only unlink, unlinkat and rmdir of names made beforehand.
void remove_partial()
{
    if (s_file)
        unlink(s_file);
    if (s_dfd >= 0) {
        const uint64_t parts = s_parts.load();
        for (uint64_t i = 1; i <= parts; ++i)
            unlink_part(s_dfd, i);
        for (const char* temp : s_temps)
            if (temp)
                unlinkat(s_dfd, temp, 0);
        if (s_created)
            rmdir(s_created);
    }
}

void on_fatal_signal(int sig)
{
    if (std::atomic<int>* caught = s_deferred.load()) {
        int none = 0;
        caught->compare_exchange_strong(none, sig);
        return;
    }
    progress_abandon();
    remove_partial();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered once the handler returns, by the default action
}

void replace(char** slot, const char* text)
{
    free(*slot);
    *slot = text ? strdup(text) : nullptr;
}

}  // namespace

void install_partial_handlers()
{
    catch_fatal_signals(on_fatal_signal);
}

void guard_partial_file(const char* path)
{
    hold_signals();
    replace(&s_file, path);
    release_signals();
}

void guard_unpack_folder(int dfd, const char* created_path)
{
    hold_signals();
    s_dfd = dfd;
    replace(&s_created, created_path);
    release_signals();
}

void guard_unpack_temp(unsigned slot, const char* name)
{
    hold_signals();
    replace(&s_temps[slot], name);
    release_signals();
}

void guard_parts(uint64_t count)
{
    s_parts.store(count);
}

void remove_partial_files()
{
    hold_signals();
    remove_partial();
    release_signals();
    drop_partial(false);
}

void drop_partial(bool finished)
{
    hold_signals();
    replace(&s_file, nullptr);
    for (char*& temp : s_temps)
        replace(&temp, nullptr);
    replace(&s_created, nullptr);
    s_dfd = -1;
    s_parts.store(0);
    if (finished)
        discard_fatal_signals();
    release_signals();
}

void defer_fatal_signals(std::atomic<int>* caught)
{
    s_deferred.store(caught);
}

void end_by_signal(int sig)
{
    progress_abandon();
    signal(sig, SIG_DFL);
    raise(sig);
}
