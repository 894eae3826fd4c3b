// Building a whole container from a manifest: every input is checked first,
// then the blocks are packed several at once, each at its place in a new
// container (the sizes are known up front), and the container is put in
// place of the output only once all of them are whole.
#include "manifest_build.h"

#include "io.h"
#include "manifest.h"
#include "output.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"
#include "settings.h"
#include "walk.h"
#include "writer.h"

#include <fcntl.h>
#include <md5.h>
#include <pthread.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr unsigned k_max_threads = 8;

enum block_fault { fault_none, fault_open, fault_read, fault_changed, fault_sha256, fault_write };

// One block of the build: its input as it was checked, its place, and what
// packing it gave.
struct block_job {
    const manifest_block* in = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t size = 0;
    off_t position = 0;  // of its header in the new container
    block_header h{};    // all but the digest filled before the pass
    uint8_t peek[k_peek_len] = {};
    uint8_t sha256[k_sha256_len] = {};
    block_fault fault = fault_none;
    int err = 0;
};

// Where block i's member lies, for a message: "m.json: block 2: "file": a.bin".
std::string where(size_t i, const char* member)
{
    return *g_manifest + ": block " + std::to_string(i + 1) + ": \"" + member + "\"";
}

std::string hex(const uint8_t* bytes, size_t n)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k_digits[bytes[i] >> 4];
        s += k_digits[bytes[i] & 15];
    }
    return s;
}

// Says why block i's input cannot be opened. Returns -1.
int refuse_input(size_t i, const std::string& file, const char* why)
{
    printf("ERROR: failed to open input image file: %s: %s: %s\n", where(i, "file").c_str(), file.c_str(), why);
    return -1;
}

// Checks block i's input before the output is touched: a regular file,
// readable, under 4 GiB. Returns 0, or -1 after saying why.
int check_input(size_t i, block_job* j)
{
    const std::string& file = j->in->file;
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return refuse_input(i, file, strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse_input(i, file, "not a regular file");  // nor opened: a FIFO would wait
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return refuse_input(i, file, strerror(errno));
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return refuse_input(i, file, "not a regular file");
    if (static_cast<uint64_t>(st.st_size) > k_max_payload) {
        printf("ERROR: input image file is too large: %s: %s\n", where(i, "file").c_str(), file.c_str());
        return -1;
    }
    j->dev = st.st_dev;
    j->ino = st.st_ino;
    j->size = static_cast<uint32_t>(st.st_size);
    return 0;
}

// Fills the block's header but for its digest, in its byte order.
void start_header(block_job* j)
{
    auto ordered = [j](uint32_t v) { return j->in->big_endian ? reverse32(v) : v; };
    memset(&j->h, 0, sizeof j->h);
    put_le32(j->h.magic, k_magic);  // never swapped
    put_le32(j->h.size, ordered(j->size));
    put_le32(j->h.offset, ordered(static_cast<uint32_t>(j->in->offset)));
    memcpy(j->h.devname, j->in->devname, k_devname_len);
}

// Copies the input open on fd behind the block's header slot in out, hashing
// it on the way, then writes the header. buf holds k_chunk_size bytes.
block_fault copy_block(block_job* j, int fd, int out, uint8_t* buf, std::atomic<uint64_t>* done)
{
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    MD5_CTX md5;
    digest_begin(&md5, j->h);
    SHA2_CTX sha;
    if (j->in->has_sha256)
        SHA256Init(&sha);
    const off_t at = j->position + static_cast<off_t>(sizeof(block_header));
    uint64_t total = 0;
    for (;;) {
        ssize_t n = pread_up_to(fd, buf, k_chunk_size, static_cast<off_t>(total));
        if (n < 0) {
            j->err = errno;
            return fault_read;
        }
        if (n == 0)
            break;
        const size_t len = static_cast<size_t>(n);
        if (total + len > j->size)
            return fault_changed;
        if (total < k_peek_len)
            memcpy(j->peek + total, buf, std::min(len, k_peek_len - static_cast<size_t>(total)));
        MD5Update(&md5, buf, len);
        if (j->in->has_sha256)
            SHA256Update(&sha, buf, len);
        if (pwrite_all(out, buf, len, at + static_cast<off_t>(total)) != 0) {
            j->err = errno;
            return fault_write;
        }
        total += len;
        *done += len;
    }
    if (total != j->size)
        return fault_changed;
    MD5Final(j->h.digest, &md5);
    if (j->in->has_sha256) {
        SHA256Final(j->sha256, &sha);
        if (memcmp(j->sha256, j->in->sha256, k_sha256_len) != 0)
            return fault_sha256;
    }
    if (pwrite_all(out, &j->h, sizeof j->h, j->position) != 0) {
        j->err = errno;
        return fault_write;
    }
    return fault_none;
}

// Packs one block into out; the outcome is left in j.
void pack_block(block_job* j, int out, uint8_t* buf, std::atomic<uint64_t>* done)
{
    int fd = open(j->in->file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        j->err = errno;
        j->fault = fault_open;
    } else if (fstat(fd, &st) != 0) {
        j->err = errno;
        j->fault = fault_read;
    } else if (st.st_dev != j->dev || st.st_ino != j->ino || static_cast<uint64_t>(st.st_size) != j->size) {
        j->fault = fault_changed;  // replaced or resized since it was checked
    } else {
        j->fault = copy_block(j, fd, out, buf, done);
    }
    if (fd >= 0)
        close(fd);
}

// Says why block i failed. Returns -1.
int report_fault(size_t i, const block_job& j)
{
    const char* file = j.in->file.c_str();
    const std::string at = where(i, "file");
    switch (j.fault) {
    case fault_none:
        break;
    case fault_open:
        printf("ERROR: failed to open input image file: %s: %s: %s\n", at.c_str(), file, strerror(j.err));
        break;
    case fault_read:
        printf("ERROR: failed to read input image file: %s: %s: %s\n", at.c_str(), file, strerror(j.err));
        break;
    case fault_changed:
        printf("ERROR: input image file changed while it was read: %s: %s\n", at.c_str(), file);
        break;
    case fault_sha256:
        printf("ERROR: input image file does not match its sha256: %s: %s: sha256 %s, the manifest says %s\n",
               where(i, "sha256").c_str(), file, hex(j.sha256, k_sha256_len).c_str(),
               hex(j.in->sha256, k_sha256_len).c_str());
        break;
    case fault_write:
        report_write_error(j.err);
        break;
    }
    return -1;
}

// Packs every block into out, min(cores, blocks, 8) at a time, the largest
// first; bufs holds k_chunk_size bytes for each. This thread draws the
// progress line meanwhile, and takes the signals. Returns 0, or -1 after
// saying why.
int pack_blocks(std::vector<block_job>& jobs, const std::vector<size_t>& order, unsigned threads,
                std::vector<uint8_t>& bufs, int out)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> done{0};
    std::mutex m;
    std::condition_variable finished_cv;
    unsigned finished = 0;
    auto work = [&](unsigned w) {
        uint8_t* buf = bufs.data() + static_cast<size_t>(w) * k_chunk_size;
        for (size_t k; !failed.load() && (k = next++) < order.size();) {
            block_job* j = &jobs[order[k]];
            pack_block(j, out, buf, &done);
            if (j->fault != fault_none)
                failed = true;
        }
        std::lock_guard<std::mutex> lock(m);
        ++finished;
        finished_cv.notify_one();
    };

    uint64_t total = 0;
    for (const block_job& j : jobs)
        total += j.size;
    progress_start(total);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (unsigned w = 0; w < threads; ++w) {
        try {
            pool.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those there are do the work
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pool.empty()) {
        work(0);
    } else {
        std::unique_lock<std::mutex> lock(m);
        while (finished < pool.size()) {
            progress_update(done.load());
            finished_cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        lock.unlock();
        for (auto& t : pool)
            t.join();
    }
    progress_finish();
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].fault != fault_none)
            return report_fault(i, jobs[i]);
    return 0;
}

