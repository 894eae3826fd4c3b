// Unpacking a container into a folder, and writing the script that packs the
// same bytes again; see unpack.h.
#include "unpack.h"

#include "partial.h"
#include "progress.h"
#include "unpack_copy.h"
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// What the script, and the final name of its payload, need of a block. One
// record per block is kept in a file, not in memory, and read back once the
// count is known.
struct unpacked {
    uint64_t index = 0;
    std::string devname;
    byte_order order = order_unknown;
    int32_t offset = 0;
};

struct unpack_state {
    std::string container;  // its name in messages
    std::string dir;
    int dfd = -1;
    int out = -1;  // the payload file being written
    image_header image = {};
    bool image_seen = false;
    uint64_t count = 0;    // whole blocks written
    uint64_t begun = 0;    // payload files made: .part-1 up to .part-begun
    FILE* records = nullptr;  // an unnamed file of one record per block
    FILE* script = nullptr;   // the script, built in script_temp in the folder
    std::string script_temp;  // its name in the folder
    uint64_t reasons = 0;  // why the container cannot be rebuilt: said as found, only counted here
    copy_queue copies;     // the payloads of a file, copied beside the walk
    uint64_t done_bytes = sizeof(image_header);  // of the blocks counted, for the progress line
    uint64_t copied_done = 0;                    // their payload bytes
};

int put_record(FILE* f, const unpacked& u)
{
    const uint8_t order = static_cast<uint8_t>(u.order);
    const uint8_t len = static_cast<uint8_t>(u.devname.size());  // at most 32 bytes
    if (fwrite(&u.index, sizeof u.index, 1, f) != 1 || fwrite(&u.offset, sizeof u.offset, 1, f) != 1 ||
        fwrite(&order, 1, 1, f) != 1 || fwrite(&len, 1, 1, f) != 1 ||
        (len && fwrite(u.devname.data(), len, 1, f) != 1))
        return -1;
    return 0;
}

