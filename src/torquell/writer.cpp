// Preparing the packer's output, writing one block behind the commit point,
// and putting a new container in place under the output's name.
#include "writer.h"

#include "failure.h"
#include "io.h"
#include "output.h"
#include "pipeline.h"
#include "report.h"
#include "run_settings.h"
#include "spool.h"
#include "tail_record.h"
#include "torn_tail.h"
#include "walk.h"
#include "whole_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

uint32_t _swap32(uint32_t v, bool big_endian)  // NOLINT(bugprone-reserved-identifier)
{
    return big_endian ? reverse32(v) : v;
}

namespace {

// Decides whether a file that is not this run's container may be replaced,
// and says so: an empty one silently; under --no-clobber none, with the
// refusal; any other after a warning with its size, so that a user who typed
// a wrong signature learns what is lost before it is too late.
bool may_replace(const run_settings& run, const uint8_t* bytes, size_t len, off_t size)
{
    if (len == 0 && size == 0)
        return true;
    const char* why = len >= sizeof(image_header) && get_le32(bytes + offsetof(image_header, magic)) == k_magic
                          ? "holds another signature"
                          : "is not an image container";
    if (run.no_clobber) {
        report_output_unopened(run, (std::string(why) + "; not replaced under --no-clobber").c_str());
        return false;
    }
    fprintf(stderr, "%s: warning: %s %s; replacing it (%lld bytes) with a new container\n", program_invocation_name,
            run.outfile.c_str(), why, static_cast<long long>(size));
    return true;
}

// A name the replacement has meanwhile, removed by a failure or a signal.
void guard_named(const char* name, void*)
{
    guard_output(-1, 0, name);
}

void replacement_placed(void*)
{
    output_in_place();
}

// Starts a new container with its image header, in place of old when given.
int create_container(out_file* out, const struct stat* old, bool announce_failure)
{
    out->replacement.named = guard_named;
    out->replacement.placed = replacement_placed;
    int fd = whole_file_open(&out->replacement, folder_of(out->lock.target), ".torquell-", 0666);
    if (fd < 0) {
        const int err = errno;
        if (announce_failure && out->run->verbose)
            printf("ERROR: unable to remove file %s\n", out->run->outfile.c_str());
        errno = err;
        return -1;
    }
    out->fd = fd;
    out->fresh = true;
    if (old)
        keep_access(fd, *old, program_invocation_name, out->run->outfile);

    image_header h;
    memset(&h, 0, sizeof h);
    if (out->new_header) {
        h = *out->new_header;
    } else {
        put_field_text(h.signature, k_signature_len, out->run->signature);
        put_le32(h.magic, k_magic);
    }
    if (pwrite_all(fd, &h, sizeof h, 0) != 0) {
        report_write_error(*out->run, errno);
        out->reported = true;
        return -1;
    }
    out->block_pos = sizeof h;
    report_new_container(*out->run, h);
    return 0;
}

// Copies the torn tail of len bytes at out->block_pos into an unnamed file,
// from which a failed run puts it back. Returns its descriptor, or -1 with
// errno; EFBIG too when the file size limit is below the container's size,
// as the tail could then not be written back.
int keep_torn_tail(out_file* out, off_t len)
{
    int saved = open_unnamed(folder_of(out->lock.target));
    if (saved < 0 || copy_bytes(out->lock.fd, out->block_pos, saved, 0, len) != 0) {
        const int err = errno;
        if (saved >= 0)
            close(saved);
        errno = err;
        return -1;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(out->block_pos + len) > limit.rlim_cur) {
        close(saved);
        errno = EFBIG;
        return -1;
    }
    return saved;
}

// "a whole block follows at position Q", or, where the search stopped at its
// bound, that whole blocks may.
std::string follows(const tail_doubt& doubt)
{
    if (doubt.found == UINT64_MAX)
        return "whole blocks may follow it";
    return "a whole block follows at position " + std::to_string(doubt.found);
}

// Refuses an append to a container whose walk met what doubt says: no reader
// would see a block put behind it, and a cut could lose blocks.
void report_unclear_end(const std::string& name, const tail_doubt& doubt)
{
    const std::string at = std::to_string(doubt.position);
    const std::string cut = "`truncate -s " + at + " " + name + "`";
    printf("ERROR: cannot tell where output image file ends: %s\n", name.c_str());
    std::string why;
    if (!doubt.blocks_after)
        why = "at position " + at + ", where a block header should be: " + doubt.what +
              "; the last whole block ends there: " + cut + " cuts the container back to it";
    else if (doubt.torn)
        why = "at position " + at + ": " + doubt.what + "; " + follows(doubt) +
              ": damage with blocks after it, or a torn block that holds them; if it is a torn block, " + cut +
              " cuts it off";
    else
        why = "at position " + at + ", where a block header should be: " + doubt.what + "; " + follows(doubt) +
              ", and no reader would see a block appended behind them";
    say_failure(program_invocation_name, name, why);
}

// Cuts a torn or unfinished last block off the container. Its bytes are kept
// aside until the commit, so that a run that fails puts them back and
// changes nothing; the cut is told only once the new block is in place.
// Where there is no room to keep them, they are garbage all the same: the
// cut is made and told at once, and a failure of the run leaves the
// container without them, its whole blocks as they were.
int cut_torn_tail(out_file* out)
{
    const int fd = out->lock.fd;
    const uint64_t size = static_cast<uint64_t>(out->lock.st.st_size);
    uint64_t cut = size;
    bool recorded = false;
    tail_doubt doubt;
    if (tail_record_holds(fd, out->lock.st, &recorded) != 0 ||
        (!recorded && find_torn_tail(fd, size, &cut, &doubt) != 0)) {
        report_output_read_error(*out->run, errno);
        out->reported = true;
        return -1;
    }
    if (doubt.unclear) {
        report_unclear_end(out->run->outfile, doubt);
        out->reported = true;
        return -1;
    }
    out->block_pos = static_cast<off_t>(cut);
    if (cut == size) {
        guard_output(fd, out->block_pos, nullptr);
        return 0;
    }

    const off_t len = static_cast<off_t>(size - cut);
    const int saved = keep_torn_tail(out, len);
    const int err = errno;
    if (saved < 0 && err != ENOSPC && err != EDQUOT && err != EFBIG) {
        printf("ERROR: failed to keep the torn tail of output image file: %s: %s\n", out->run->outfile.c_str(),
               strerror(err));
        say_failure(program_invocation_name, out->run->outfile,
                    std::string("failed to keep a copy of its torn tail: ") + strerror(err));
        out->reported = true;
        return -1;
    }
    if (saved >= 0) {
        out->saved_tail = saved;
        guard_cut_output(fd, out->block_pos, saved, len);
    }
    if (ftruncate(fd, out->block_pos) != 0) {
        report_write_error(*out->run, errno);
        out->reported = true;
        return -1;
    }
    out->cut_bytes = len;
    if (saved < 0) {
        // Guarded only now: a restore keeps the cut, and the cut's time.
        guard_output(fd, out->block_pos, nullptr);
        fprintf(stderr,
                "%s: %s: removed a torn last block at position %lld (%lld bytes), with no room to keep a copy: %s\n",
                program_invocation_name, out->run->outfile.c_str(), static_cast<long long>(out->block_pos),
                static_cast<long long>(len), strerror(err));
        out->cut_told = true;
    }
    return 0;
}

// Makes the bytes written to fd, and its size, durable. Returns 0, or -1
// after saying why: what the run was to promise cannot be.
int flush_data(const run_settings& run, int fd)
{
    if (fdatasync(fd) == 0)
        return 0;
    report_flush_error(run, errno);
    return -1;
}

// Makes the names in folder durable, after a link or a rename there.
// Returns 0, or -1 after saying why.
int flush_folder(const run_settings& run, const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int r = fd < 0 ? -1 : fsync(fd);
    const int err = errno;
    if (fd >= 0)
        close(fd);
    if (r == 0)
        return 0;
    report_folder_flush_error(run, err);
    return -1;
}

// Writes the header of an append, its commit point, flushed when in_order:
// a header whose flush fails is undone with the rest, as the block counts
// only once it is on stable storage. Returns 0, or -1 after saying why.
int commit_header(out_file* out, const block_header& h, bool in_order)
{
    begin_commit();
    const int written = pwrite_all(out->fd, &h, sizeof h, out->block_pos);
    int err = errno;
    const int flushed = written != 0 || !in_order ? 0 : fdatasync(out->fd);
    if (flushed != 0)
        err = errno;
    end_commit(written == 0 && flushed == 0);
    if (written != 0)
        report_write_error(*out->run, err);
    else if (flushed != 0)
        report_flush_error(*out->run, err);
    return written == 0 && flushed == 0 ? 0 : -1;
}

// Says, under -v, why the file there is not reused.
void trace_not_reused(bool verbose, header_verdict verdict, const uint8_t* bytes)
{
    if (!verbose)
        return;
    switch (verdict) {
    case header_ok: break;
    case header_short: puts("out file is already exist, but has not valid header!"); break;
    case header_other_signature: puts("out file is already exist, but with different signature!"); break;
    case header_other_magic:
        printf("out file is already exist, but with unknown magic 0x%x!\n",
               get_le32(bytes + offsetof(image_header, magic)));
        break;
    }
}

// The fields of this run's block header that come from the command line.
void start_block(const run_settings& run, block_header* h)
{
    memset(h, 0, sizeof *h);
    put_le32(h->magic, k_magic);  // never swapped
    put_le32(h->offset, _swap32(static_cast<uint32_t>(run.location), run.big_endian));
    put_field_text(h->devname, k_devname_len, run.devname);
}

// Decides what becomes of the regular file there, open and locked: appended
// to, or replaced by a new container. Returns 0, or -1 after saying why.
int reuse_or_replace(out_file* out, const char* path)
{
    const int fd = out->lock.fd;
    const struct stat& st = out->lock.st;
    // Under --no-clobber, -c and a manifest start afresh only over a
    // container of their signature or an empty file: "never" holds for them too.
    const bool afresh = out->run->clean || out->new_header;
    if (afresh && !out->run->no_clobber)
        return create_container(out, &st, false);

    uint8_t bytes[sizeof(image_header)];
    ssize_t got = pread_up_to(fd, bytes, sizeof bytes, 0);
    if (got < 0) {
        // A file that cannot be read is not known to be no container.
        report_output_read_error(*out->run, errno);
        out->reported = true;
        return -1;
    }
    const std::string signature = out->new_header
                                      ? std::string(reinterpret_cast<const char*>(out->new_header->signature),
                                                    field_text_len(out->new_header->signature, k_signature_len))
                                      : out->run->signature;
    const header_verdict verdict = check_image_header(bytes, static_cast<size_t>(got), signature);
    if (afresh) {
        if (verdict != header_ok && !may_replace(*out->run, bytes, static_cast<size_t>(got), st.st_size)) {
            out->reported = true;
            return -1;
        }
        return create_container(out, &st, false);
    }
    if (verdict == header_ok) {
        if (out->run->verbose)
            printf("append image to out file: %s\n", path);
        out->fd = fd;
        return cut_torn_tail(out);
    }
    trace_not_reused(out->run->verbose, verdict, bytes);
    if (!may_replace(*out->run, bytes, static_cast<size_t>(got), st.st_size)) {
        out->reported = true;
        return -1;
    }
    if (out->run->verbose)
        printf("remove the out file %s, create a new one!\n", path);
    return create_container(out, &st, true);
}

}  // namespace

