// Draining a piped input while the container's lock is held elsewhere; see
// spool.h.
#include "spool.h"

#include "format.h"
#include "io.h"
#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How long the input is waited for before the lock is tried again: the
// delay between the lock's release and this run taking it, at most.
constexpr int k_poll_ms = 10;

}  // namespace

int spool_while_waiting(void* arg)
{
    input_spool* s = static_cast<input_spool*>(arg);
    if (s->ended)
        return 0;
    struct pollfd p = {s->in, POLLIN, 0};
    const int ready = poll(&p, 1, k_poll_ms);
    if (ready < 0 && errno != EINTR) {
        report_read_error(*s->run, errno);
        s->failed = true;
        return -1;
    }
    if (ready <= 0)
        return 1;
    if (s->buf.empty())
        s->buf.resize(k_chunk_size);
    ssize_t n;
    do {
        n = read(s->in, s->buf.data(), s->buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        report_read_error(*s->run, errno);
        s->failed = true;
        return -1;
    }
    if (n == 0) {
        s->ended = true;
        return 0;
    }
    const size_t len = static_cast<size_t>(n);
    if (s->pass.total + len > k_max_payload) {
        report_too_large(*s->run);
        s->failed = true;
        return -1;
    }
    if (s->fd < 0)
        s->fd = open_unnamed(s->folder);
    if (!s->md5_begun) {
        md5_core_begin(&s->md5, std::nullopt);  // a pipe does not tell its length
        md5_core_update(&s->md5, s->fields, sizeof s->fields);
        s->md5_begun = true;
    }
    if (s->fd < 0 || pwrite_all(s->fd, s->buf.data(), len, static_cast<off_t>(s->pass.total)) != 0) {
        report_write_error(*s->run, errno);
        s->failed = true;
        return -1;
    }
    note_peek(&s->pass, s->buf.data(), len);
    md5_core_update(&s->md5, s->buf.data(), len);
    s->pass.total += len;
    return 1;
}

int place_spool(const input_spool* s, int out, off_t at)
{
    if (s->pass.total == 0)
        return 0;
    if (copy_bytes(s->fd, 0, out, at, static_cast<off_t>(s->pass.total)) != 0) {
        report_write_error(*s->run, errno);
        return -1;
    }
    return 0;
}

void close_spool(input_spool* s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    if (s->md5_begun) {
        uint8_t unused[k_digest_len];
        md5_core_end(&s->md5, unused);
        s->md5_begun = false;
    }
}
