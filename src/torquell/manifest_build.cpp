// Building a whole container from a manifest: a first reading checks every
// block and its input, then a second packs the blocks, several at once and
// a batch at a time, each at its place in a new container (the sizes are
// known), which is put in place of the output only once all are whole. The
// holes of the inputs, and blocks of zeros, are holes in the container.
#include "manifest_build.h"

#include "chunk_copy.h"
#include "failure.h"
#include "io.h"
#include "manifest.h"
#include "md5_lanes.h"
#include "output.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"
#include "run_settings.h"
#include "sparse.h"
#include "tiny_batch.h"
#include "walk.h"
#include "work_pool.h"
#include "writer.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

namespace {

constexpr unsigned k_max_threads = 8;
// Blocks packed together, then traced: memory holds one batch of them, never
// the whole manifest.
constexpr size_t k_batch_blocks = 4096;

enum block_fault { fault_none, fault_open, fault_read, fault_changed, fault_sha256, fault_unhashed, fault_write };

// One block of the build: its input as it was checked, its place, and what
// packing it gave.
struct block_job {
    manifest_block in;
    uint64_t index = 0;  // from 1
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

// What the first reading found of an input, kept in a file in the
// manifest's order for the second, which takes it from there rather than
// asking again.
struct input_identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t size = 0;
    uint32_t unused = 0;
};
static_assert(sizeof(input_identity) == 24, "the record as kept");

// The run being built, as build_manifest was given it, and what the first
// reading's checks need of it.
struct build_context {
    const run_settings* run = nullptr;
    // The output as it stood at the start, when it existed: no input may be
    // it, for the run would replace what it reads.
    std::optional<struct stat> output;
};

// Where a block's member lies, for a message: "m.json: block 2: "file"".
std::string where(const run_settings& run, uint64_t index, const char* member)
{
    return run.manifest + ": block " + std::to_string(index) + ": \"" + member + "\"";
}

// Says on standard error why block index fails, naming its input file and
// the block. Returns -1.
int say_block_failure(const run_settings& run, uint64_t index, const std::string& file, const std::string& why)
{
    say_failure(program_invocation_name, file, why + " (" + run.manifest + ": block " + std::to_string(index) + ")");
    return -1;
}

// Says why a block's input cannot be opened. Returns -1.
int refuse_input(const run_settings& run, uint64_t index, const std::string& file, const char* why)
{
    printf("ERROR: failed to open input image file: %s: %s: %s\n", where(run, index, "file").c_str(), file.c_str(),
           why);
    return say_block_failure(run, index, file, why);
}

// Says what a failure of the manifest as a whole is, in error ("invalid
// manifest file: M: ..."), on standard output as it stands and on standard
// error against the manifest.
void report_manifest_error(const run_settings& run, const std::string& error)
{
    printf("ERROR: %s\n", error.c_str());
    say_failure_in(program_invocation_name, run.manifest, error);
}

// Checks the job's input: a regular file, readable, under 4 GiB, of the
// manifest's size where it gives one; and takes its identity and size.
// Returns 0, or -1 after saying why.
int check_input(const build_context& ctx, block_job* j)
{
    const run_settings& run = *ctx.run;
    const uint64_t i = j->index;
    const std::string& file = j->in.file;
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return refuse_input(run, i, file, strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse_input(run, i, file, "not a regular file");  // nor opened: a FIFO would wait
    if (ctx.output && same_inode(*ctx.output, st)) {
        printf("ERROR: input and output image file are the same file: %s: %s\n", where(run, i, "file").c_str(),
               run.outfile.c_str());
        say_failure(program_invocation_name, run.outfile, k_same_file);
        return -1;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return refuse_input(run, i, file, strerror(errno));
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return refuse_input(run, i, file, "not a regular file");
    if (static_cast<uint64_t>(st.st_size) > k_max_payload) {
        printf("ERROR: input image file is too large: %s: %s\n", where(run, i, "file").c_str(), file.c_str());
        return say_block_failure(run, i, file, k_too_large);
    }
    if (j->in.has_size && static_cast<uint64_t>(st.st_size) != j->in.size) {
        printf("ERROR: input image file does not match its size: %s: %s: size %llu, the manifest says %lu\n",
               where(run, i, "size").c_str(), file.c_str(), static_cast<unsigned long long>(st.st_size),
               static_cast<unsigned long>(j->in.size));
        return say_block_failure(
            run, i, file, "size " + std::to_string(st.st_size) + ", the manifest says " + std::to_string(j->in.size));
    }
    j->dev = st.st_dev;
    j->ino = st.st_ino;
    j->size = static_cast<uint32_t>(st.st_size);
    return 0;
}

// Says that the manifest, or what its first reading found, cannot be kept
// for the second.
void report_copy_unkept(const run_settings& run, int err)
{
    printf("ERROR: failed to keep a copy of manifest file: %s: %s\n", run.manifest.c_str(), strerror(err));
    say_failure(program_invocation_name, run.manifest,
                std::string("failed to keep a copy of manifest file: ") + strerror(err));
}

// Says that the manifest cannot be read.
void report_manifest_unread(const run_settings& run, int err)
{
    printf("ERROR: failed to read manifest file: %s: %s\n", run.manifest.c_str(), strerror(err));
    say_failure(program_invocation_name, run.manifest, std::string("failed to read manifest file: ") + strerror(err));
}

// Fills the block's header but for its digest, in its byte order.
void start_header(block_job* j)
{
    auto ordered = [j](uint32_t v) { return j->in.big_endian ? reverse32(v) : v; };
    memset(&j->h, 0, sizeof j->h);
    put_le32(j->h.magic, k_magic);  // never swapped
    put_le32(j->h.size, ordered(j->size));
    put_le32(j->h.offset, ordered(static_cast<uint32_t>(j->in.offset)));
    memcpy(j->h.devname, j->in.devname, k_devname_len);
}

// One block's copy under way: its digests, and where its payload goes.
struct block_copy {
    block_job* j = nullptr;
    MD5_CTX md5;
    sha256_ctx sha;
    sparse_out sparse;
    off_t at = 0;  // of the payload in out
    std::atomic<uint64_t>* done = nullptr;
};

// Hashes a piece of the input and writes it at its place in out, its blocks
// of zeros left as holes. Returns 0, or fault_write with the job's err set.
int take_piece(block_copy* b, const chunk& k)
{
    block_job* j = b->j;
    if (k.done < k_peek_len)
        memcpy(j->peek + k.done, k.bytes, std::min(k.n, k_peek_len - static_cast<size_t>(k.done)));
    for (size_t i = 0; i < k.n; i += k_chunk_size) {
        const uint8_t* bytes = k.zeros ? k_zero_chunk : k.bytes + i;
        const size_t m = std::min(k_chunk_size, k.n - i);
        MD5Update(&b->md5, bytes, m);
        if (j->in.has_sha256)
            sha256_update(&b->sha, bytes, m);
    }
    if (write_sparse(&b->sparse, k.zeros ? nullptr : k.bytes, k.n, b->at + static_cast<off_t>(k.done)) != 0) {
        j->err = errno;
        return fault_write;
    }
    *b->done += k.n;
    return 0;
}

// Once the input open on fd is copied: checks that it is still its size,
// finishes the digests and writes the block's header.
block_fault finish_block(block_copy* b, int fd, int out)
{
    block_job* j = b->j;
    // The reads stopped at its size: a byte after it is an input that grew,
    // or whose size does not tell its bytes. Bytes found in a hole were not
    // read, so they tell nothing of its end, nor of a change after the
    // reads: its size tells.
    uint8_t more;
    const ssize_t past = pread_up_to(fd, &more, 1, static_cast<off_t>(j->size));
    if (past < 0) {
        j->err = errno;
        return fault_read;
    }
    struct stat st;
    if (past > 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != j->size)
        return fault_changed;
    MD5Final(j->h.digest, &b->md5);
    if (j->in.has_sha256) {
        if (sha256_end(&b->sha, j->sha256) != 0)
            return fault_unhashed;
        if (memcmp(j->sha256, j->in.sha256, k_sha256_len) != 0)
            return fault_sha256;
    }
    if (pwrite_all(out, &j->h, sizeof j->h, j->position) != 0) {
        j->err = errno;
        return fault_write;
    }
    return fault_none;
}

// Copies the input open on fd behind the block's header slot in out, hashing
// it on the way, then writes the header. The input's holes are hashed as the
// zeros they read as, but not read, and blocks of zeros are left as holes in
// out. buf holds k_chunk_size bytes.
block_fault copy_block(block_job* j, int fd, int out, uint8_t* buf, std::atomic<uint64_t>* done)
{
    if (j->size > k_chunk_size)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    block_copy b;
    b.j = j;
    b.done = done;
    b.at = j->position + static_cast<off_t>(sizeof(block_header));
    digest_begin(&b.md5, j->h);
    if (j->in.has_sha256)
        sha256_begin(&b.sha, j->size);
    open_sparse_fresh(out, &b.sparse);
    hole_map holes;
    open_hole_map(fd, j->size, &holes);
    byte_source src;
    src.fd = fd;
    src.size = j->size;
    chunk_range range;
    range.src = &src;
    range.len = j->size;
    range.holes = &holes;
    range.phase = static_cast<uint64_t>(b.at);  // the chunks end where out's do
    range.hole_chunks = k_hole_chunks;
    const int r = copy_chunks(
        &range, [buf] { return buf; }, [&b](const chunk& k) { return take_piece(&b, k); });
    if (r == -1 && range.ended)
        return fault_changed;  // it ended before its size
    if (r == -1)
        j->err = errno;
    if (r != 0)
        return r == -1 ? fault_read : static_cast<block_fault>(r);
    return finish_block(&b, fd, out);
}

// Packs one block into out; the outcome is left in j.
void pack_block(block_job* j, int out, uint8_t* buf, std::atomic<uint64_t>* done)
{
    int fd = open(j->in.file.c_str(), O_RDONLY | O_CLOEXEC);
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

// One read of up to n bytes from the start of fd: a regular file's read
// comes short only at its end. Returns as pread.
ssize_t pread_once(int fd, uint8_t* buf, size_t n)
{
    ssize_t r;
    while ((r = pread(fd, buf, n, 0)) < 0 && errno == EINTR) {
    }
    return r;
}

// Reads the whole input of tiny block j, open on fd, into payload, in one
// read: one byte more is asked for, so that an input grown since it was
// checked is seen.
block_fault read_tiny_from(int fd, block_job* j, uint8_t* payload)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        j->err = errno;
        return fault_read;
    }
    if (st.st_dev != j->dev || st.st_ino != j->ino || static_cast<uint64_t>(st.st_size) != j->size)
        return fault_changed;
    const ssize_t n = pread_once(fd, payload, j->size + 1);
    if (n < 0) {
        j->err = errno;
        return fault_read;
    }
    return static_cast<uint64_t>(n) == j->size ? fault_none : fault_changed;
}

// Opens tiny block j's input and reads it whole into payload.
block_fault read_tiny(block_job* j, uint8_t* payload)
{
    int fd = open(j->in.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        j->err = errno;
        return fault_open;
    }
    const block_fault f = read_tiny_from(fd, j, payload);
    close(fd);
    return f;
}

// Packs count tiny blocks (k_md5_lanes at most) that follow each other in
// out: one read per input, their digests side by side, and one gathered
// write for them all. A fault is left in its block's job.
void pack_tiny_run(block_job* jobs, int count, int out, std::atomic<uint64_t>* done)
{
    uint8_t buffers[k_md5_lanes][k_lane_buffer];
    uint8_t* messages[k_md5_lanes] = {};
    size_t lengths[k_md5_lanes] = {};
    struct iovec iov[2 * k_md5_lanes];
    uint8_t digests[k_md5_lanes][k_digest_len];
    for (int i = 0; i < count; ++i) {
        block_job* j = &jobs[i];
        uint8_t* payload = buffers[i] + k_covered_fields;
        if ((j->fault = read_tiny(j, payload)) != fault_none)
            return;
        memcpy(buffers[i], j->h.offset, k_covered_fields);
        memcpy(j->peek, payload, std::min<size_t>(j->size, k_peek_len));
        if (j->in.has_sha256) {
            if (sha256_of(payload, j->size, j->sha256) != 0) {
                j->fault = fault_unhashed;
                return;
            }
            if (memcmp(j->sha256, j->in.sha256, k_sha256_len) != 0) {
                j->fault = fault_sha256;
                return;
            }
        }
        messages[i] = buffers[i];
        lengths[i] = k_covered_fields + j->size;
        iov[2 * i] = {&j->h, sizeof j->h};
        iov[2 * i + 1] = {payload, j->size};
    }
    digest_lanes(messages, lengths, count, digests);
    for (int i = 0; i < count; ++i)
        memcpy(jobs[i].h.digest, digests[i], k_digest_len);
    if (pwritev_all(out, iov, 2 * count, jobs[0].position) != 0) {
        jobs[0].err = errno;
        jobs[0].fault = fault_write;
        return;
    }
    for (int i = 0; i < count; ++i)
        *done += jobs[i].size;
}

// Says why a block failed. Returns -1.
int report_fault(const run_settings& run, const block_job& j)
{
    const char* file = j.in.file.c_str();
    const std::string at = where(run, j.index, "file");
    switch (j.fault) {
    case fault_none: break;
    case fault_open:
        printf("ERROR: failed to open input image file: %s: %s: %s\n", at.c_str(), file, strerror(j.err));
        return say_block_failure(run, j.index, file, strerror(j.err));
    case fault_read:
        printf("ERROR: failed to read input image file: %s: %s: %s\n", at.c_str(), file, strerror(j.err));
        return say_block_failure(run, j.index, file, strerror(j.err));
    case fault_changed:
        printf("ERROR: input image file changed while it was read: %s: %s\n", at.c_str(), file);
        return say_block_failure(run, j.index, file, "changed while it was read");
    case fault_sha256: {
        char got[2 * k_sha256_len + 1], want[2 * k_sha256_len + 1];
        bytes_hex(j.sha256, k_sha256_len, got);
        bytes_hex(j.in.sha256, k_sha256_len, want);
        printf("ERROR: input image file does not match its sha256: %s: %s: sha256 %s, the manifest says %s\n",
               where(run, j.index, "sha256").c_str(), file, got, want);
        return say_block_failure(run, j.index, file, std::string("sha256 ") + got + ", the manifest says " + want);
    }
    case fault_unhashed:
        printf("ERROR: failed to compute the sha256 of input image file: %s: %s\n", at.c_str(), file);
        return say_block_failure(run, j.index, file, "failed to compute its sha256");
    case fault_write: report_write_error(run, j.err); break;
    }
    return -1;
}

// Blocks of the batch packed as one piece of work: one block, or up to
// k_md5_lanes tiny blocks that follow each other.
struct job_run {
    size_t first = 0;
    int count = 1;
    bool tiny = false;
    uint64_t bytes = 0;
};

// The second reading's work: the batch being gathered, and where it goes.
struct build_state {
    const run_settings* run = nullptr;
    std::vector<block_job> batch;
    std::vector<job_run> runs;  // of the batch, the largest first
    std::vector<uint8_t> bufs;  // k_chunk_size bytes for each thread
    unsigned threads = 1;
    int out = -1;
    FILE* ids = nullptr;                    // the first reading's input_identity records
    off_t position = sizeof(image_header);  // of the next block
    off_t last = sizeof(image_header);      // of the last block, for its tail record
    uint64_t done = 0;                      // bytes of the batches before, for the progress line
};

// Cuts the batch into runs, the largest first: tiny blocks that follow each
// other go together, k_md5_lanes at most.
void gather_runs(const std::vector<block_job>& jobs, std::vector<job_run>* runs)
{
    runs->clear();
    for (size_t i = 0; i < jobs.size(); ++i) {
        const bool tiny = jobs[i].size <= k_tiny_payload;
        if (tiny && !runs->empty() && runs->back().tiny && runs->back().count < k_md5_lanes) {
            ++runs->back().count;
            runs->back().bytes += jobs[i].size;
        } else {
            runs->push_back({i, 1, tiny, jobs[i].size});
        }
    }
    std::stable_sort(runs->begin(), runs->end(), [](const job_run& a, const job_run& b) { return a.bytes > b.bytes; });
}

// Packs the batch into s->out, s->threads blocks at a time, the largest
// first. This thread draws the progress line meanwhile, and takes the
// signals. Then traces the batch. Returns 0, or -1 after saying why.
int pack_batch(build_state* s)
{
    std::vector<block_job>& jobs = s->batch;
    gather_runs(jobs, &s->runs);

    std::atomic<bool> failed{false};
    std::atomic<uint64_t> done{0};
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(s->threads, jobs.size()));
    work_pool pool;
    // This thread draws the progress line while the workers pack; with no
    // worker to be had, it packs the blocks itself.
    if (pool_start(&pool, threads, 2 * static_cast<size_t>(threads), [&] { progress_update(s->done + done.load()); }))
        progress_update(s->done);
    for (size_t k = 0; k < s->runs.size() && !failed.load(); ++k) {
        const job_run* r = &s->runs[k];
        pool_add(&pool, [s, r, &jobs, &failed, &done](unsigned w) {
            if (failed.load())
                return;
            if (r->tiny)
                pack_tiny_run(&jobs[r->first], r->count, s->out, &done);
            else
                pack_block(&jobs[r->first], s->out, s->bufs.data() + static_cast<size_t>(w) * k_chunk_size, &done);
            for (int i = 0; i < r->count; ++i)
                if (jobs[r->first + i].fault != fault_none)
                    failed = true;
        });
    }
    pool_wait(&pool);
    pool_stop(&pool);
    s->done += done.load();
    progress_update(s->done);
    progress_clear();  // for the messages and the trace
    for (const block_job& j : jobs)
        if (j.fault != fault_none)
            return report_fault(*s->run, j);
    for (const block_job& j : jobs) {
        report_input(s->run->verbose, j.size, j.peek, j.h.digest);
        report_block(s->run->verbose, j.h, j.size, j.in.big_endian);
    }
    jobs.clear();
    return 0;
}

// Takes a block of the second reading into the batch, and packs the batch
// once it is full. Returns 0, or -1 after saying why.
int add_block(build_state* s, uint64_t index, const manifest_block& b)
{
    s->batch.emplace_back();
    block_job* j = &s->batch.back();
    j->in = b;
    j->index = index;
    input_identity id;
    if (fread(&id, sizeof id, 1, s->ids) != 1) {
        report_manifest_unread(*s->run, ferror(s->ids) ? errno : EIO);  // an end there is no reading of its own
        return -1;
    }
    j->dev = static_cast<dev_t>(id.dev);  // checked again when opened to be packed
    j->ino = static_cast<ino_t>(id.ino);
    j->size = id.size;
    start_header(j);
    j->position = s->last = s->position;
    s->position += static_cast<off_t>(sizeof(block_header)) + j->size;
    return s->batch.size() < k_batch_blocks ? 0 : pack_batch(s);
}

// The first reading's check of block index, b, and its input: what it
// finds of the input goes to ids, its size is added to *total. Returns 0,
// or -1 after saying why.
int check_block(const build_context& ctx, uint64_t index, const manifest_block& b, FILE* ids, uint64_t* total)
{
    block_job j;
    j.in = b;
    j.index = index;
    if (check_input(ctx, &j) != 0)
        return -1;
    *total += j.size;
    input_identity id;
    id.dev = j.dev;
    id.ino = j.ino;
    id.size = j.size;
    if (fwrite(&id, sizeof id, 1, ids) == 1)
        return 0;
    report_copy_unkept(*ctx.run, errno);
    return -1;
}

// The first reading: checks every block of the manifest open on fd and its
// input, copying the manifest into spool and what it finds of each input
// into ids, and adds the inputs' sizes to *total. Returns 0 with head
// filled, or -1 after saying why.
int check_manifest(const build_context& ctx, int fd, int spool, FILE* ids, manifest_head* head, uint64_t* total)
{
    std::string error;
    const manifest_chunk_fn copy = [spool](const uint8_t* p, size_t n) { return write_all_fd(spool, p, n); };
    const int r = read_manifest_from(
        fd, ctx.run->manifest, copy, head,
        [&ctx, total, ids](uint64_t index, const manifest_block& b) { return check_block(ctx, index, b, ids, total); },
        &error);
    if (r == 0)
        return 0;
    if (!error.empty())
        report_manifest_error(*ctx.run, error);
    return -1;
}

// The second reading: packs the blocks of the manifest copied into spool into
// s->out, a batch at a time, the progress line counting up to total, and
// ends the container where its last block does. Returns 0, or -1 after
// saying why.
int pack_manifest(build_state* s, int spool, uint64_t total)
{
    manifest_head head;
    std::string error;
    progress_start(total);
    int r = read_manifest_from(
        spool, s->run->manifest, {}, &head,
        [s](uint64_t index, const manifest_block& b) { return add_block(s, index, b); }, &error);
    if (r == 0 && !s->batch.empty())
        r = pack_batch(s);
    // A last payload that ends in a hole left the container short of it.
    if (r == 0 && ftruncate(s->out, s->position) != 0) {
        report_write_error(*s->run, errno);
        r = -1;
    }
    progress_finish();
    if (r != 0 && !error.empty())
        report_manifest_error(*s->run, error);
    return r;
}

// Puts the new container of out in place, its last block at last, once the
// trace is whole. Returns 0, or -1 after saying why.
int put_in_place(out_file* out, off_t last)
{
    out->block_pos = last;  // where the tail record says the last block starts
    // The trace is whole before the container is in place.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        say_failure(program_invocation_name, "standard output",
                    std::string("failed to write the verbose trace: ") + strerror(errno));
        return -1;
    }
    return commit_out_file(out) == 0 ? 0 : -1;
}

