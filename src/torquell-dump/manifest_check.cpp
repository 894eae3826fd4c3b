// Checking a container against its manifest: a first reading of the whole
// manifest, which checks it and the files it needs, then one walk over the
// container, whose blocks are compared with the manifest's as a second
// reading hands them over, in order: neither keeps more than a batch of
// blocks. From a file, payloads are hashed a batch at a time on several
// threads; from a stream, as they pass, a long one's MD5 and SHA-256 each on
// a thread of its own beside the reader.
#include "manifest_check.h"

#include "container.h"
#include "dump_status.h"
#include "failure.h"
#include "io.h"
#include "listing.h"
#include "manifest.h"
#include "progress.h"
#include "signature.h"
#include "verify.h"
#include "walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A batch ends after this many blocks and problems, or this many payload
// bytes to hash; memory holds the headers of one batch, never payloads.
constexpr size_t k_batch_items = 4096;
constexpr uint64_t k_batch_bytes = uint64_t{1} << 30;

// A block, or a problem the walk found, waiting for the digests of its batch.
struct pending {
    bool is_problem = false;
    walk_problem problem;
    block_info block;
    bool has_want = false;  // the manifest has a block of this number
    manifest_block want;
    uint32_t size = 0;     // the size it must have: the manifest's, or its file's
    bool md5 = false;      // its digest is checked here, not by the walk
    bool sha256 = false;   // its payload's SHA-256 is wanted
    bool compare = false;  // its payload is compared with the manifest's file
    uint8_t sha256_of[k_sha256_len] = {};
    bool unhashed = false;    // its SHA-256 could not be computed
    int64_t differs_at = -1;  // the first byte that differs from the file's
    int file_err = 0;         // why the file could not be read (EIO: it ended early)
};

// The manifest's file of a block being compared with its payload.
struct file_compare {
    int fd = -1;
    uint64_t size = 0;  // the file's; bytes of a payload past it are not compared
    uint64_t at = 0;    // of the next bytes to compare
    std::vector<uint8_t> buf;
};

struct checker {
    std::string path;  // the manifest's
    manifest_head head;
    manifest_cursor reading;  // the second reading of its blocks
    bool blocks_done = false;
    std::string blocks_error;          // why the second reading failed
    const byte_source* src = nullptr;  // the container, when it is a file
    std::vector<pending> batch;
    uint64_t batch_bytes = 0;
    unsigned threads = 0;
    uint64_t blocks = 0, problems = 0;
    std::string first_problem;  // for standard error
    bool trouble = false;       // a manifest's file could not be read
    pending passing;            // from a stream: the block whose payload goes by
    sha256_ctx sha;
    file_compare file;                               // and its file
    std::function<void(const std::string&)> say_to;  // takes each difference; none: printed
    manifest_match_fn on_want;                       // takes each manifest block met
};

void say(checker* c, const std::string& what)
{
    if (c->problems++ == 0)
        c->first_problem = what;
    if (c->say_to)
        c->say_to(what);
    else
        printf("problem: %s\n", what.c_str());
}

// A fixed field quoted as the listing shows text, up to its last nonzero
// byte: fields that differ anywhere are shown differently.
std::string shown(const uint8_t* field, size_t cap)
{
    size_t n = cap;
    while (n > 0 && field[n - 1] == 0)
        --n;
    std::string s;
    put_quoted(&s, std::string(reinterpret_cast<const char*>(field), n));
    return s;
}

std::string hex_of(const uint8_t* bytes, size_t n)
{
    std::vector<char> text(2 * n + 1);
    bytes_hex(bytes, n, text.data());
    return text.data();
}

const char* order_word(byte_order o)
{
    return o == order_big ? "big" : "little";
}

// Where a block's member lies, for a message: "block 2: "file": ".
std::string member_at(uint64_t index, const char* member)
{
    return "block " + std::to_string(index) + ": \"" + member + "\": ";
}

