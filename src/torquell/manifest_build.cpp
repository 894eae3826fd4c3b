// Building a whole container from a manifest: its one reading checks every
// block and its input, and keeps what it found in a file of records, from
// which the packing takes the blocks, several at once and a batch at a time,
// each at its place in a new container (the sizes are known), which is put
// in place of the output only once all are whole. The holes of the inputs,
// and blocks of zeros, are holes in the container.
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

namespace {

constexpr unsigned k_max_threads = 8;
// Blocks packed together, then traced: memory holds one batch of them, never
// the whole manifest.
constexpr size_t k_batch_blocks = 4096;
// Inputs checked as one piece of work while the manifest is read: enough to
// outweigh handing them over, few enough to spread a small manifest.
constexpr size_t k_check_group = 64;
// Room for a tiny input's bytes when it is checked: one byte more than the
// most, to see one that is longer than its size.
constexpr size_t k_tiny_room = k_tiny_payload + 1;
// Tiny blocks that follow each other packed as one piece of work, their
// digests a lane each, and written in one call.
constexpr int k_tiny_run = 4 * k_md5_lanes;

enum block_fault {
    fault_none,
    fault_open,
    fault_not_regular,
    fault_same_file,
    fault_too_large,
    fault_other_size,
    fault_read,
    fault_changed,
    fault_sha256,
    fault_unhashed,
    fault_write
};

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
    size_t payload_at = 0;  // a tiny input's bytes, in the batch's payloads
    block_fault fault = fault_none;
    int err = 0;
    uint64_t found_size = 0;  // with fault_other_size, the input's
};

// What the reading of the manifest found of a block and its input, kept in
// a file in the manifest's order for the packing, which takes it from there
// rather than asking again. The record is followed by the input's SHA-256
// when the manifest gives one, then by the input's path (path_len bytes),
// then, for a tiny input, read whole when it was checked, by its bytes.
struct block_record {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t size = 0;
    uint32_t path_len = 0;
    int32_t offset = 0;
    uint8_t big_endian = 0;
    uint8_t has_sha256 = 0;
    uint8_t unused[2] = {};
    uint8_t devname[k_devname_len] = {};
};
static_assert(sizeof(block_record) == 64, "the record as kept");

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

// Says why the check of a block's input failed, as fault_open up to
// fault_other_size say. Returns -1.
int report_check_fault(const run_settings& run, const block_job& j)
{
    const uint64_t i = j.index;
    const std::string& file = j.in.file;
    switch (j.fault) {
    case fault_open: return refuse_input(run, i, file, strerror(j.err));
    case fault_not_regular: return refuse_input(run, i, file, "not a regular file");
    case fault_same_file:
        printf("ERROR: input and output image file are the same file: %s: %s\n", where(run, i, "file").c_str(),
               run.outfile.c_str());
        say_failure(program_invocation_name, run.outfile, k_same_file);
        return -1;
    case fault_too_large:
        printf("ERROR: input image file is too large: %s: %s\n", where(run, i, "file").c_str(), file.c_str());
        return say_block_failure(run, i, file, k_too_large);
    default:
        printf("ERROR: input image file does not match its size: %s: %s: size %llu, the manifest says %lu\n",
               where(run, i, "size").c_str(), file.c_str(), static_cast<unsigned long long>(j.found_size),
               static_cast<unsigned long>(j.in.size));
        return say_block_failure(
            run, i, file, "size " + std::to_string(j.found_size) + ", the manifest says " + std::to_string(j.in.size));
    }
}

