// Checking a container against its manifest: the manifest and the sizes of
// its files first, then one walk over the container, whose blocks are
// compared with the manifest's in order as they come. From a file, payloads
// are hashed a batch at a time on several threads; from a stream, as they
// pass.
#include "manifest_check.h"

#include "container.h"
#include "dump_status.h"
#include "failure.h"
#include "listing.h"
#include "manifest.h"
#include "progress.h"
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
    bool md5 = false;      // its digest is checked here, not by the walk
    bool sha256 = false;   // its payload's SHA-256 is wanted
    bool compare = false;  // its payload is compared with the manifest's file
    uint8_t sha256_of[k_sha256_len] = {};
    bool unhashed = false;  // its SHA-256 could not be computed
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
    manifest m;
    std::vector<uint32_t> sizes;       // of each manifest block's payload
    const byte_source* src = nullptr;  // the container, when it is a file
    std::vector<pending> batch;
    uint64_t batch_bytes = 0;
    unsigned threads = 0;
    uint64_t blocks = 0, problems = 0;
    std::string first_problem;  // for standard error
    bool trouble = false;  // a manifest's file could not be read
    pending passing;  // from a stream: the block whose payload goes by
    sha256_ctx sha;
    file_compare file;  // and its file
    std::function<void(const std::string&)> say_to;  // takes each difference; none: printed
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

// Takes the size each block's payload must have: the manifest's, or its
// file's. A block that gives both its size and its SHA-256 needs no file.
// Returns 0, or k_exit_trouble after saying why.
int take_sizes(const std::string& path, checker* c)
{
    for (size_t i = 0; i < c->m.blocks.size(); ++i) {
        const manifest_block& b = c->m.blocks[i];
        c->sizes.push_back(b.size);
        if (b.has_size && b.has_sha256)
            continue;
        struct stat st;
        std::string why;
        if (stat(b.file.c_str(), &st) != 0)
            why = strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (static_cast<uint64_t>(st.st_size) > k_max_payload)
            why = "4 GiB or more, more than a block holds";
        if (!why.empty())
            return fail_because(path, member_at(i + 1, "file") + b.file + ": " + why);
        if (b.has_size && static_cast<uint64_t>(st.st_size) != b.size)
            return fail_because(path, member_at(i + 1, "size") + std::to_string(b.size) + ", the manifest's file " +
                                          b.file + " holds " + std::to_string(st.st_size));
        c->sizes.back() = static_cast<uint32_t>(st.st_size);
    }
    return 0;
}

void compare_signature(checker* c, const image_header& ih)
{
    // A file that is not a container is said so by the walk.
    if (get_le32(ih.magic) != k_magic || memcmp(ih.signature, c->m.signature, k_signature_len) == 0)
        return;
    say(c, "the container's signature is " + shown(ih.signature, k_signature_len) + ", the manifest says " +
               shown(c->m.signature, k_signature_len));
}

// Says how block p's payload compared with its file.
void tell_comparison(checker* c, const pending& p, const manifest_block& want)
{
    const uint64_t index = p.block.index;
    if (p.file_err != 0) {
        const char* why = p.file_err == EIO ? "changed while it was read" : strerror(p.file_err);
        say_failure(program_invocation_name, c->path, member_at(index, "file") + want.file + ": " + why);
        c->trouble = true;
    } else if (p.differs_at >= 0) {
        say(c, "block " + std::to_string(index) + ": payload differs from the manifest's file " + want.file +
                   " at byte " + std::to_string(p.differs_at));
    }
}

// Compares whole block p with the manifest's block of the same number.
void compare_block(checker* c, const pending& p)
{
    const block_info& b = p.block;
    const manifest_block& want = c->m.blocks[b.index - 1];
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
    const uint32_t size = c->sizes[b.index - 1];
    if (b.size != size && want.has_size)
        say(c, at + "size " + std::to_string(b.size) + ", the manifest says " + std::to_string(size));
    else if (b.size != size)
        say(c, at + "size " + std::to_string(b.size) + ", the manifest's file " + want.file + " holds " +
                   std::to_string(size));
    if (want.has_sha256 && p.unhashed)
        say(c, at + "its sha256 could not be computed");
    else if (want.has_sha256 && memcmp(p.sha256_of, want.sha256, k_sha256_len) != 0)
        say(c, at + "sha256 " + hex_of(p.sha256_of, k_sha256_len) + ", the manifest says " +
                   hex_of(want.sha256, k_sha256_len));
    if (p.compare && b.size == size)
        tell_comparison(c, p, want);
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
    if (b.index <= c->m.blocks.size())
        compare_block(c, p);
}

bool wants_sha256(const checker& c, const block_info& b)
{
    return b.index <= c.m.blocks.size() && c.m.blocks[b.index - 1].has_sha256;
}