int get_record(FILE* f, unpacked* u)
{
    uint8_t order = 0, len = 0;
    char name[k_devname_len];
    if (fread(&u->index, sizeof u->index, 1, f) != 1 || fread(&u->offset, sizeof u->offset, 1, f) != 1 ||
        fread(&order, 1, 1, f) != 1 || fread(&len, 1, 1, f) != 1 || len > sizeof name ||
        (len && fread(name, len, 1, f) != 1))
        return -1;
    u->order = static_cast<byte_order>(order);
    u->devname.assign(name, len);
    return 0;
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

std::string part_name(uint64_t index)
{
    return ".part-" + std::to_string(index);
}

int say(const std::string& file, int err)
{
    progress_finish();
    fprintf(stderr, "torquell-dump: %s: %s\n", file.c_str(), strerror(err));
    return -1;
}

// Says why the container cannot be rebuilt exactly, as soon as it is known:
// a container damaged at every block keeps no text of it.
void cannot_rebuild(unpack_state* s, const std::string& why)
{
    progress_clear();
    fprintf(stderr, "torquell-dump: %s: cannot be rebuilt exactly: %s\n", s->container.c_str(), why.c_str());
    ++s->reasons;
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
        fprintf(stderr, "torquell-dump: %s: folder is not empty; nothing written\n", dir.c_str());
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

// The -l argument: the value read in the block's order, as a signed 32-bit
// number. Negative values go in decimal, which every packer that reads the
// signed range takes; the others in hexadecimal, as they are usually meant.
std::string offset_arg(int32_t offset)
{
    if (offset < 0)
        return std::to_string(offset);
    return hex32(static_cast<uint32_t>(offset));
}

// The script, in the order it is written: the head, a note per block whose
// byte order cannot be told (as the walk finds them), the preamble once the
// walk is done, and a line per block once the count is known.
constexpr char k_script_head[] =
    "#!/bin/sh\n"
    "# Packs the payload files beside this script into a container that holds\n"
    "# the same bytes as the one they were unpacked from, with the packer named\n"
    "# by $TORQUELL (default: torquell found on PATH). Edited payloads get a\n"
    "# fresh digest.\n"
    "# Usage: repack OUTPUT\n";

constexpr char k_script_preamble[] =
    "set -e\n"
    "if [ \"$#\" -ne 1 ]; then\n"
    "    echo \"usage: $0 OUTPUT\" >&2\n"
    "    exit 2\n"
    "fi\n"
    "# The folder of this script, without cd (and so without CDPATH) and\n"
    "# without command substitution, which would eat trailing newlines.\n"
    "case $0 in\n"
    "*/*) here=${0%/*} ;;\n"
    "*) here=. ;;\n"
    "esac\n"
    "[ -n \"$here\" ] || here=/\n"
    "packer=${TORQUELL:-torquell}\n"
    "output=$1\n";

std::string unknown_order_note(uint64_t index)
{
    return "# Block " + std::to_string(index) +
           "'s size reads the same in both byte orders, so its order cannot be told;\n"
           "# it is packed little-endian, which gives the same bytes as big-endian.\n";
}

std::string script_line(const unpacked& b, uint64_t count, const std::string& sig)
{
    std::string t = "\"$packer\"";
    if (b.index == 1)
        t += " -c";
    t += " -i \"$here\"/" + shell_quote(payload_name(b.index, count, b.devname)) + " -o \"$output\" -s " + sig +
         " -d " + shell_quote(b.devname) + " -l " + offset_arg(b.offset);
    if (b.order == order_big)
        t += " -b";
    t += "\n";
    return t;
}

void put_script(unpack_state* s, const std::string& text)
{
    if (s->script)
        fwrite(text.data(), 1, text.size(), s->script);  // checked once, when it is closed
}

// Makes the folder's script file and starts it. Returns 0, or -1 after saying why.
int start_script(unpack_state* s)
{
    std::string tmpl = s->dir + "/.repack-XXXXXX";
    hold_signals();  // a signal removes the file from the moment it exists
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        s->script_temp = tmpl.substr(tmpl.size() - 14);
        guard_unpack_script(s->script_temp.c_str());
    }
    release_signals();
    if (fd < 0)
        return say(s->dir + "/repack", err);
    s->script = fdopen(fd, "w");
    if (!s->script) {
        err = errno;
        close(fd);
        hold_signals();
        unlinkat(s->dfd, s->script_temp.c_str(), 0);
        guard_unpack_script(nullptr);
        release_signals();
        return say(s->dir + "/repack", err);
    }
    put_script(s, k_script_head);
    return 0;
}

// Closes the script; with keep, makes it executable and gives it its name.
// Returns 0, or -1 after saying why.
int finish_script(unpack_state* s, bool keep)
{
    if (!s->script)
        return 0;
    int err = 0;
    if (keep) {
        mode_t mask = umask(0);
        umask(mask);
        if (fflush(s->script) != 0 || ferror(s->script) || fchmod(fileno(s->script), 0755 & ~mask) != 0)
            err = errno ? errno : EIO;
    }
    if (fclose(s->script) != 0 && !err)
        err = errno;
    s->script = nullptr;
    if (keep && !err && place(s->dfd, s->script_temp, "repack") != 0)
        err = errno;
    if (keep && !err)
        return 0;
    unlinkat(s->dfd, s->script_temp.c_str(), 0);
    return keep ? say(s->dir + "/repack", err) : 0;
}

// Makes the file that block b's payload is written to, guarded first.
// Returns its descriptor, or -1 after saying why.
int make_part(unpack_state* s, const block_info& b)
{
    guard_parts(b.index);  // before the file exists, so that a signal never misses it
    s->begun = b.index;
    const std::string name = part_name(b.index);
    int fd = openat(s->dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        say(s->dir + "/" + name, errno);
    return fd;
}

// Counts whole block b, whose payload file is written and closed, and keeps
// what its name and its line of the script need. Returns 0, or 1 after
// saying why.
int block_written(unpack_state* s, const block_info& b)
{
    unpacked u;
    u.index = b.index;
    u.devname = b.devname;
    u.order = b.order;
    u.offset = b.offset;
    if (put_record(s->records, u) != 0) {
        say(s->dir, errno ? errno : EIO);
        return 1;
    }
    ++s->count;
    s->done_bytes += sizeof(block_header) + b.size;
    if (b.order == order_unknown)
        put_script(s, unknown_order_note(b.index));
    if (bytes_after_zero(b.header.devname, k_devname_len))
        cannot_rebuild(s, problem_at(b.index, b.position) + ": its device name holds bytes after its first zero byte");
    return 0;
}

walk_events image_events(unpack_state* s)
{
    walk_events ev;
    ev.on_image = [s](const image_header& ih) {
        s->image = ih;
        s->image_seen = true;
        if (get_le32(ih.magic) == k_magic && bytes_after_zero(ih.signature, k_signature_len))
            cannot_rebuild(s, "its signature holds bytes after its first zero byte");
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
        s->out = make_part(s, b);
        return s->out < 0 ? 1 : 0;
    };
    ev.on_payload = [s](const uint8_t* p, size_t n) {
        if (write_all_fd(s->out, p, n) == 0)
            return 0;
        say(s->dir + "/" + part_name(s->begun), errno);
        return 1;
    };
    ev.on_dropped = [s](const block_info& b) {
        close(s->out);
        s->out = -1;
        unlinkat(s->dfd, part_name(b.index).c_str(), 0);
        return 0;
    };
    ev.on_block = [s](const block_info& b) {
        int fd = s->out;
        s->out = -1;
        if (close(fd) != 0) {
            // What it holds may not be what was written: the run fails.
            say(s->dir + "/" + part_name(b.index), errno);
            return 1;
        }
        return block_written(s, b);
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
            failed = say(s->dir + "/" + part_name(c->block.index), c->write_err);
        } else {
            block_info& b = c->block;
            b.digest_checked = true;
            b.digest_ok = c->digest_ok;
            if (!b.digest_ok)
                cannot_rebuild(s, problem_at(b.index, b.position) + ": digest does not match");
            s->copied_done += b.size;
            failed = block_written(s, b);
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
        c.out = make_part(s, b);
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
    std::string nn = std::to_string(index);
    size_t width = std::to_string(count).size();
    if (width < 2)
        width = 2;
    if (nn.size() < width)
        nn.insert(0, width - nn.size(), '0');
    std::string name = nn + "-";
    for (unsigned char c : devname) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        name += keep ? static_cast<char>(c) : '_';
    }
    // The number in front keeps every name inside the folder: never empty,
    // never "." or "..", never a slash.
    return name + ".bin";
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
// under their final names, the others by their part numbers), the script,
// and the folder when this run made it.
void remove_written(unpack_state* s, uint64_t placed, bool created)
{
    finish_script(s, false);
    if (placed > 0 && s->records && fseek(s->records, 0, SEEK_SET) == 0) {
        unpacked b;
        for (uint64_t i = 0; i < placed && get_record(s->records, &b) == 0; ++i)
            unlinkat(s->dfd, payload_name(b.index, s->count, b.devname).c_str(), 0);
    }
    for (uint64_t i = placed + 1; i <= s->begun; ++i)
        unlinkat(s->dfd, part_name(i).c_str(), 0);
    if (created)
        rmdir(s->dir.c_str());
}

// Gives every payload its final name, now that the count is known, and
// writes the script's line for it when the script is kept. Returns 0, or -1
// after saying why; *placed counts the payloads renamed.
int place_payloads(unpack_state* s, bool script, uint64_t* placed)
{
    if (fflush(s->records) != 0 || fseek(s->records, 0, SEEK_SET) != 0)
        return say(s->dir, errno);
    std::string sig;
    if (script) {
        put_script(s, k_script_preamble);
        sig = shell_quote(std::string(reinterpret_cast<const char*>(s->image.signature),
                                      field_text_len(s->image.signature, k_signature_len)));
    }
    unpacked b;
    for (uint64_t i = 0; i < s->count; ++i) {
        errno = 0;
        if (get_record(s->records, &b) != 0)
            return say(s->dir, errno ? errno : EIO);
        const std::string name = payload_name(b.index, s->count, b.devname);
        if (place(s->dfd, part_name(b.index), name) != 0)
            return say(s->dir + "/" + name, errno);
        ++*placed;
        if (script)
            put_script(s, script_line(b, s->count, sig));
    }
    return 0;
}

}  // namespace

unpack_result unpack_container(const std::string& container, int fd, bool stream, uint64_t size,
                               const std::string& dir)
{
    unpack_state s;
    s.container = container;
    s.dir = dir;
    bool created = false;
    // Until the end, a signal removes what this run wrote, and the folder
    // when it made it, so that the same command can be run again; one that
    // comes while the folder is made waits until it is guarded.
    hold_signals();
    int dfd = open_folder(dir, &created);
    if (dfd >= 0)
        guard_unpack_folder(dfd, created ? dir.c_str() : nullptr);
    release_signals();
    if (dfd == -2)
        return unpack_refused;
    if (dfd < 0)
        return unpack_failed;
    s.dfd = dfd;
    s.records = open_records(dir);
    if (!s.records || start_script(&s) != 0) {
        if (!s.records)
            say(dir, errno);
        hold_signals();
        remove_written(&s, 0, created);
        drop_partial(false);
        release_signals();
        if (s.records)
            fclose(s.records);
        close(dfd);
        return unpack_failed;
    }

    // The walk checks no digest itself: a stream's payloads are checked as
    // they are handed over, a file's as they are copied.
    walk_options opts;
    opts.verify = verify_none;
    byte_source src;
    src.fd = fd;
    src.size = size;
    int r, err;
    if (stream) {
        opts.payloads_of = UINT64_MAX;
        r = walk_stream(fd, opts, stream_events(&s));
        err = errno;
    } else {
        copy_start(&s.copies, src);
        r = walk_container(src, opts, file_events(&s));
        err = errno;
        if (r == 0 && take_copies(&s, true) != 0)
            r = walk_stopped;
        copy_stop(&s.copies);
    }
    progress_finish();
    if (s.out >= 0) {
        // The walk ended inside a payload: that file is no block.
        close(s.out);
        unlinkat(dfd, part_name(s.count + 1).c_str(), 0);
    }
    if (r == walk_read_failed)
        say(container, err);

    if (r == 0 && s.image_seen && get_le32(s.image.magic) == k_magic && s.count == 0 && s.reasons == 0)
        cannot_rebuild(&s, "it holds no block");
    const bool rebuildable = s.reasons == 0;

    // From here on, the files change names; the signals wait until they
    // are final or removed.
    hold_signals();
    uint64_t placed = 0;
    bool failed = r != 0 || place_payloads(&s, rebuildable, &placed) != 0 || finish_script(&s, rebuildable) != 0;
    unpack_result result = rebuildable ? unpack_rebuildable : unpack_not_rebuildable;
    if (failed) {
        // A failed unpack leaves nothing a retry would have to clear away.
        remove_written(&s, placed, created);
        result = unpack_failed;
    } else if (!rebuildable) {
        fprintf(stderr, "torquell-dump: %s: %llu whole block%s written, no repack script\n", dir.c_str(),
                static_cast<unsigned long long>(s.count), s.count == 1 ? "" : "s");
    }
    drop_partial(!failed);
    release_signals();
    fclose(s.records);
    close(dfd);
    return result;
}
