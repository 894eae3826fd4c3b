// The progress line of long copies, drawn on standard error when it is a
// terminal: one line, redrawn in place with a carriage return. A terminal
// whose TERM is dumb or unset gets no escape sequence: spaces clear the line.
#include "progress.h"

#include "io.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t k_min_work = uint64_t{64} << 20;  // no line for work this small
constexpr int64_t k_redraw_ns = 100'000'000;         // at most ten redraws a second
constexpr int64_t k_rate_after_ns = 100'000'000;     // a rate over less time says little
constexpr const char* k_erase = "\033[K";            // clears to the end of the line
constexpr char k_clear_line[] = "\r\033[K";          // back to the start, then k_erase
constexpr size_t k_line_cap = 160;                   // more than any line drawn

bool g_progress_on = false;                      // standard error is a terminal
bool g_progress_plain = false;                   // TERM is dumb or unset: no escape sequences
volatile sig_atomic_t g_progress_drawn = false;  // also read by a signal handler
volatile sig_atomic_t g_progress_width = 0;      // the widest text drawn since the line was last cleared
uint64_t g_progress_total = 0;
uint64_t g_progress_done = 0;  // the most reported so far: the line never goes back
int64_t g_progress_start_ns = 0;
int64_t g_progress_drawn_ns = 0;

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Formats a byte count in binary units: "812 B", "64.0 KiB", "2.0 GiB".
void format_bytes(char* out, size_t cap, double n)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t u = 0;
    while (n >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        n /= 1024;
        ++u;
    }
    if (u == 0)
        snprintf(out, cap, "%.0f B", n);
    else
        snprintf(out, cap, "%.1f %s", n, units[u]);
}

void write_stderr(const char* s, size_t n)
{
    if (write_all_fd(2, s, n) != 0) {
        // A terminal that went away just loses its line.
    }
}

// Writes what clears the line that was drawn and goes back to its start.
// Async-signal-safe: a signal handler erases the line too.
void erase_drawn_line()
{
    if (!g_progress_plain) {
        write_stderr(k_clear_line, sizeof k_clear_line - 1);
        return;
    }
    char blank[k_line_cap + 2];
    size_t width = static_cast<size_t>(g_progress_width);
    if (width > k_line_cap)
        width = k_line_cap;
    blank[0] = '\r';
    for (size_t i = 1; i <= width; ++i)
        blank[i] = ' ';
    blank[width + 1] = '\r';
    write_stderr(blank, width + 2);
}

void draw(uint64_t done, int64_t now)
{
    char done_text[32], total_text[32], rate_text[32];
    char line[k_line_cap];
    format_bytes(done_text, sizeof done_text, static_cast<double>(done));
    int len;
    if (g_progress_total != 0) {
        format_bytes(total_text, sizeof total_text, static_cast<double>(g_progress_total));
        double ratio = static_cast<double>(done) / static_cast<double>(g_progress_total);
        int percent = ratio >= 1 ? 100 : static_cast<int>(ratio * 100);
        len = snprintf(line, sizeof line, "\r%s / %s  %d%%", done_text, total_text, percent);
    } else {
        len = snprintf(line, sizeof line, "\r%s", done_text);
    }
    int64_t elapsed = now - g_progress_start_ns;
    if (elapsed >= k_rate_after_ns) {
        format_bytes(rate_text, sizeof rate_text, static_cast<double>(done) * 1e9 / static_cast<double>(elapsed));
        len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "  %s/s", rate_text);
    }
    const int width = len - 1;  // but for the carriage return
    if (!g_progress_plain) {
        len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s", k_erase);
    } else {
        // Spaces over what is left of a wider line drawn before.
        while (len - 1 < g_progress_width && len < static_cast<int>(sizeof line))
            line[len++] = ' ';
    }
    if (width > g_progress_width)
        g_progress_width = width;
    write_stderr(line, static_cast<size_t>(len));
}

// True when the terminal's type is not known to take escape sequences.
bool plain_terminal()
{
    const char* term = getenv("TERM");
    return term == nullptr || *term == '\0' || strcmp(term, "dumb") == 0;
}

}  // namespace

void progress_start(uint64_t total)
{
    int saved = errno;
    g_progress_on = isatty(2) == 1;
    g_progress_plain = g_progress_on && plain_terminal();
    g_progress_drawn = false;
    g_progress_width = 0;
    g_progress_drawn_ns = 0;
    g_progress_total = total;
    g_progress_done = 0;
    g_progress_start_ns = g_progress_on ? now_ns() : 0;
    errno = saved;
}

void progress_update(uint64_t done)
{
    if (!g_progress_on)
        return;  // the common case, per chunk or block
    if (done < g_progress_done)
        done = g_progress_done;
    g_progress_done = done;
    if ((g_progress_total != 0 ? g_progress_total : done) <= k_min_work)
        return;
    int saved = errno;
    int64_t now = now_ns();
    // A line erased for other output comes back with the next redraw, not at
    // once: output written often would otherwise redraw it every time.
    if (g_progress_drawn_ns == 0 || now - g_progress_drawn_ns >= k_redraw_ns) {
        draw(done, now);
        g_progress_drawn = true;
        g_progress_drawn_ns = now;
    }
    errno = saved;
}

void progress_clear()
{
    int saved = errno;
    if (g_progress_drawn)
        erase_drawn_line();
    g_progress_drawn = false;
    g_progress_width = 0;
    errno = saved;
}

void progress_finish()
{
    progress_clear();
    g_progress_on = false;
}

void progress_abandon()
{
    if (g_progress_drawn) {
        erase_drawn_line();
        g_progress_drawn = false;
    }
}