// Checks that the files block index of the manifest needs are there: none
// when it gives both its size and its SHA-256, which a signed manifest must
// (MD5 cannot vouch for a payload). Returns 0, or -1 after saying why.
int check_files(const std::string& path, bool is_signed, uint64_t index, const manifest_block& b)
{
    if (b.has_size && b.has_sha256)
        return 0;
    if (is_signed) {
        fail_because(path, member_at(index, b.has_size ? "sha256" : "size") +
                               "missing; a signed manifest gives every block's size and sha256");
        return -1;
    }
    struct stat st;
    std::string why;
    if (stat(b.file.c_str(), &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > k_max_payload)
        why = "4 GiB or more, more than a block holds";
    if (!why.empty()) {
        fail_because(path, member_at(index, "file") + b.file + ": " + why);
        return -1;
    }
    if (b.has_size && static_cast<uint64_t>(st.st_size) != b.size) {
        fail_because(path, member_at(index, "size") + std::to_string(b.size) + ", the manifest's file " + b.file +
                               " holds " + std::to_string(st.st_size));
        return -1;
    }
    return 0;
}

// Takes the manifest's block for the container's block p: they come in the
// same order. Its size is the manifest's, or its file's now (a file gone
// since is told with the block). Returns 0, or -1 when the manifest cannot
// be read again, which stops the walk.
int take_want(checker* c, pending* p)
{
    p->has_want = false;
    if (c->blocks_done)
        return 0;
    const int r = next_manifest_block(c->reading.get(), &p->want, &c->blocks_error);
    if (r <= 0) {
        c->blocks_done = true;
        return r;
    }
    p->has_want = true;
    if (c->on_want)
        c->on_want(p->block.index, p->want);
    p->size = p->want.size;
    struct stat st;
    if (p->want.has_size)
        return 0;
    if (stat(p->want.file.c_str(), &st) != 0)
        p->file_err = errno;
    else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > k_max_payload)
        p->file_err = EIO;
    else
        p->size = static_cast<uint32_t>(st.st_size);
    return 0;
}

void compare_signature(checker* c, const image_header& ih)
{
    // A file that is not a container is said so by the walk.
    if (get_le32(ih.magic) != k_magic || memcmp(ih.signature, c->head.signature, k_signature_len) == 0)
        return;
    say(c, "the container's signature is " + shown(ih.signature, k_signature_len) + ", the manifest says " +
               shown(c->head.signature, k_signature_len));
}

// Says that the file of block p could not be read as it was.
void tell_file_trouble(checker* c, const pending& p)
{
    const char* why = p.file_err == EIO ? "changed while it was read" : strerror(p.file_err);
    say_failure(program_invocation_name, c->path, member_at(p.block.index, "file") + p.want.file + ": " + why);
    c->trouble = true;
}

void compare_payload(checker* c, const pending& p, const std::string& at);

// Compares whole block p with the manifest's block of the same number.
void compare_block(checker* c, const pending& p)
{
    const block_info& b = p.block;
    const manifest_block& want = p.want;
    const std::string at = "block " + std::to_string(b.index) + ": ";
    if (memcmp(b.header.devname, want.devname, k_devname_len) != 0)
        say(c, at + "devname " + shown(b.header.devname, k_devname_len) + ", the manifest says " +
                   shown(want.devname, k_devname_len));
    const byte_order order = want.big_endian ? order_big : order_little;
    if (b.order != order_unknown && b.order != order)
        say(c, at + "byte order " + order_word(b.order) + ", the manifest says " + order_word(order));
    // A size that reads the same both ways tells no byte order: its offset
    // is then read in the manifest's.
    const uint32_t word = get_le32(b.header.offset);
    const int32_t offset =
        b.order != order_unknown ? b.offset : static_cast<int32_t>(want.big_endian ? reverse32(word) : word);
    if (offset != want.offset)
        say(c, at + "offset " + std::to_string(offset) + ", the manifest says " + std::to_string(want.offset));
    compare_payload(c, p, at);
}