// Says why a block failed. Returns -1.
int report_fault(const run_settings& run, const block_job& j)
{
    const char* file = j.in.file.c_str();
    const std::string at = where(run, j.index, "file");
    switch (j.fault) {
    case fault_none: break;
    case fault_open:
    case fault_not_regular:
    case fault_same_file:
    case fault_too_large:
    case fault_other_size: return report_check_fault(run, j);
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

// Leaves fault, with err, in j.
void fail_job(block_job* j, block_fault fault, int err)
{
    j->fault = fault;
    j->err = err;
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

// Checks that the input open on fd, found a regular file of st, is under 4
// GiB and of the manifest's size where it gives one, and takes its identity
// and size; reads a tiny input whole into payload (k_tiny_room bytes), in
// one read, one byte more asked for, so that an input longer than its size
// is seen. A failure is left in j.
void examine_open_input(int fd, const struct stat& st, block_job* j, uint8_t* payload)
{
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > k_max_payload) {
        fail_job(j, fault_too_large, 0);
        return;
    }
    if (j->in.has_size && size != j->in.size) {
        fail_job(j, fault_other_size, 0);
        j->found_size = size;
        return;
    }
    j->dev = st.st_dev;
    j->ino = st.st_ino;
    j->size = static_cast<uint32_t>(size);
    if (j->size > k_tiny_payload)
        return;
    const ssize_t n = pread_once(fd, payload, j->size + 1);
    if (n < 0)
        fail_job(j, fault_read, errno);
    else if (static_cast<uint64_t>(n) != j->size)
        fail_job(j, fault_changed, 0);
}

// Checks the job's input: a regular file, readable, under 4 GiB, of the
// manifest's size where it gives one, not the output; takes its identity and
// size, and reads a tiny input whole into payload (k_tiny_room bytes), its
// one read. Says nothing, and may run on any thread: a failure is left in j.
void examine_input(const build_context& ctx, block_job* j, uint8_t* payload)
{
    struct stat st;
    if (stat(j->in.file.c_str(), &st) != 0) {
        fail_job(j, fault_open, errno);
    } else if (!S_ISREG(st.st_mode)) {
        fail_job(j, fault_not_regular, 0);  // nor opened: a FIFO would wait
    } else if (ctx.output && same_inode(*ctx.output, st)) {
        fail_job(j, fault_same_file, 0);
    } else {
        int fd = open(j->in.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            fail_job(j, fault_open, errno);
        } else {
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
                fail_job(j, fault_not_regular, 0);
            else
                examine_open_input(fd, st, j, payload);
            close(fd);
        }
    }
}

// Says that what the reading of the manifest found cannot be kept for the
// packing.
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
    memset(&j->h, 0, sizeof j->h);
    put_le32(j->h.magic, k_magic);  // never swapped
    put_le32(j->h.size, _swap32(j->size, j->in.big_endian));
    put_le32(j->h.offset, _swap32(static_cast<uint32_t>(j->in.offset), j->in.big_endian));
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
        fail_job(j, fault_open, errno);
    } else if (fstat(fd, &st) != 0) {
        fail_job(j, fault_read, errno);
    } else if (st.st_dev != j->dev || st.st_ino != j->ino || static_cast<uint64_t>(st.st_size) != j->size) {
        fail_job(j, fault_changed, 0);  // replaced or resized since it was checked
    } else {
        j->fault = copy_block(j, fd, out, buf, done);
    }
    if (fd >= 0)
        close(fd);
}

// Packs count tiny blocks (k_tiny_run at most) that follow each other in
// out, their inputs' bytes in payloads as the reading of the manifest read
// them: their digests side by side, and one gathered write for them all. A
// fault is left in its block's job.
void pack_tiny_run(block_job* jobs, int count, const uint8_t* payloads, int out, std::atomic<uint64_t>* done)
{
    uint8_t buffers[k_tiny_run][k_lane_buffer];
    uint8_t* messages[k_tiny_run] = {};
    size_t lengths[k_tiny_run] = {};
    struct iovec iov[2 * k_tiny_run];
    uint8_t digests[k_tiny_run][k_digest_len];
    for (int i = 0; i < count; ++i) {
        block_job* j = &jobs[i];
        const uint8_t* payload = payloads + j->payload_at;
        memcpy(buffers[i], j->h.offset, k_covered_fields);
        memcpy(buffers[i] + k_covered_fields, payload, j->size);
        memcpy(j->peek, payload, std::min<size_t>(j->size, k_peek_len));
        if (j->in.has_sha256) {
            if (sha256_of(payload, j->size, j->sha256) != 0)
                return fail_job(j, fault_unhashed, 0);
            if (memcmp(j->sha256, j->in.sha256, k_sha256_len) != 0)
                return fail_job(j, fault_sha256, 0);
        }
        messages[i] = buffers[i];
        lengths[i] = k_covered_fields + j->size;
        iov[2 * i] = {&j->h, sizeof j->h};
        iov[2 * i + 1] = {const_cast<uint8_t*>(payload), j->size};
    }
    for (int i = 0; i < count; i += k_md5_lanes)
        digest_lanes(messages + i, lengths + i, std::min(k_md5_lanes, count - i), digests + i);
    for (int i = 0; i < count; ++i)
        memcpy(jobs[i].h.digest, digests[i], k_digest_len);
    if (pwritev_all(out, iov, 2 * count, jobs[0].position) != 0)
        return fail_job(&jobs[0], fault_write, errno);
    for (int i = 0; i < count; ++i)
        *done += jobs[i].size;
}