// Without a SHA-256, the payload is compared with its file's bytes. (From
// a stream, its size is known only once it has gone by.)
bool wants_compare(const checker& c, const block_info& b)
{
    return b.index <= c.m.blocks.size() && !c.m.blocks[b.index - 1].has_sha256;
}

// Opens the manifest's file of block b, which must still have the size it
// had, for compare_next. Returns 0, or -1 with errno (EIO: another size).
int compare_open(const checker& c, const block_info& b, file_compare* f)
{
    f->at = 0;
    f->size = c.sizes[b.index - 1];
    f->fd = open(c.m.blocks[b.index - 1].file.c_str(), O_RDONLY | O_CLOEXEC);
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
void begin_compare(const checker& c, pending* p, file_compare* f)
{
    if (p->compare && compare_open(c, p->block, f) != 0) {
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
    begin_compare(c, p, &f);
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

// Events for the walk over a file: blocks and problems wait in the batch
// while any before them does; the walk stops when a batch cannot be hashed,
// with errno kept in *read_errno.
walk_events file_events(checker* c, int* read_errno)
{
    walk_events ev;
    auto add = [c, read_errno](pending&& p) {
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
    };
    ev.on_image = [c](const image_header& ih) {
        compare_signature(c, ih);
        return 0;
    };
    ev.on_block = [c, add](const block_info& b) {
        pending p;
        p.block = b;
        p.md5 = !b.digest_checked;
        p.sha256 = wants_sha256(*c, b);
        p.compare = wants_compare(*c, b) && b.size == c->sizes[b.index - 1];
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
// checks its digest: each block is told once it has gone by.
walk_events stream_events(checker* c)
{
    walk_events ev;
    ev.on_image = [c](const image_header& ih) {
        compare_signature(c, ih);
        return 0;
    };
    ev.on_payload_start = [c](const block_info& b) {
        c->passing = pending();
        c->passing.block = b;
        c->passing.sha256 = wants_sha256(*c, b);
        c->passing.compare = wants_compare(*c, b);
        if (c->passing.sha256)
            sha256_begin(&c->sha, std::nullopt);  // a stream tells the size once the payload has gone by
        begin_compare(*c, &c->passing, &c->file);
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

// Reads the manifest at path and the sizes of its files into c. Returns 0,
// or k_exit_trouble after saying why.
int load_manifest(const std::string& path, checker* c)
{
    c->path = path;
    std::string error;
    if (read_manifest(path, &c->m, &error) != 0) {
        progress_finish();
        say_failure_in(program_invocation_name, path, error);
        return k_exit_trouble;
    }
    return take_sizes(path, c);
}

// Walks the container open in ct, called name, comparing it with c's
// manifest. Returns k_exit_whole, k_exit_damaged, or k_exit_trouble after
// saying why.
int walk_against(checker* c, const std::string& name, const container& ct)
{
    progress_start(ct.stream ? 0 : ct.size);
    int r;
    if (ct.stream) {
        walk_options opts;
        opts.payloads_of = UINT64_MAX;
        r = walk_stream(ct.fd, opts, stream_events(c));
    } else {
        byte_source src;
        src.fd = ct.fd;
        src.size = ct.size;
        c->src = &src;
        walk_options opts;
        opts.verify = verify_small;
        int read_errno = 0;
        r = walk_container(src, opts, file_events(c, &read_errno));
        if (r == walk_stopped) {
            errno = read_errno;
            r = walk_read_failed;
        } else if (r == 0 && flush(c) != 0) {
            r = walk_read_failed;
        }
        c->src = nullptr;
    }
    progress_finish();
    if (r != 0)
        return fail(name, errno);
    const uint64_t want = c->m.blocks.size();
    if (c->blocks != want)
        say(c, "the container holds " + std::to_string(c->blocks) + (c->blocks == 1 ? " block" : " blocks") +
                   ", the manifest " + std::to_string(want));
    if (c->trouble)
        return k_exit_trouble;
    return c->problems == 0 ? k_exit_whole : k_exit_damaged;
}

}  // namespace

int check_manifest(const std::string& path, const std::string& name)
{
    checker c;
    if (int status = load_manifest(path, &c))
        return status;
    container ct;
    if (int status = open_container(name, &ct))
        return status;
    const int status = walk_against(&c, name, ct);
    if (status == k_exit_whole)
        printf("%llu %s the manifest\n", static_cast<unsigned long long>(c.blocks),
               c.blocks == 1 ? "block matches" : "blocks match");
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", errno ? errno : EIO);
    return status == k_exit_damaged ? say_damaged(name, c.first_problem, c.problems) : status;
}

int match_manifest(const std::string& path, const std::string& name, const container& ct,
                   const std::function<void(const std::string&)>& say_to)
{
    checker c;
    c.say_to = say_to;
    if (int status = load_manifest(path, &c))
        return status;
    return walk_against(&c, name, ct);
}