// Compares the size and the payload of whole block p with the manifest's
// block; at starts each message.
void compare_payload(checker* c, const pending& p, const std::string& at)
{
    const block_info& b = p.block;
    const manifest_block& want = p.want;
    if (p.file_err != 0)
        tell_file_trouble(c, p);
    else if (b.size != p.size && want.has_size)
        say(c, at + "size " + std::to_string(b.size) + ", the manifest says " + std::to_string(p.size));
    else if (b.size != p.size)
        say(c, at + "size " + std::to_string(b.size) + ", the manifest's file " + want.file + " holds " +
                   std::to_string(p.size));
    if (want.has_sha256 && p.unhashed)
        say(c, at + "its sha256 could not be computed");
    else if (want.has_sha256 && memcmp(p.sha256_of, want.sha256, k_sha256_len) != 0)
        say(c, at + "sha256 " + hex_of(p.sha256_of, k_sha256_len) + ", the manifest says " +
                   hex_of(want.sha256, k_sha256_len));
    if (p.compare && p.file_err == 0 && b.size == p.size && p.differs_at >= 0)
        say(c,
            at + "payload differs from the manifest's file " + want.file + " at byte " + std::to_string(p.differs_at));
}

// Says what is wrong with a block or problem whose digests are known.
void tell(checker* c, const pending& p)
{
    if (p.is_problem) {
        say(c, p.problem.message);
        return;
    }
    const block_info& b = p.block;
    if (p.md5 && !b.digest_ok)
        say(c, digest_mismatch(b.index, b.position));
    ++c->blocks;
    if (p.has_want)
        compare_block(c, p);
}

// Opens the manifest's file of p's block, which must still have the size
// it had, for compare_next. Returns 0, or -1 with errno (EIO: another size).
int compare_open(const pending& p, file_compare* f)
{
    f->at = 0;
    f->size = p.size;
    f->fd = open(p.want.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0)
        return -1;
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f->size) {
        errno = EIO;
        return -1;
    }
    f->buf.resize(k_chunk_size);
    return 0;
}