bool is_special_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

int open_out_file(out_file* out)
{
    const char* path = out->run->outfile.c_str();
    static const char k_not_regular[] = "not a regular file";
    if (is_special_file(path)) {
        report_output_unopened(*out->run, k_not_regular);
        out->reported = true;
        return -1;
    }
    lock_waiter wait;
    if (out->spool.in >= 0) {
        block_header h;
        start_block(*out->run, &h);
        memcpy(out->spool.fields, h.offset, sizeof out->spool.fields);
        out->spool.folder = folder_of(out->run->outfile);
        out->spool.run = out->run;
        wait.step = spool_while_waiting;
        wait.arg = &out->spool;
    }
    if (lock_container(out->run->outfile, O_RDWR, LOCK_EX, true, &out->lock, &wait) != 0) {
        if (out->spool.failed) {
            out->reported = true;
        } else if (out->lock.lock_failed) {
            const int err = errno;
            printf("ERROR: failed to lock output image file: %s: %s\n", path, strerror(err));
            say_failure(program_invocation_name, path, std::string("failed to lock it: ") + strerror(err));
            out->reported = true;
        }
        return -1;
    }
    const int fd = out->lock.fd;
    if (fd < 0)
        return create_container(out, nullptr, false);
    const struct stat& st = out->lock.st;
    if (!S_ISREG(st.st_mode)) {
        report_output_unopened(*out->run, k_not_regular);
        out->reported = true;
        return -1;
    }
    return reuse_or_replace(out, path);
}

