// Unpacking a container into a folder, with the manifest and the script
// that pack the same bytes again; see unpack.h.
#include "unpack.h"

#include "failure.h"
#include "io.h"
#include "partial.h"
#include "payload_file.h"
#include "progress.h"
#include "sha256.h"
#include "unpack_copy.h"
#include "unpack_manifest.h"
#include "unpack_script.h"
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// What the script, the manifest and the final name of its payload need of a
// block. One record per block is kept in a file, not in memory, and read
// back once the count is known.
struct unpacked {
    uint64_t index = 0;
    int32_t offset = 0;
    uint32_t size = 0;
    uint8_t order = order_unknown;
    uint8_t devname[k_devname_len] = {};  // the whole field
    uint8_t sha256[k_sha256_len] = {};
};

std::string devname_of(const unpacked& u)
{
    return std::string(reinterpret_cast<const char*>(u.devname), field_text_len(u.devname, k_devname_len));
}

// A file written in the folder under a temporary name, which gets its own
// name at the end: the script and the manifest.
struct temp_file {
    const char* name;  // its own name
    unsigned slot;     // where the signal handler is told of it
    FILE* f = nullptr;
    std::string temp;     // its name until then
    bool placed = false;  // it has its own name
};

struct unpack_state {
    std::string container;  // its name in messages
    std::string dir;
    int dfd = -1;
    int out = -1;       // the payload file being written, for a stream
    payload_file file;  // written with holes
    sha256_ctx sha;     // and its SHA-256
    image_header image = {};
    bool image_seen = false;
    uint64_t count = 0;       // whole blocks written
    unsigned width = 2;       // of the numbers in the payloads' names as they are made
    std::string out_name;     // of the payload file being written, for a stream
    int guard_log = -1;       // an unnamed file for the payloads guarded (guard_payload)
    FILE* records = nullptr;  // an unnamed file of one record per block
    temp_file script = {"repack", 0, nullptr, "", false};
    temp_file manifest = {"manifest.json", 1, nullptr, "", false};
    // Why the container cannot be rebuilt exactly (damage), or not by the
    // script: said as found, only counted here.
    uint64_t damage = 0;
    uint64_t script_reasons = 0;
    copy_queue copies;                           // the payloads of a file, copied beside the walk
    uint64_t done_bytes = sizeof(image_header);  // of the blocks counted, for the progress line
    uint64_t copied_done = 0;                    // their payload bytes
};

int put_record(FILE* f, const unpacked& u)
{
    return fwrite(&u, sizeof u, 1, f) == 1 ? 0 : -1;
}

int get_record(FILE* f, unpacked* u)
{
    return fread(u, sizeof *u, 1, f) == 1 ? 0 : -1;
}

// The records file: unnamed, in the folder where the file system allows it.
FILE* open_records(const std::string& dir)
{
    int fd = open_unnamed(dir);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w+");
    if (!f)
        close(fd);
    return f;
}

// The width of the numbers in the names of count payloads: at least 2.
unsigned name_width(uint64_t count)
{
    const unsigned digits = static_cast<unsigned>(std::to_string(count).size());
    return digits < 2 ? 2 : digits;
}

// The name block b's payload is made under, which it keeps unless the count
// of blocks asks for another width.
std::string made_name(const unpack_state* s, const block_info& b)
{
    char name[k_payload_name_max];
    return std::string(name, payload_file_name(name, b.index, s->width, b.header.devname));
}

int say(const std::string& file, int err)
{
    progress_finish();
    say_failure(program_invocation_name, file, strerror(err));
    return -1;
}

// Says why the container cannot be rebuilt exactly, as soon as it is known:
// a container damaged at every block keeps no text of it.
void cannot_rebuild(unpack_state* s, const std::string& why)
{
    say_failure(program_invocation_name, s->container, "cannot be rebuilt exactly: " + why);
    ++s->damage;
}