void compare_close(file_compare* f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

// Compares the next n bytes of the payload, at p, with the file's, and sets
// *differs_at to the position of the first that differs. Returns 0, or -1
// with errno (EIO: the file ended early).
int compare_next(file_compare* f, const uint8_t* p, size_t n, int64_t* differs_at)
{
    if (n > f->size - f->at)
        n = static_cast<size_t>(f->size - f->at);
    while (n > 0 && *differs_at < 0) {
        const size_t m = n < f->buf.size() ? n : f->buf.size();
        const ssize_t got = pread_up_to(f->fd, f->buf.data(), m, static_cast<off_t>(f->at));
        if (got < 0)
            return -1;
        if (static_cast<size_t>(got) < m) {
            errno = EIO;
            return -1;
        }
        if (memcmp(f->buf.data(), p, m) != 0) {
            size_t i = 0;
            while (f->buf[i] == p[i])
                ++i;
            *differs_at = static_cast<int64_t>(f->at + i);
        }
        f->at += m;
        p += m;
        n -= m;
    }
    return 0;
}

// Starts the comparison of the payload of p's block with its file.
void begin_compare(pending* p, file_compare* f)
{
    if (p->compare && compare_open(*p, f) != 0) {
        p->file_err = errno;
        compare_close(f);
    }
}

// Takes the next n bytes of p's payload into what p asks for.
void take_bytes(pending* p, file_compare* f, MD5_CTX* md5, sha256_ctx* sha, const uint8_t* bytes, size_t n)
{
    if (p->md5)
        MD5Update(md5, bytes, n);
    if (p->sha256)
        sha256_update(sha, bytes, n);
    if (p->compare && p->file_err == 0 && compare_next(f, bytes, n, &p->differs_at) != 0)
        p->file_err = errno;
}

// Hashes the payload of p's block from src, and compares it, as p asks.
// Returns 0, or -1 with errno when the container cannot be read.
int hash_payload(const checker& c, pending* p, std::vector<uint8_t>& buf, std::atomic<uint64_t>* hashed)
{
    block_info& b = p->block;
    MD5_CTX md5;
    sha256_ctx sha;
    digest_begin(&md5, b.header);
    if (p->sha256)
        sha256_begin(&sha, b.size);
    file_compare f;
    begin_compare(p, &f);
    uint64_t pos = b.position + sizeof(block_header), left = b.size;
    int r = 0;
    while (left > 0 && r == 0) {
        const size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        r = read_at(*c.src, pos, buf.data(), n);
        if (r == 0)
            take_bytes(p, &f, &md5, &sha, buf.data(), n);
        *hashed += n;
        pos += n;
        left -= n;
    }
    compare_close(&f);
    if (r != 0)
        return -1;
    if (p->md5) {
        b.digest_ok = digest_matches(md5, b.header);
        b.digest_checked = true;
    }
    if (p->sha256)
        p->unhashed = sha256_end(&sha, p->sha256_of) != 0;
    return 0;
}

// Hashes what the batch needs, on several threads, then tells it in order.
// Returns 0, or -1 with errno.
int flush(checker* c)
{
    std::vector<pending*> todo;
    for (auto& p : c->batch)
        if (p.md5 || p.sha256 || p.compare)
            todo.push_back(&p);
    if (!todo.empty()) {
        if (c->threads == 0)
            c->threads = hasher_threads();
        if (hash_in_parallel(c->threads, todo.size(), c->batch_bytes, todo.front()->block.position,
                             [&](size_t i, std::vector<uint8_t>& buf, std::atomic<uint64_t>* hashed) {
                                 return hash_payload(*c, todo[i], buf, hashed);
                             }) != 0)
            return -1;
    }
    for (const auto& p : c->batch)
        tell(c, p);
    c->batch.clear();
    c->batch_bytes = 0;
    return 0;
}

// Tells p at once, or after the batch it waits in is hashed. Returns 0, or
// 1 with errno in *read_errno when the batch could not be.
int add_pending(checker* c, pending&& p, int* read_errno)
{
    const bool work = p.md5 || p.sha256 || p.compare;
    if (!work && c->batch.empty()) {
        tell(c, p);
        return 0;
    }
    if (!p.is_problem && work)
        c->batch_bytes += p.block.size;
    c->batch.push_back(std::move(p));
    if (c->batch.size() < k_batch_items && c->batch_bytes < k_batch_bytes)
        return 0;
    if (flush(c) == 0)
        return 0;
    *read_errno = errno;
    return 1;
}

// Events for the walk over a file: blocks and problems wait in the batch
// while any before them does; the walk stops when a batch cannot be hashed,
// with errno kept in *read_errno.
walk_events file_events(checker* c, int* read_errno)
{
    walk_events ev;
    auto add = [c, read_errno](pending&& p) { return add_pending(c, std::move(p), read_errno); };
    ev.on_image = [c](const image_header& ih) {
        compare_signature(c, ih);
        return 0;
    };
    ev.on_block = [c, add](const block_info& b) {
        pending p;
        p.block = b;
        if (take_want(c, &p) != 0)
            return 1;
        p.md5 = !b.digest_checked;
        p.sha256 = p.has_want && p.want.has_sha256;
        // Without a SHA-256, the payload is compared with its file's bytes.
        p.compare = p.has_want && !p.want.has_sha256 && p.file_err == 0 && b.size == p.size;
        return add(std::move(p));
    };
    ev.on_problem = [add](const walk_problem& pr) {
        if (!is_damage(pr))
            return 0;  // padding after the blocks: they are what the manifest says
        pending p;
        p.is_problem = true;
        p.problem = pr;
        return add(std::move(p));
    };
    return ev;
}

// Events for the walk over a stream, which hands every payload over and
// checks its digest: each block is told once it has gone by. The payload
// goes to the passing block's SHA-256 and file on the walk's feeding thread,
// which is done with them by the block's next event.
walk_events stream_events(checker* c)
{
    walk_events ev;
    ev.on_image = [c](const image_header& ih) {
        compare_signature(c, ih);
        return 0;
    };
    // A stream's block size is known only once its payload has gone by.
    ev.on_payload_start = [c](const block_info& b) {
        pending& p = c->passing;
        p = pending();
        p.block = b;
        if (take_want(c, &p) != 0)
            return 1;
        p.sha256 = p.has_want && p.want.has_sha256;
        p.compare = p.has_want && !p.want.has_sha256 && p.file_err == 0;
        if (p.sha256)
            sha256_begin(&c->sha, std::nullopt);
        begin_compare(&p, &c->file);
        return 0;
    };
    ev.on_payload = [c](const uint8_t* p, size_t n) {
        take_bytes(&c->passing, &c->file, nullptr, &c->sha, p, n);
        return 0;
    };
    ev.on_dropped = [c](const block_info&) {
        compare_close(&c->file);
        return 0;
    };
    ev.on_block = [c](const block_info& b) {
        compare_close(&c->file);
        if (c->passing.sha256)
            c->passing.unhashed = sha256_end(&c->sha, c->passing.sha256_of) != 0;
        c->passing.block = b;
        tell(c, c->passing);
        return 0;
    };
    ev.on_problem = [c](const walk_problem& pr) {
        if (is_damage(pr))
            say(c, pr.message);
        return 0;
    };
    return ev;
}

// The manifest's bytes: its file, open, or, where that cannot be read twice,
// the bytes read from it.
struct manifest_text {
    int fd = -1;
    bool in_memory = false;
    std::vector<uint8_t> bytes;
};

// Opens the manifest at path into t, read into memory when in_memory.
// Returns 0, or k_exit_trouble after saying why.
int open_manifest(const std::string& path, bool in_memory, manifest_text* t)
{
    t->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (t->fd >= 0 && fstat(t->fd, &st) == 0 && (in_memory || !S_ISREG(st.st_mode))) {
        t->in_memory = true;
        if (S_ISDIR(st.st_mode))
            errno = EISDIR;
        else if (S_ISREG(st.st_mode))
            t->bytes.reserve(static_cast<size_t>(st.st_size) + 1);
        if (S_ISDIR(st.st_mode) || read_to_end(t->fd, &t->bytes) != 0) {
            close(t->fd);
            t->fd = -1;
        }
    }
    if (t->fd < 0) {
        say_failure(program_invocation_name, path, std::string("failed to read manifest file: ") + strerror(errno));
        return k_exit_trouble;
    }
    return 0;
}

// Reads the manifest whole, and checks it and the files it needs, keeping
// the SHA-256 of a file's bytes in *digest. Returns 0, or k_exit_trouble
// after saying why.
int first_reading(checker* c, const manifest_text& t, bool is_signed, uint8_t digest[k_sha256_len])
{
    std::string error;
    const manifest_block_fn files = [c, is_signed](uint64_t index, const manifest_block& b) {
        return check_files(c->path, is_signed, index, b);
    };
    int r;
    if (t.in_memory) {
        r = read_manifest_bytes(t.bytes.data(), t.bytes.size(), c->path, &c->head, files, &error);
    } else {
        sha256_ctx sha;
        sha256_begin(&sha, std::nullopt);
        r = read_manifest_from(
            t.fd, c->path,
            [&sha](const uint8_t* p, size_t n) {
                sha256_update(&sha, p, n);
                return 0;
            },
            &c->head, files, &error);
        if (sha256_end(&sha, digest) != 0)
            r = -1;
    }
    if (r != 0 && !error.empty())
        say_failure_in(program_invocation_name, c->path, error);
    return r == 0 ? 0 : k_exit_trouble;
}

// Walks the container against the manifest's blocks. Returns as the walks
// do.
int walk_against(checker* c, const container& ct)
{
    if (ct.stream) {
        walk_options opts;
        opts.payloads_of = UINT64_MAX;
        opts.payloads_beside = true;
        return walk_stream(ct.fd, opts, stream_events(c));
    }
    const byte_source src = source_of(ct);
    c->src = &src;
    walk_options opts;
    opts.verify = verify_small;
    int read_errno = 0;
    int r = walk_container(src, opts, file_events(c, &read_errno));
    if (r == walk_stopped && c->blocks_error.empty()) {
        errno = read_errno;
        r = walk_read_failed;
    } else if (r == 0 && flush(c) != 0) {
        r = walk_read_failed;
    }
    return r;
}

// Ends the second reading: the manifest's bytes must have been read again
// as they were, when they come from its file. Returns 0, or k_exit_trouble
// after saying why.
int finish_reading(checker* c, const manifest_text& t, const uint8_t first[k_sha256_len], sha256_ctx* again)
{
    if (c->blocks_error.empty())
        finish_manifest_blocks(c->reading.get(), &c->blocks_error);
    uint8_t digest[k_sha256_len];
    const bool hashed = sha256_end(again, digest) == 0;
    if (c->blocks_error.empty() && !t.in_memory && (!hashed || memcmp(digest, first, k_sha256_len) != 0))
        c->blocks_error = "failed to read manifest file: " + c->path + ": changed while it was read";
    if (c->blocks_error.empty())
        return 0;
    say_failure_in(program_invocation_name, c->path, c->blocks_error);
    return k_exit_trouble;
}

// The first reading: the manifest read whole and checked, with the files it
// needs, once its signature verifies when trust asks for one. Returns 0, or
// the exit status after saying why.
int read_first(checker* c, const manifest_trust& trust, manifest_text* t, uint8_t first[k_sha256_len])
{
    const bool is_signed = !trust.keys.empty();
    // A signed manifest is read once, and the bytes verified are parsed.
    if (int status = open_manifest(c->path, is_signed, t))
        return status;
    int status = 0;
    if (is_signed)
        status = check_signature(c->path, t->bytes, trust.signature.empty() ? c->path + ".sig" : trust.signature,
                                 trust.keys);
    if (status == 0)
        status = first_reading(c, *t, is_signed, first);
    if (status == 0 && !t->in_memory && lseek(t->fd, 0, SEEK_SET) != 0)
        status = fail(c->path, errno);
    return status;
}

// Compares the container open in ct, called name, with the manifest's
// blocks as a second reading hands them over. Returns k_exit_whole,
// k_exit_damaged, or k_exit_trouble after saying why.
int compare_with(checker* c, const manifest_text& t, const uint8_t first[k_sha256_len], const std::string& name,
                 const container& ct)
{
    sha256_ctx again;
    sha256_begin(&again, std::nullopt);
    c->reading = open_manifest_blocks(t.in_memory ? -1 : t.fd, t.bytes.data(), t.bytes.size(), c->path, c->head,
                                      [&again](const uint8_t* p, size_t n) {
                                          sha256_update(&again, p, n);
                                          return 0;
                                      });
    progress_start(ct.stream ? 0 : ct.size);
    const int r = walk_against(c, ct);
    progress_finish();
    const int read_errno = errno;
    if (int status = finish_reading(c, t, first, &again))
        return status;
    if (r != 0)
        return fail(name, read_errno);
    const uint64_t want = c->head.blocks;
    if (c->blocks != want)
        say(c, "the container holds " + std::to_string(c->blocks) + (c->blocks == 1 ? " block" : " blocks") +
                   ", the manifest " + std::to_string(want));
    if (c->trouble)
        return k_exit_trouble;
    return c->problems == 0 ? k_exit_whole : k_exit_damaged;
}

}  // namespace

