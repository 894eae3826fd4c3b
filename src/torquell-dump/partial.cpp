// What a signal removes before it ends torquell-dump; see partial.h.
#include "partial.h"

#include "io.h"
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
// the counts of payloads, which move once per block, are lock-free atomics.
char* s_file = nullptr;
int s_dfd = -1;
char* s_temps[k_unpack_temps] = {};
char* s_created = nullptr;
unsigned s_width = 2;

// A payload guarded: what its name is made of.
struct guarded_payload {
    uint64_t index;
    uint8_t devname[k_devname_len];
};
static_assert(sizeof(guarded_payload) == 40, "the record as kept");

// The payloads guarded last, in memory, and the log of those before them.
constexpr uint32_t k_kept_payloads = 1024;
guarded_payload s_kept[k_kept_payloads];
std::atomic<uint32_t> s_kept_count{0};
int s_log = -1;
std::atomic<uint64_t> s_logged{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler reads the count");
// Where the handler records a signal instead of ending the run, while -a writes.
std::atomic<std::atomic<int>*> s_deferred{nullptr};
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free, "the handler reads the pointer");
static_assert(std::atomic<int>::is_always_lock_free, "the handler sets the signal");

void unlink_payload(const guarded_payload& p)
{
    char name[k_payload_name_max];
    payload_file_name(name, p.index, s_width, p.devname);
    unlinkat(s_dfd, name, 0);
}

// Async-signal-safe: the log is read back with pread, a few records at a
// time; then the ones in memory. One in both is removed twice.
void remove_payloads()
{
    guarded_payload batch[64];
    const uint64_t logged = s_logged.load();
    for (uint64_t at = 0; at < logged && s_log >= 0;) {
        const uint64_t want = logged - at < 64 ? logged - at : 64;
        const ssize_t n = pread(s_log, batch, want * sizeof batch[0], static_cast<off_t>(at * sizeof batch[0]));
        if (n < static_cast<ssize_t>(sizeof batch[0]))
            break;
        const uint64_t got = static_cast<uint64_t>(n) / sizeof batch[0];
        for (uint64_t i = 0; i < got; ++i)
            unlink_payload(batch[i]);
        at += got;
    }
    const uint32_t kept = s_kept_count.load();
    for (uint32_t i = 0; i < kept; ++i)
        unlink_payload(s_kept[i]);
}

// Async-signal-safe: only unlink, unlinkat, pread and rmdir of names made
// beforehand.
void remove_partial()
{
    if (s_file)
        unlink(s_file);
    if (s_dfd >= 0) {
        remove_payloads();
        for (const char* temp : s_temps)
            if (temp)
                unlinkat(s_dfd, temp, 0);
        if (s_created)
            rmdir(s_created);
    }
}

// The bytes of a device name that a payload's name keeps as they are.
bool kept_in_name(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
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

void guard_unpack_folder(int dfd, const char* created_path, unsigned width)
{
    hold_signals();
    s_dfd = dfd;
    s_width = width;
    replace(&s_created, created_path);
    release_signals();
}

void guard_unpack_temp(unsigned slot, const char* name)
{
    hold_signals();
    replace(&s_temps[slot], name);
    release_signals();
}

int guard_payload(int log, uint64_t index, const uint8_t devname[k_devname_len])
{
    uint32_t kept = s_kept_count.load();
    if (kept == k_kept_payloads) {
        // Written before they leave memory: a signal meanwhile finds them
        // in both, or in memory alone.
        s_log = log;
        if (write_all_fd(log, s_kept, sizeof s_kept) != 0)
            return -1;
        s_logged.store(s_logged.load() + kept);
        s_kept_count.store(kept = 0);
    }
    guarded_payload& p = s_kept[kept];
    p.index = index;
    memcpy(p.devname, devname, k_devname_len);
    s_kept_count.store(kept + 1);
    return 0;
}

size_t payload_file_name(char* name, uint64_t index, unsigned width, const uint8_t devname[k_devname_len])
{
    char digits[20];
    unsigned n = 0;
    do {
        digits[n++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index > 0);
    size_t at = 0;
    for (unsigned pad = n; pad < width && at < 20; ++pad)
        name[at++] = '0';
    while (n > 0)
        name[at++] = digits[--n];
    name[at++] = '-';
    // The number in front keeps every name inside the folder: never empty,
    // never "." or "..", never a slash.
    for (size_t i = 0; i < k_devname_len && devname[i] != 0; ++i) {
        const unsigned char c = devname[i];
        name[at++] = kept_in_name(c) ? static_cast<char>(c) : '_';
    }
    memcpy(name + at, ".bin", 5);
    return at + 4;
}

void remove_guarded_payloads()
{
    if (s_dfd >= 0)
        remove_payloads();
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
    s_kept_count.store(0);
    s_logged.store(0);
    s_log = -1;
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