// Builds the container that the manifest open on fd describes. The first
// reading copies the manifest into spool, which the second reads, so that
// both see the same bytes whatever becomes of the file, a pipe included; and
// what it found of each input into ids.
int build_from(const build_context& ctx, int fd, int spool, FILE* ids)
{
    manifest_head head;
    uint64_t total = 0;
    // Every block and its input are checked, and every resource had, before
    // the output is touched.
    if (check_manifest(ctx, fd, spool, ids, &head, &total) != 0)
        return -1;
    build_state s;
    s.run = ctx.run;
    s.threads =
        static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(core_threads(k_max_threads), head.blocks)));
    s.bufs.resize(s.threads * k_chunk_size);
    s.batch.reserve(static_cast<size_t>(std::min<uint64_t>(head.blocks, k_batch_blocks)));
    s.runs.reserve(s.batch.capacity());

    image_header ih;
    memcpy(ih.signature, head.signature, k_signature_len);
    put_le32(ih.magic, k_magic);
    out_file out;
    out.new_header = &ih;
    out.sync = ctx.run->sync;
    out.run = ctx.run;
    int result = -1;
    if (open_out_file(&out) != 0) {
        if (!out.reported)
            report_output_unopened(*ctx.run, strerror(errno));
    } else if (lseek(spool, 0, SEEK_SET) != 0 || fflush(ids) != 0 || fseeko(ids, 0, SEEK_SET) != 0) {
        report_manifest_unread(*ctx.run, errno);
    } else {
        s.out = out.fd;
        s.ids = ids;
        if (pack_manifest(&s, spool, total) == 0 && put_in_place(&out, s.last) == 0)
            result = 0;
    }
    close_out_file(&out, result == 0);
    return result;
}