int build_from(const manifest& m)
{
    // Every input is checked, and every resource had, before the output is
    // touched.
    std::vector<block_job> jobs(m.blocks.size());
    off_t position = sizeof(image_header);
    for (size_t i = 0; i < jobs.size(); ++i) {
        block_job* j = &jobs[i];
        j->in = &m.blocks[i];
        if (check_input(i, j) != 0)
            return -1;
        start_header(j);
        j->position = position;
        position += static_cast<off_t>(sizeof(block_header)) + j->size;
    }
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return jobs[a].size > jobs[b].size; });
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = static_cast<unsigned>(std::min<size_t>({cores, k_max_threads, jobs.size()}));
    std::vector<uint8_t> bufs(std::max(1u, threads) * k_chunk_size);

    image_header ih;
    memcpy(ih.signature, m.signature, k_signature_len);
    put_le32(ih.magic, k_magic);
    out_file out;
    out.new_header = &ih;
    int result = -1;
    if (open_out_file(&out) != 0) {
        if (!out.reported)
            printf("ERROR: failed to open output image file: %s\n", g_outfile->c_str());
    } else if (pack_blocks(jobs, order, threads, bufs, out.fd) == 0) {
        for (const block_job& j : jobs) {
            report_input(j.size, j.peek, j.h.digest);
            report_block(j.h, j.size, j.in->big_endian);
        }
        // The trace is whole before the container is in place.
        if (fflush(stdout) != 0 || ferror(stdout))
            fprintf(stderr, "ERROR: failed to write the verbose trace to standard output: %s\n", strerror(errno));
        else if (commit_out_file(&out) == 0)
            result = 0;
    }
    close_out_file(&out, result == 0);
    return result;
}

}  // namespace

int build_manifest()
{
    install_signal_handlers();
    if (!streams_apart_from_output())
        return -1;
    try {
        manifest m;
        std::string error;
        if (read_manifest(*g_manifest, &m, &error) != 0) {
            printf("ERROR: %s\n", error.c_str());
            return -1;
        }
        return build_from(m);
    } catch (const std::bad_alloc&) {
        // Nothing is in place yet: a named replacement is removed.
        restore_output();
        report_write_error(ENOMEM);
    } catch (const std::system_error& e) {
        restore_output();
        report_write_error(e.code().value());
    }
    return -1;
}