int torquell_digest(block_header& h, const run_settings& run, payload_source* src, int out, off_t at, uint32_t* size,
                    input_spool* spool)
{
    // The payload's digest, by the faster core for its length; it starts
    // with the fields that the reader's digest_begin does. A pipe drained
    // while the lock was held elsewhere has its digest begun, and goes on.
    md5_core own;
    md5_core* ctx = &own;
    payload_pass pass;
    if (spool && spool->md5_begun) {
        if (place_spool(spool, out, at) != 0)
            return -1;
        ctx = &spool->md5;
        pass = spool->pass;
        spool->md5_begun = false;  // ended below
    } else {
        md5_core_begin(&own, src->expect);
        md5_core_update(&own, h.offset, k_covered_fields);
    }
    const int copied = copy_payload(src, out, at, k_max_payload, ctx, &pass);
    if (md5_core_end(ctx, h.digest) != 0 && copied == 0) {
        printf("ERROR: failed to hash input image file: %s: libcrypto's MD5 failed\n", run.infile.c_str());
        say_failure(program_invocation_name, run.infile, "libcrypto's MD5 failed");
        return -1;
    }
    if (copied != 0)
        return -1;
    *size = static_cast<uint32_t>(pass.total);
    report_input(run.verbose, *size, pass.peek, h.digest);
    return 0;
}