int check_manifest(const std::string& path, const manifest_trust& trust, const std::string& name)
{
    checker c;
    c.path = path;
    manifest_text t;
    uint8_t first[k_sha256_len] = {};
    int status = read_first(&c, trust, &t, first);
    container ct;
    if (status == 0)
        status = open_container(name, &ct);
    if (status == 0)
        status = compare_with(&c, t, first, name, ct);
    if (t.fd >= 0)
        close(t.fd);
    if (status == k_exit_whole)
        printf("%llu %s the manifest\n", static_cast<unsigned long long>(c.blocks),
               c.blocks == 1 ? "block matches" : "blocks match");
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", errno ? errno : EIO);
    // A signature that does not verify has been said.
    return status == k_exit_damaged && c.problems > 0 ? say_damaged(name, c.first_problem, c.problems) : status;
}

int match_manifest(const std::string& path, const manifest_trust& trust, const std::string& name, const container& ct,
                   const std::function<void(const std::string&)>& say_to, const manifest_match_fn& on_block)
{
    checker c;
    c.path = path;
    c.say_to = say_to;
    c.on_want = on_block;
    manifest_text t;
    uint8_t first[k_sha256_len] = {};
    int status = read_first(&c, trust, &t, first);
    if (status == 0)
        status = compare_with(&c, t, first, name, ct);
    if (t.fd >= 0)
        close(t.fd);
    return status;
}
