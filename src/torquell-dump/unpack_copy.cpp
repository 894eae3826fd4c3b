// -u's payload copies, on several threads, handed back in file order; see
// unpack_copy.h.
#include "unpack_copy.h"

#include "io.h"
#include "progress.h"
#include "signals.h"
#include "payload_file.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <new>
#include <system_error>

namespace {

constexpr unsigned k_max_copiers = 8;

// True, once a write has failed with EFBIG, when it was the file size limit:
// the kernel then raised SIGXFSZ at this thread, which blocks it. It is
// taken off here and owed to the thread that takes signals.
bool take_sigxfsz()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) != 1)
        return false;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGXFSZ);
    const struct timespec now = {0, 0};
    sigtimedwait(&one, nullptr, &now);
    return true;
}

// Reads c's payload from src, hashes it and writes it to its file, through
// buf, then closes the file.
void copy_one(const byte_source& src, payload_copy* c, std::vector<uint8_t>& buf, std::atomic<uint64_t>* copied,
              bool on_copier)
{
    const block_info& b = c->block;
    MD5_CTX ctx;
    digest_begin(&ctx, b.header);
    sha256_ctx sha;
    sha256_begin(&sha, b.size);
    uint64_t pos = b.position + sizeof(block_header), left = b.size;
    payload_file out;
    payload_file_open(&out, c->out);
    while (left > 0) {
        const size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        if (read_at(src, pos, buf.data(), n) != 0) {
            c->read_err = errno ? errno : EIO;
            break;
        }
        MD5Update(&ctx, buf.data(), n);
        sha256_update(&sha, buf.data(), n);
        if (payload_file_write(&out, buf.data(), n) != 0 || (left == n && payload_file_finish(&out) != 0)) {
            c->write_err = errno;
            c->owes_sigxfsz = on_copier && errno == EFBIG && take_sigxfsz();
            break;
        }
        pos += n;
        left -= n;
        *copied += n;
    }
    if (close(c->out) != 0 && c->read_err == 0 && c->write_err == 0)
        c->write_err = errno;
    c->out = -1;
    c->digest_ok = digest_matches(ctx, b.header);
    if (sha256_end(&sha, c->sha256) != 0 && c->read_err == 0 && c->write_err == 0)
        c->write_err = EIO;  // the manifest could not tell its SHA-256
}

void drop(payload_copy* c)
{
    if (c->out >= 0)
        close(c->out);
    c->out = -1;
    c->dropped = true;
    c->done = true;
}

void copier(copy_queue* q, std::vector<uint8_t>* buf)
{
    std::unique_lock<std::mutex> lock(q->m);
    for (;;) {
        q->work.wait(lock, [q] { return q->stopping || q->next < q->items.size(); });
        if (q->next >= q->items.size())
            return;
        payload_copy* c = &q->items[q->next++];
        if (c->done)
            continue;
        if (q->stopping) {
            drop(c);
        } else {
            lock.unlock();
            copy_one(*q->src, c, *buf, &q->copied, true);
            lock.lock();
            c->done = true;
        }
        q->finished.notify_all();
    }
}

// Starts the copiers, as many as can be had up to the number wanted: each
// needs a buffer and a thread. With none, every copy is made inline.
void start_copiers(copy_queue* q)
{
    q->started = true;
    for (unsigned i = 0; i < q->wanted; ++i) {
        try {
            q->buffers.emplace_back(k_chunk_size);
            q->copiers.push_back(start_quiet_thread([q, buf = &q->buffers.back()] { copier(q, buf); }));
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
}

}  // namespace

size_t copy_queue_limit(const copy_queue& q)
{
    return 2 * static_cast<size_t>(q.copiers.size()) + 2;
}

void copy_start(copy_queue* q, const byte_source& src)
{
    q->src = &src;
    const unsigned cores = std::thread::hardware_concurrency();
    q->wanted = cores < k_max_copiers ? cores : k_max_copiers;
    // One core: a copier thread would only add its hand-overs.
    if (q->wanted < 2)
        q->wanted = 0;
}

void copy_add(copy_queue* q, payload_copy item)
{
    // A payload of a chunk or less costs less to copy than to hand over.
    const bool inline_copy = item.is_note || item.block.size <= k_chunk_size;
    if (!inline_copy && !q->started)
        start_copiers(q);
    if (item.is_note) {
        item.done = true;
    } else if (inline_copy || q->copiers.empty()) {
        if (q->own_buffer.empty())
            q->own_buffer.resize(k_chunk_size);
        copy_one(*q->src, &item, q->own_buffer, &q->copied, false);
        item.done = true;
    }
    std::lock_guard<std::mutex> lock(q->m);
    q->items.push_back(std::move(item));
    q->work.notify_one();
}

payload_copy* copy_head(copy_queue* q, bool wait, uint64_t base)
{
    std::unique_lock<std::mutex> lock(q->m);
    while (!q->items.empty() && !q->items.front().done) {
        if (!wait)
            return nullptr;
        // The progress line is drawn from this thread only.
        q->finished.wait_for(lock, std::chrono::milliseconds(100));
        progress_update(base + q->copied.load());
    }
    return q->items.empty() ? nullptr : &q->items.front();
}

void copy_pop(copy_queue* q)
{
    std::lock_guard<std::mutex> lock(q->m);
    q->items.pop_front();
    if (q->next > 0)
        --q->next;
}

void copy_stop(copy_queue* q)
{
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->stopping = true;
        q->work.notify_all();
    }
    for (auto& t : q->copiers)
        t.join();
    q->copiers.clear();
    for (auto& c : q->items)
        if (!c.done)
            drop(&c);
}