// Says why the script cannot rebuild the container exactly, which the
// manifest can.
void no_script(unpack_state* s, const std::string& why)
{
    progress_clear();
    fprintf(stderr, "%s: %s: the repack script cannot rebuild it exactly: %s\n", program_invocation_name,
            s->container.c_str(), why.c_str());
    ++s->script_reasons;
}

// True when a fixed field holds bytes after its first zero byte, which no
// text given to the packer can put there.
bool bytes_after_zero(const uint8_t* field, size_t cap)
{
    size_t n = field_text_len(field, cap);
    for (size_t i = n; i < cap; ++i)
        if (field[i] != 0)
            return true;
    return false;
}

// Creates the folder or takes an empty one; *created tells which. Returns its
// descriptor, -1 after saying why, or -2 when it holds files. A folder it
// made is removed again on every way out but success.
int open_folder(const std::string& dir, bool* created)
{
    *created = mkdir(dir.c_str(), 0777) == 0;
    if (!*created && errno != EEXIST)
        return say(dir, errno);
    auto give_up = [&](int err, int dfd) {
        if (dfd >= 0)
            close(dfd);
        if (*created)
            rmdir(dir.c_str());
        return say(dir, err);
    };
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return give_up(errno, -1);
    int probe = dup(dfd);
    DIR* d = probe >= 0 ? fdopendir(probe) : nullptr;
    if (!d) {
        int err = errno;
        if (probe >= 0)
            close(probe);
        return give_up(err, dfd);
    }
    bool empty = true;
    for (;;) {
        errno = 0;
        const struct dirent* e = readdir(d);
        if (!e) {
            // The end of the folder, or a read that failed: no file is
            // taken for absent because the folder could not be read.
            if (errno != 0) {
                int err = errno;
                closedir(d);
                return give_up(err, dfd);
            }
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    if (!empty) {
        // Only a folder that was there can hold files.
        say_failure(program_invocation_name, dir, "folder is not empty; nothing written");
        close(dfd);
        return -2;
    }
    return dfd;
}

// Moves a finished payload to its final name, never over another file.
int place(int dfd, const std::string& from, const std::string& to)
{
    if (renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without renameat2 flags: a hard link fails on an existing name too.
    if (linkat(dfd, from.c_str(), dfd, to.c_str(), 0) != 0)
        return -1;
    return unlinkat(dfd, from.c_str(), 0);
}

void put_text(temp_file* t, const std::string& text)
{
    if (t->f)
        fwrite(text.data(), 1, text.size(), t->f);  // checked once, when it is closed
}

// Makes the file for t in the folder. Returns 0, or -1 after saying why.
int start_temp(unpack_state* s, temp_file* t)
{
    std::string tmpl = s->dir + "/." + t->name + "-XXXXXX";
    hold_signals();  // a signal removes the file from the moment it exists
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        t->temp = tmpl.substr(s->dir.size() + 1);
        guard_unpack_temp(t->slot, t->temp.c_str());
    }
    release_signals();
    if (fd < 0)
        return say(s->dir + "/" + t->name, err);
    t->f = fdopen(fd, "w");
    if (!t->f) {
        err = errno;
        close(fd);
        hold_signals();
        unlinkat(s->dfd, t->temp.c_str(), 0);
        guard_unpack_temp(t->slot, nullptr);
        release_signals();
        return say(s->dir + "/" + t->name, err);
    }
    return 0;
}

// Closes t's file; with keep, gives it mode (as the umask leaves it) and
// its own name, else removes it. Returns 0, or -1 after saying why.
int finish_temp(unpack_state* s, temp_file* t, bool keep, mode_t mode)
{
    if (!t->f)
        return 0;
    int err = 0;
    if (keep) {
        mode_t mask = umask(0);
        umask(mask);
        if (fflush(t->f) != 0 || ferror(t->f) || fchmod(fileno(t->f), mode & ~mask) != 0)
            err = errno ? errno : EIO;
    }
    if (fclose(t->f) != 0 && !err)
        err = errno;
    t->f = nullptr;
    if (keep && !err && place(s->dfd, t->temp, t->name) != 0)
        err = errno;
    if (keep && !err) {
        t->placed = true;
        return 0;
    }
    unlinkat(s->dfd, t->temp.c_str(), 0);
    return keep ? say(s->dir + "/" + t->name, err) : 0;
}

// Makes the file that block b's payload is written to, under the name it
// keeps, guarded first. The folder was new or empty: no name stands in the
// way, and one that does is not this run's. Returns its descriptor, or -1
// after saying why.
int make_payload(unpack_state* s, const block_info& b)
{
    const std::string name = made_name(s, b);
    // Before the file exists, so that a signal never misses it.
    if (guard_payload(s->guard_log, b.index, b.header.devname) != 0)
        return say(s->dir, errno);
    int fd = openat(s->dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        say(s->dir + "/" + name, errno);
    return fd;
}

// Counts whole block b, whose payload file is written and closed and whose
// payload has the SHA-256 sha256, and keeps what its name, its line of the
// script and its entry in the manifest need. Returns 0, or 1 after saying why.
int block_written(unpack_state* s, const block_info& b, const uint8_t* sha256)
{
    unpacked u;
    u.index = b.index;
    u.offset = b.offset;
    u.size = b.size;
    u.order = static_cast<uint8_t>(b.order);
    memcpy(u.devname, b.header.devname, sizeof u.devname);
    memcpy(u.sha256, sha256, sizeof u.sha256);
    if (put_record(s->records, u) != 0) {
        say(s->dir, errno ? errno : EIO);
        return 1;
    }
    ++s->count;
    s->done_bytes += sizeof(block_header) + b.size;
    if (b.order == order_unknown)
        put_text(&s->script, unknown_order_note(b.index));
    if (bytes_after_zero(b.header.devname, k_devname_len))
        no_script(s, problem_at(b.index, b.position) + ": its device name holds bytes after its first zero byte");
    return 0;
}

walk_events image_events(unpack_state* s)
{
    walk_events ev;
    ev.on_image = [s](const image_header& ih) {
        s->image = ih;
        s->image_seen = true;
        if (get_le32(ih.magic) == k_magic && bytes_after_zero(ih.signature, k_signature_len))
            no_script(s, "its signature holds bytes after its first zero byte");
        return 0;
    };
    return ev;
}

// A stream is read once: the walk hands each payload over as it goes, and
// checks its digest on the way.
walk_events stream_events(unpack_state* s)
{
    walk_events ev = image_events(s);
    ev.on_payload_start = [s](const block_info& b) {
        sha256_begin(&s->sha, std::nullopt);  // a stream tells the size once the payload has gone by
        s->out_name = made_name(s, b);
        s->out = make_payload(s, b);
        if (s->out < 0)
            return 1;
        payload_file_open(&s->file, s->out);
        return 0;
    };
    ev.on_payload = [s](const uint8_t* p, size_t n) {
        sha256_update(&s->sha, p, n);
        if (payload_file_write(&s->file, p, n) == 0)
            return 0;
        say(s->dir + "/" + s->out_name, errno);
        return 1;
    };
    ev.on_dropped = [s](const block_info&) {
        close(s->out);
        s->out = -1;
        unlinkat(s->dfd, s->out_name.c_str(), 0);
        return 0;
    };
    ev.on_block = [s](const block_info& b) {
        int fd = s->out;
        s->out = -1;
        int err = payload_file_finish(&s->file) == 0 ? 0 : errno;
        if (close(fd) != 0 && err == 0)
            err = errno;
        if (err != 0) {
            // What it holds may not be what was written: the run fails.
            say(s->dir + "/" + s->out_name, err);
            return 1;
        }
        uint8_t sha256[k_sha256_len];
        if (sha256_end(&s->sha, sha256) != 0)
            return say(s->dir + "/" + s->out_name, EIO);  // the manifest could not tell it
        return block_written(s, b, sha256);
    };
    ev.on_problem = [s](const walk_problem& p) {
        cannot_rebuild(s, p.message);
        return 0;
    };
    return ev;
}

// Takes back the copies that are done, oldest first, and says what they
// and the notes between them tell; with wait, all of them, else as many as
// keep the queue within its bound. Returns 0, or 1 after saying why a copy
// failed.
int take_copies(unpack_state* s, bool wait)
{
    copy_queue* q = &s->copies;
    for (;;) {
        const bool full = q->items.size() >= copy_queue_limit(*q);
        payload_copy* c = copy_head(q, wait || full, s->done_bytes - s->copied_done);
        if (!c)
            return 0;
        int failed = 0;
        if (c->is_note) {
            cannot_rebuild(s, c->note);
        } else if (c->read_err != 0) {
            failed = say(s->container, c->read_err);
        } else if (c->write_err != 0) {
            // The file size limit's signal, which the copier's thread could
            // not take, ends the run here as it would have there.
            if (c->owes_sigxfsz)
                raise(SIGXFSZ);
            failed = say(s->dir + "/" + made_name(s, c->block), c->write_err);
        } else {
            block_info& b = c->block;
            const bool told = b.digest_checked;  // the walk checked it, and told a mismatch
            b.digest_checked = true;
            b.digest_ok = c->digest_ok;
            if (!b.digest_ok && !told)
                cannot_rebuild(s, digest_mismatch(b.index, b.position));
            s->copied_done += b.size;
            failed = block_written(s, b, c->sha256);
        }
        copy_pop(q);
        progress_update(s->done_bytes - s->copied_done + q->copied.load());
        if (failed)
            return 1;
    }
}

// A file is read with random access: the walk goes through the headers,
// and the payloads are copied and hashed beside it, several at a time.
walk_events file_events(unpack_state* s)
{
    walk_events ev = image_events(s);
    ev.on_block = [s](const block_info& b) {
        payload_copy c;
        c.block = b;
        c.out = make_payload(s, b);
        if (c.out < 0)
            return 1;
        copy_add(&s->copies, std::move(c));
        return take_copies(s, false);
    };
    ev.on_problem = [s](const walk_problem& p) {
        payload_copy c;
        c.is_note = true;
        c.note = p.message;
        copy_add(&s->copies, std::move(c));
        return take_copies(s, false);
    };
    return ev;
}

}  // namespace

std::string payload_name(uint64_t index, uint64_t count, const std::string& devname)
{
    uint8_t field[k_devname_len] = {};
    memcpy(field, devname.data(), std::min(devname.size(), k_devname_len));
    char name[k_payload_name_max];
    return std::string(name, payload_file_name(name, index, name_width(count), field));
}

std::string shell_quote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

namespace {

// Removes what a failed run wrote: the payloads (the first placed of them
// under their final names, every one under the name it was made with), the
// script and the manifest, and the folder when this run made it. With the
// signals held.
void remove_written(unpack_state* s, uint64_t placed, bool created)
{
    for (temp_file* t : {&s->script, &s->manifest}) {
        finish_temp(s, t, false, 0);
        if (t->placed)
            unlinkat(s->dfd, t->name, 0);
    }
    if (placed > 0 && s->records && fseek(s->records, 0, SEEK_SET) == 0) {
        unpacked b;
        for (uint64_t i = 0; i < placed && get_record(s->records, &b) == 0; ++i)
            unlinkat(s->dfd, payload_name(b.index, s->count, devname_of(b)).c_str(), 0);
    }
    remove_guarded_payloads();
    if (created)
        rmdir(s->dir.c_str());
}

// The width of the numbers the payloads' names are made with: a file's
// blocks are counted first, by a walk over their headers alone, so that
// each payload is made under the name it keeps; a stream tells its count
// only at its end, and its payloads are made with 2 digits.
unsigned expected_width(int fd, bool stream, uint64_t size)
{
    if (stream)
        return 2;
    byte_source src;
    src.fd = fd;
    src.size = size;
    walk_options opts;
    opts.verify = verify_none;
    uint64_t count = 0;
    walk_events ev;
    ev.on_block = [&count](const block_info&) {
        ++count;
        return 0;
    };
    walk_container(src, opts, ev);  // one that fails is told by the walk that unpacks
    return name_width(count);
}

// Writes every payload's line of the script and its entry in the manifest,
// for those that are kept. A payload was made under its final name, but
// where the count of blocks asks for numbers of another width than they
// were made with (a stream of 100 blocks or more): it is renamed. Returns 0,
// or -1 after saying why; *placed counts the payloads under their final
// names.
int place_payloads(unpack_state* s, bool script, bool manifest, uint64_t* placed)
{
    if (fflush(s->records) != 0 || fseek(s->records, 0, SEEK_SET) != 0)
        return say(s->dir, errno);
    std::string sig;
    if (script) {
        put_text(&s->script, k_script_preamble);
        sig = shell_quote(std::string(reinterpret_cast<const char*>(s->image.signature),
                                      field_text_len(s->image.signature, k_signature_len)));
    }
    if (manifest)
        manifest_start(s->manifest.f, s->image);
    unpacked b;
    for (uint64_t i = 0; i < s->count; ++i) {
        errno = 0;
        if (get_record(s->records, &b) != 0)
            return say(s->dir, errno ? errno : EIO);
        const std::string devname = devname_of(b);
        const std::string name = payload_name(b.index, s->count, devname);
        char made[k_payload_name_max];
        payload_file_name(made, b.index, s->width, b.devname);
        if (name != made && place(s->dfd, made, name) != 0)
            return say(s->dir + "/" + name, errno);
        ++*placed;
        // A block whose order cannot be told is packed little-endian: the
        // same bytes, its offset read as the walk read it.
        const bool big = b.order == order_big;
        if (script)
            put_text(&s->script, script_line(b.index, name, sig, devname, b.offset, big));
        if (manifest)
            manifest_add(s->manifest.f, {name, b.devname, b.offset, big, b.size, b.sha256}, i == 0);
    }
    if (script)
        put_text(&s->script, k_script_end);
    if (manifest)
        manifest_end(s->manifest.f, s->count > 0);
    return 0;
}

// Makes or takes the folder for s->dir, guarded from the moment it is
// there, and starts the records, the script and the manifest in it; *created
// tells whether this run made the folder. Returns 0, or the result of a run
// that ends here after saying why.
int start_unpack(unpack_state* s, bool* created, unpack_result* result)
{
    // Until the end, a signal removes what this run wrote, and the folder
    // when it made it, so that the same command can be run again; one that
    // comes while the folder is made waits until it is guarded.
    hold_signals();
    int dfd = open_folder(s->dir, created);
    if (dfd >= 0)
        guard_unpack_folder(dfd, *created ? s->dir.c_str() : nullptr, s->width);
    release_signals();
    *result = dfd == -2 ? unpack_refused : unpack_failed;
    if (dfd < 0)
        return -1;
    s->dfd = dfd;
    s->records = open_records(s->dir);
    s->guard_log = s->records ? open_unnamed(s->dir) : -1;
    if (!s->records || s->guard_log < 0)
        say(s->dir, errno);
    if (!s->records || s->guard_log < 0 || start_temp(s, &s->script) != 0 || start_temp(s, &s->manifest) != 0) {
        hold_signals();
        remove_written(s, 0, *created);
        drop_partial(false);
        release_signals();
        if (s->records)
            fclose(s->records);
        if (s->guard_log >= 0)
            close(s->guard_log);
        close(dfd);
        return -1;
    }
    put_text(&s->script, k_script_head);
    return 0;
}

// Walks the container on fd, writing its payloads into the folder. Returns
// what the walk returned, with *err its errno.
int walk_into_folder(unpack_state* s, int fd, bool stream, uint64_t size, int* err)
{
    // A stream's payloads are checked as they are handed over, a file's as
    // they are copied; but the walk checks those of a file's tiny blocks, many
    // side by side, and hands their bytes over with them.
    walk_options opts;
    opts.verify = verify_none;
    byte_source src;
    src.fd = fd;
    src.size = size;
    int r;
    try {
        if (stream) {
            opts.payloads_of = UINT64_MAX;
            r = walk_stream(fd, opts, stream_events(s));
            *err = errno;
        } else {
            opts.verify = verify_tiny;
            copy_start(&s->copies, src);
            r = walk_container(src, opts, file_events(s));
            *err = errno;
            if (r == 0 && take_copies(s, true) != 0)
                r = walk_stopped;
        }
    } catch (const std::bad_alloc&) {
        // No memory for a block's record or message: the run fails as a
        // failed read would, and removes what it wrote.
        r = walk_read_failed;
        *err = ENOMEM;
    }
    copy_stop(&s->copies);
    progress_finish();
    if (s->out >= 0) {
        // The walk ended inside a payload: that file is no block.
        close(s->out);
        unlinkat(s->dfd, s->out_name.c_str(), 0);
    }
    return r;
}

// Puts the script and the manifest of a walk that returned r in place, and
// gives the payloads their final names where they were made with others, or
// removes them all when the run failed, and says what was written. Returns
// the run's result.
unpack_result finish_unpack(unpack_state* s, int r, bool created)
{
    // Whole blocks alone, all of them found: the manifest rebuilds the
    // container exactly, and the script does unless it has said otherwise.
    const bool exact = r == 0 && s->damage == 0;
    if (exact && s->count == 0 && s->script_reasons == 0)
        no_script(s, "it holds no block");
    const bool script = exact && s->script_reasons == 0;

    // From here on, the files may change names; the signals wait until
    // they are final or removed. manifest.json comes last: a folder without
    // it is one a run did not finish.
    hold_signals();
    uint64_t placed = 0;
    bool failed = r != 0 || place_payloads(s, script, exact, &placed) != 0 ||
                  finish_temp(s, &s->script, script, 0755) != 0 || finish_temp(s, &s->manifest, exact, 0666) != 0;
    unpack_result result = exact ? unpack_rebuildable : unpack_not_rebuildable;
    const unsigned long long n = s->count;
    if (failed) {
        // A failed unpack leaves nothing a retry would have to clear away.
        remove_written(s, placed, created);
        result = unpack_failed;
    } else if (!exact) {
        say_failure(program_invocation_name, s->dir,
                    std::to_string(n) + (n == 1 ? " whole block" : " whole blocks") +
                        " written, no manifest.json or repack script");
    } else if (!script) {
        fprintf(stderr, "%s: %s: %llu whole block%s and manifest.json written, no repack script\n",
                program_invocation_name, s->dir.c_str(), n, n == 1 ? "" : "s");
    }
    drop_partial(!failed);
    release_signals();
    return result;
}

}  // namespace

unpack_result unpack_container(const std::string& container, int fd, bool stream, uint64_t size, const std::string& dir)
{
    unpack_state s;
    s.container = container;
    s.dir = dir;
    bool created = false;
    unpack_result result;
    s.width = expected_width(fd, stream, size);
    if (start_unpack(&s, &created, &result) != 0)
        return result;
    int err = 0;
    const int r = walk_into_folder(&s, fd, stream, size, &err);
    if (r == walk_read_failed)
        say(container, err);
    result = finish_unpack(&s, r, created);
    fclose(s.records);
    close(s.guard_log);
    close(s.dfd);
    return result;
}