// Blocks of the batch packed as one piece of work: one block, or up to
// k_tiny_run tiny blocks that follow each other.
struct job_run {
    size_t first = 0;
    int count = 1;
    bool tiny = false;
    uint64_t bytes = 0;
};

// The packing's work: the batch being gathered, and where it goes.
struct build_state {
    const run_settings* run = nullptr;
    std::vector<block_job> batch;
    std::vector<job_run> runs;      // of the batch, the largest first
    std::vector<uint8_t> payloads;  // the bytes of the batch's tiny inputs
    std::vector<uint8_t> bufs;      // k_chunk_size bytes for each thread
    unsigned threads = 1;
    int out = -1;
    FILE* records = nullptr;                // the reading's block_record of each block
    off_t position = sizeof(image_header);  // of the next block
    off_t last = sizeof(image_header);      // of the last block, for its tail record
    uint64_t done = 0;                      // bytes of the batches before, for the progress line
};

// Cuts the batch into runs, the largest first: tiny blocks that follow each
// other go together, k_tiny_run at most.
void gather_runs(const std::vector<block_job>& jobs, std::vector<job_run>* runs)
{
    runs->clear();
    for (size_t i = 0; i < jobs.size(); ++i) {
        const bool tiny = jobs[i].size <= k_tiny_payload;
        if (tiny && !runs->empty() && runs->back().tiny && runs->back().count < k_tiny_run) {
            ++runs->back().count;
            runs->back().bytes += jobs[i].size;
        } else {
            runs->push_back({i, 1, tiny, jobs[i].size});
        }
    }
    std::stable_sort(runs->begin(), runs->end(), [](const job_run& a, const job_run& b) { return a.bytes > b.bytes; });
}

// Lowers *v to n, when n is less, whichever threads race to.
void lower_to(std::atomic<size_t>* v, size_t n)
{
    size_t seen = v->load();
    while (n < seen && !v->compare_exchange_weak(seen, n)) {
    }
}