// An unnamed file in folder for the input_identity records, buffered: the
// glibc default of 4 KiB would cost a call per 170 records. Returns it, or
// null with errno.
FILE* open_identities(const std::string& folder)
{
    static char buf[64 * 1024];
    int fd = open_unnamed(folder);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w+");
    if (!f && fd >= 0) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    if (f)
        setvbuf(f, buf, _IOFBF, sizeof buf);
    return f;
}

}  // namespace

int build_manifest(const run_settings& run)
{
    build_context ctx;
    ctx.run = &run;
    install_signal_handlers();
    if (!streams_apart_from_output(run))
        return -1;
    int fd = open(run.manifest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_manifest_unread(run, errno);
        return -1;
    }
    struct stat out_st;
    if (stat(run.outfile.c_str(), &out_st) == 0)
        ctx.output = out_st;
    if (same_file(fd, run.outfile)) {
        printf("ERROR: manifest and output image file are the same file: %s\n", run.outfile.c_str());
        say_failure(program_invocation_name, run.outfile, "the manifest and the output are the same file");
        close(fd);
        return -1;
    }
    int spool = open_unnamed(folder_of(run.outfile));
    FILE* ids = spool < 0 ? nullptr : open_identities(folder_of(run.outfile));
    int result = -1;
    if (!ids) {
        report_copy_unkept(run, errno);
    } else {
        try {
            result = build_from(ctx, fd, spool, ids);
        } catch (const std::bad_alloc&) {
            // Nothing is in place yet: a named replacement is removed.
            restore_output();
            report_write_error(run, ENOMEM);
        } catch (const std::system_error& e) {
            restore_output();
            report_write_error(run, e.code().value());
        }
        fclose(ids);  // only read back: nothing of it to lose
    }
    if (spool >= 0)
        close(spool);
    close(fd);
    return result;
}