int add_torquell(payload_source* src, out_file* out)
{
    block_header h;
    start_block(*out->run, &h);

    // The slot says "unfinished" until the header takes its place.
    block_header slot;
    memset(&slot, 0, sizeof slot);
    put_le32(slot.magic, k_pending_magic);
    if (pwrite_all(out->fd, &slot, sizeof slot, out->block_pos) != 0) {
        report_write_error(*out->run, errno);
        return -1;
    }
    // An append in order: whatever part of it a power cut keeps, the header
    // never stands before the payload it covers, nor the payload where no
    // slot says it is unfinished. A new file is flushed before it is named.
    const bool in_order = out->sync && !out->fresh;
    if (in_order && flush_data(*out->run, out->fd) != 0)
        return -1;
    uint32_t size = 0;
    if (torquell_digest(h, *out->run, src, out->fd, out->block_pos + static_cast<off_t>(sizeof h), &size,
                        &out->spool) != 0 ||
        (in_order && flush_data(*out->run, out->fd) != 0))
        return -1;
    put_le32(h.size, _swap32(size, out->run->big_endian));
    report_block(out->run->verbose, h, size, out->run->big_endian);

    // The trace is whole before the block counts: a run whose trace was lost
    // must not leave a block that a retry would add a second time.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        say_failure(program_invocation_name, "standard output",
                    std::string("failed to write the verbose trace: ") + strerror(errno));
        return -1;
    }
    if (out->fresh) {
        if (pwrite_all(out->fd, &h, sizeof h, out->block_pos) != 0) {
            report_write_error(*out->run, errno);
            return -1;
        }
        return 0;
    }
    return commit_header(out, h, in_order);
}

int commit_out_file(out_file* out)
{
    if (!out->fresh) {
        write_tail_record(out->fd, static_cast<uint64_t>(out->block_pos));
        if (out->cut_bytes > 0 && !out->cut_told)
            fprintf(stderr, "%s: %s: removed a torn last block at position %lld (%lld bytes)\n",
                    program_invocation_name, out->run->outfile.c_str(), static_cast<long long>(out->block_pos),
                    static_cast<long long>(out->cut_bytes));
        return 0;
    }
    // Recorded before the file has its name, so no other run sees it without.
    write_tail_record(out->fd, static_cast<uint64_t>(out->block_pos));
    // Flushed before it has the name: a power cut then leaves the name on
    // what it held before or on this file whole, never on bytes that never
    // reached the disk.
    if (flush_data(*out->run, out->fd) != 0)
        return -1;
    // Where nothing had the name under the lock, the file takes it in one
    // step; else, or when something that takes no lock made it meanwhile,
    // it replaces what is there.
    if (whole_file_place(&out->replacement, out->lock.target, out->lock.fd < 0) != 0) {
        report_write_error(*out->run, errno);
        return -1;
    }
    return out->sync ? flush_folder(*out->run, folder_of(out->lock.target)) : 0;
}

void close_out_file(out_file* out, bool succeeded)
{
    if (succeeded)
        release_output();
    else
        restore_output();
    if (out->fd >= 0 && out->fd != out->lock.fd)
        close(out->fd);
    if (out->saved_tail >= 0)
        close(out->saved_tail);
    close_spool(&out->spool);
    out->fd = -1;
    out->saved_tail = -1;
    unlock_container(&out->lock);
}