// Packs the batch into s->out, s->threads blocks at a time, the largest
// first. This thread draws the progress line meanwhile, and takes the
// signals. Then traces the batch. Returns 0, or -1 after saying why.
int pack_batch(build_state* s)
{
    std::vector<block_job>& jobs = s->batch;
    gather_runs(jobs, &s->runs);

    // The first fault in the file's order is the one told: the runs go
    // largest first, so a fault stops only those that come after it.
    std::atomic<size_t> first_fault{SIZE_MAX};
    std::atomic<uint64_t> done{0};
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(s->threads, jobs.size()));
    work_pool pool;
    // This thread draws the progress line while the workers pack; with no
    // worker to be had, it packs the blocks itself.
    if (pool_start(&pool, threads, 2 * static_cast<size_t>(threads), [&] { progress_update(s->done + done.load()); }))
        progress_update(s->done);
    for (size_t k = 0; k < s->runs.size(); ++k) {
        const job_run* r = &s->runs[k];
        pool_add(&pool, [s, r, &jobs, &first_fault, &done](unsigned w) {
            if (r->first > first_fault.load())
                return;
            if (r->tiny)
                pack_tiny_run(&jobs[r->first], r->count, s->payloads.data(), s->out, &done);
            else
                pack_block(&jobs[r->first], s->out, s->bufs.data() + static_cast<size_t>(w) * k_chunk_size, &done);
            for (size_t i = r->first; i < r->first + static_cast<size_t>(r->count); ++i) {
                if (jobs[i].fault != fault_none) {
                    lower_to(&first_fault, i);  // a run's own blocks are in the file's order
                    break;
                }
            }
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
    s->payloads.clear();
    return 0;
}

// Reads n bytes of the records into p. Returns 0, or -1 after saying why.
int read_record_bytes(build_state* s, void* p, size_t n)
{
    if (n == 0 || fread(p, n, 1, s->records) == 1)
        return 0;
    report_manifest_unread(*s->run, ferror(s->records) ? errno : EIO);  // an end there is no reading of its own
    return -1;
}

// Takes block index from the records into the batch, and packs the batch
// once it is full. Returns 0, or -1 after saying why.
int add_block(build_state* s, uint64_t index)
{
    s->batch.emplace_back();
    block_job* j = &s->batch.back();
    j->index = index;
    block_record rec;
    if (read_record_bytes(s, &rec, sizeof rec) != 0)
        return -1;
    j->dev = static_cast<dev_t>(rec.dev);  // checked again when opened to be packed
    j->ino = static_cast<ino_t>(rec.ino);
    j->size = rec.size;
    j->in.offset = rec.offset;
    j->in.big_endian = rec.big_endian != 0;
    j->in.has_sha256 = rec.has_sha256 != 0;
    memcpy(j->in.devname, rec.devname, k_devname_len);
    j->in.file.resize(rec.path_len);
    if ((j->in.has_sha256 && read_record_bytes(s, j->in.sha256, k_sha256_len) != 0) ||
        read_record_bytes(s, &j->in.file[0], rec.path_len) != 0)
        return -1;
    if (j->size <= k_tiny_payload) {
        j->payload_at = s->payloads.size();
        s->payloads.resize(j->payload_at + j->size);
        if (read_record_bytes(s, s->payloads.data() + j->payload_at, j->size) != 0)
            return -1;
    }
    start_header(j);
    j->position = s->last = s->position;
    s->position += static_cast<off_t>(sizeof(block_header)) + j->size;
    return s->batch.size() < k_batch_blocks ? 0 : pack_batch(s);
}

// Writes block j's record, and what follows it, to records: a tiny input's
// bytes from payload. Returns 0, or -1 with errno.
int keep_record(const block_job& j, const uint8_t* payload, FILE* records)
{
    const bool tiny = j.size <= k_tiny_payload;
    block_record rec;
    rec.dev = j.dev;
    rec.ino = j.ino;
    rec.size = j.size;
    rec.path_len = static_cast<uint32_t>(j.in.file.size());
    rec.offset = j.in.offset;
    rec.big_endian = j.in.big_endian;
    rec.has_sha256 = j.in.has_sha256;
    memcpy(rec.devname, j.in.devname, k_devname_len);
    const auto put = [records](const void* p, size_t n) { return n == 0 || fwrite(p, n, 1, records) == 1; };
    const bool kept = put(&rec, sizeof rec) && (!rec.has_sha256 || put(j.in.sha256, k_sha256_len)) &&
                      put(j.in.file.data(), rec.path_len) && (!tiny || put(payload, j.size));
    return kept ? 0 : -1;
}

// The reading's checks: the blocks read from the manifest wait here, a batch
// at a time, while the pool checks their inputs a group at a time; what the
// checks found is then kept, or the first failure said, in the manifest's
// order.
struct check_state {
    const build_context* ctx = nullptr;
    FILE* records = nullptr;
    uint64_t total = 0;                   // bytes of the inputs kept
    std::vector<block_job> batch;         // its room made at the start: the pool's jobs point into it
    std::unique_ptr<uint8_t[]> payloads;  // k_tiny_room bytes for each block of the batch
    size_t handed = 0;                    // blocks of the batch handed over
    work_pool pool;                       // started with the first whole group
    bool pooled = false;
};

// Checks the blocks of the batch from the last handed over up to to, on the
// pool once a whole group has come: the inputs of a small manifest are
// checked on this thread.
void hand_over(check_state* c, size_t to)
{
    const size_t from = c->handed;
    c->handed = to;
    block_job* jobs = c->batch.data();
    uint8_t* payloads = c->payloads.get();
    const build_context* ctx = c->ctx;
    const auto check = [ctx, jobs, payloads, from, to](unsigned) {
        for (size_t i = from; i < to; ++i)
            examine_input(*ctx, &jobs[i], payloads + i * k_tiny_room);
    };
    if (!c->pooled && to - from < k_check_group) {
        check(0);
        return;
    }
    if (!c->pooled) {
        const unsigned threads = core_threads(k_max_threads);
        pool_start(&c->pool, threads, 2 * static_cast<size_t>(threads));
        c->pooled = true;
    }
    pool_add(&c->pool, check);
}

// Waits for the checks of the batch, then keeps what they found in the
// records, in the manifest's order, or says the first failure. Returns 0, or
// -1 after saying why.
int take_checks(check_state* c)
{
    if (c->handed < c->batch.size())
        hand_over(c, c->batch.size());
    if (c->pooled)
        pool_wait(&c->pool);
    for (size_t i = 0; i < c->batch.size(); ++i) {
        const block_job& j = c->batch[i];
        if (j.fault != fault_none)
            return report_fault(*c->ctx->run, j);
        c->total += j.size;
        if (keep_record(j, c->payloads.get() + i * k_tiny_room, c->records) != 0) {
            report_copy_unkept(*c->ctx->run, errno);
            return -1;
        }
    }
    c->batch.clear();
    c->handed = 0;
    return 0;
}

// Takes block index, b, of the reading into the batch to be checked, and
// takes the checks of the batch once it is full. Returns 0, or -1 after
// saying why.
int check_block(check_state* c, uint64_t index, const manifest_block& b)
{
    c->batch.emplace_back();
    block_job* j = &c->batch.back();
    j->in = b;
    j->index = index;
    if (c->batch.size() - c->handed >= k_check_group)
        hand_over(c, c->batch.size());
    return c->batch.size() < k_batch_blocks ? 0 : take_checks(c);
}

// Stops a pool however its scope ends: no worker may outlive what its jobs
// point into.
struct pool_stopper {
    work_pool* pool;
    ~pool_stopper() { pool_stop(pool); }
};

// Reads the manifest open on fd, checking every block and its input, keeps
// what it finds of each in records, and adds the inputs' sizes to *total.
// The first problem in the manifest's order is the one said: the blocks
// before a problem of the manifest itself are checked first. Returns 0 with
// head filled, or -1 after saying why.
int check_manifest(const build_context& ctx, int fd, FILE* records, manifest_head* head, uint64_t* total)
{
    check_state c;
    c.ctx = &ctx;
    c.records = records;
    c.batch.reserve(k_batch_blocks);
    c.payloads.reset(new uint8_t[k_batch_blocks * k_tiny_room]);
    const pool_stopper stopper{&c.pool};
    std::string error;
    const int r = read_manifest_from(
        fd, ctx.run->manifest, {}, head,
        [&c](uint64_t index, const manifest_block& b) { return check_block(&c, index, b); }, &error);
    if (r != 0 && error.empty())
        return -1;  // a block's check said why
    if (take_checks(&c) != 0)
        return -1;
    *total = c.total;
    if (r == 0)
        return 0;
    report_manifest_error(*ctx.run, error);
    return -1;
}

// Packs the blocks blocks of the records into s->out, a batch at a time, the
// progress line counting up to total, and ends the container where its last
// block does. Returns 0, or -1 after saying why.
int pack_manifest(build_state* s, uint64_t blocks, uint64_t total)
{
    progress_start(total);
    int r = 0;
    for (uint64_t index = 1; index <= blocks && r == 0; ++index)
        r = add_block(s, index);
    if (r == 0 && !s->batch.empty())
        r = pack_batch(s);
    // A last payload that ends in a hole left the container short of it.
    if (r == 0 && ftruncate(s->out, s->position) != 0) {
        report_write_error(*s->run, errno);
        r = -1;
    }
    progress_finish();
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

// Builds the container that the manifest open on fd describes. Its one
// reading keeps what it found of each block in records, from which the
// blocks are packed, whatever becomes of the manifest, a pipe included.
int build_from(const build_context& ctx, int fd, FILE* records)
{
    manifest_head head;
    uint64_t total = 0;
    // Every block and its input are checked, and every resource had, before
    // the output is touched.
    if (check_manifest(ctx, fd, records, &head, &total) != 0)
        return -1;
    if (fflush(records) != 0) {
        report_copy_unkept(*ctx.run, errno);
        return -1;
    }
    build_state s;
    s.run = ctx.run;
    s.threads =
        static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(core_threads(k_max_threads), head.blocks)));
    s.bufs.resize(s.threads * k_chunk_size);
    s.batch.reserve(static_cast<size_t>(std::min<uint64_t>(head.blocks, k_batch_blocks)));
    s.runs.reserve(s.batch.capacity());
    s.payloads.reserve(k_chunk_size);  // never null, even when every payload is empty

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
    } else if (fseeko(records, 0, SEEK_SET) != 0) {
        report_manifest_unread(*ctx.run, errno);
    } else {
        s.out = out.fd;
        s.records = records;
        if (pack_manifest(&s, head.blocks, total) == 0 && put_in_place(&out, s.last) == 0)
            result = 0;
    }
    close_out_file(&out, result == 0);
    return result;
}

// An unnamed file in folder for the block records, buffered: the glibc
// default of 4 KiB would cost a call per 50 records. Returns it, or null with
// errno.
FILE* open_records(const std::string& folder)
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
    FILE* records = open_records(folder_of(run.outfile));
    int result = -1;
    if (!records) {
        report_copy_unkept(run, errno);
    } else {
        try {
            result = build_from(ctx, fd, records);
        } catch (const std::bad_alloc&) {
            // Nothing is in place yet: a named replacement is removed.
            restore_output();
            report_write_error(run, ENOMEM);
        } catch (const std::system_error& e) {
            restore_output();
            report_write_error(run, e.code().value());
        }
        fclose(records);  // only read back: nothing of it to lose
    }
    close(fd);
    return result;
}
