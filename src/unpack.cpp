// Unpacking a container into a folder, and writing the script that packs the
// same bytes again; see unpack.h.
#include "unpack.h"

#include "partial.h"
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// What the script needs of a block once its payload is on disk.
struct unpacked {
    uint64_t index = 0;
    std::string devname;
    byte_order order = order_unknown;
    int32_t offset = 0;
    uint32_t size = 0;
};

struct unpack_state {
    std::string container, dir;
    int dfd = -1;
    int out = -1;  // the payload file being written
    bool write_failed = false;
    image_header image = {};
    bool image_seen = false;
    std::vector<unpacked> blocks;
    std::vector<std::string> reasons;  // why the container cannot be rebuilt
};

std::string part_name(uint64_t index)
{
    return ".part-" + std::to_string(index);
}

int say(const std::string& file, int err)
{
    fprintf(stderr, "torquell-dump: %s: %s\n", file.c_str(), strerror(err));
    return -1;
}

int write_fd(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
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
// descriptor, -1 after saying why, or -2 when it holds files.
int open_folder(const std::string& dir, bool* created)
{
    *created = mkdir(dir.c_str(), 0777) == 0;
    if (!*created && errno != EEXIST)
        return say(dir, errno);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        int err = errno;
        if (*created)
            rmdir(dir.c_str());
        return say(dir, err);
    }
    int probe = dup(dfd);
    DIR* d = probe >= 0 ? fdopendir(probe) : nullptr;
    if (!d) {
        int err = errno;
        if (probe >= 0)
            close(probe);
        close(dfd);
        return say(dir, err);
    }
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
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

std::string script_text(const unpack_state& s)
{
    const std::string signature(reinterpret_cast<const char*>(s.image.signature),
                                field_text_len(s.image.signature, k_signature_len));
    std::string t =
        "#!/bin/sh\n"
        "# Packs the payload files beside this script into a container that holds\n"
        "# the same bytes as the one they were unpacked from, with the packer named\n"
        "# by $TORQUELL (default: torquell found on PATH). Edited payloads get a\n"
        "# fresh digest.\n"
        "# Usage: repack OUTPUT\n";
    for (const auto& b : s.blocks)
        if (b.order == order_unknown)
            t += "# Block " + std::to_string(b.index) +
                 "'s size reads the same in both byte orders, so its order cannot be told;\n"
                 "# it is packed little-endian, which gives the same bytes as big-endian.\n";
    t += "set -e\n"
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
    const std::string sig = shell_quote(signature);
    for (const auto& b : s.blocks) {
        t += "\"$packer\"";
        if (&b == &s.blocks.front())
            t += " -c";
        t += " -i \"$here\"/" + shell_quote(payload_name(b.index, s.blocks.size(), b.devname)) +
             " -o \"$output\" -s " + sig + " -d " + shell_quote(b.devname) + " -l " + offset_arg(b.offset);
        if (b.order == order_big)
            t += " -b";
        t += "\n";
    }
    return t;
}

int write_script(const unpack_state& s)
{
    int fd = openat(s.dfd, "repack", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0)
        return say(s.dir + "/repack", errno);
    const std::string t = script_text(s);
    int failed = write_fd(fd, reinterpret_cast<const uint8_t*>(t.data()), t.size());
    int err = errno;
    if (close(fd) != 0 && !failed) {
        failed = -1;
        err = errno;
    }
    if (failed) {
        unlinkat(s.dfd, "repack", 0);
        return say(s.dir + "/repack", err);
    }
    return 0;
}

walk_events unpack_events(unpack_state* s)
{
    walk_events ev;
    ev.on_image = [s](const image_header& ih) {
        s->image = ih;
        s->image_seen = true;
        return 0;
    };
    ev.on_payload_start = [s](const block_info& b) {
        guard_parts(b.index);  // before the file exists, so that a signal never misses it
        const std::string name = part_name(b.index);
        s->out = openat(s->dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (s->out < 0) {
            say(s->dir + "/" + name, errno);
            s->write_failed = true;
            return 1;
        }
        return 0;
    };
    ev.on_payload = [s](const uint8_t* p, size_t n) {
        if (write_fd(s->out, p, n) == 0)
            return 0;
        say(s->dir + "/" + part_name(s->blocks.size() + 1), errno);
        s->write_failed = true;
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
            say(s->dir + "/" + part_name(b.index), errno);
            s->write_failed = true;
            return 1;
        }
        unpacked u;
        u.index = b.index;
        u.devname = b.devname;
        u.order = b.order;
        u.offset = b.offset;
        u.size = b.size;
        s->blocks.push_back(u);
        if (bytes_after_zero(b.header.devname, k_devname_len))
            s->reasons.push_back(problem_at(b.index, b.position) +
                                 ": its device name holds bytes after its first zero byte");
        return 0;
    };
    ev.on_problem = [s](const walk_problem& p) {
        s->reasons.push_back(p.message);
        return 0;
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

unpack_result unpack_container(const std::string& container, int fd, bool stream, uint64_t size,
                               const std::string& dir)
{
    unpack_state s;
    s.container = container;
    s.dir = dir;
    bool created = false;
    int dfd = open_folder(dir, &created);
    if (dfd == -2)
        return unpack_refused;
    if (dfd < 0)
        return unpack_failed;
    s.dfd = dfd;
    // Until the end, a signal removes what this run wrote, and the folder
    // when it made it, so that the same command can be run again.
    guard_unpack_folder(dfd, nullptr, created ? dir.c_str() : nullptr);

    walk_options opts;
    opts.verify = verify_none;  // payloads handed over are checked on the way
    opts.payloads_of = UINT64_MAX;
    walk_events ev = unpack_events(&s);
    byte_source src;
    src.fd = fd;
    src.size = size;
    int r = stream ? walk_stream(fd, opts, ev) : walk_container(src, opts, ev);
    int err = errno;
    if (s.out >= 0) {
        // The walk ended inside a payload: that file is no block.
        close(s.out);
        unlinkat(dfd, part_name(s.blocks.size() + 1).c_str(), 0);
    }
    if (r == walk_read_failed)
        say(container, err);

    // From here on, the files change names; the signals wait until they
    // are final or removed.
    hold_signals();
    // Every payload goes to its final name now that the count is known.
    bool failed = r != 0;
    size_t placed = 0;
    for (const auto& b : s.blocks) {
        if (failed)
            break;
        const std::string name = payload_name(b.index, s.blocks.size(), b.devname);
        if (place(dfd, part_name(b.index), name) != 0) {
            say(dir + "/" + name, errno);
            failed = true;
        } else {
            ++placed;
        }
    }

    if (s.image_seen && get_le32(s.image.magic) == k_magic && bytes_after_zero(s.image.signature, k_signature_len))
        s.reasons.push_back("its signature holds bytes after its first zero byte");
    if (s.image_seen && get_le32(s.image.magic) == k_magic && s.blocks.empty() && s.reasons.empty())
        s.reasons.push_back("it holds no block");
    unpack_result result = unpack_rebuildable;
    if (failed) {
        result = unpack_failed;
    } else if (!s.reasons.empty()) {
        for (const auto& why : s.reasons)
            fprintf(stderr, "torquell-dump: %s: cannot be rebuilt exactly: %s\n", container.c_str(), why.c_str());
        fprintf(stderr, "torquell-dump: %s: %zu whole block%s written, no repack script\n", dir.c_str(),
                s.blocks.size(), s.blocks.size() == 1 ? "" : "s");
        result = unpack_not_rebuildable;
    } else if (write_script(s) != 0) {
        result = unpack_failed;
    }
    if (result == unpack_failed) {
        // A failed unpack leaves nothing a retry would have to clear away.
        for (size_t i = 0; i < s.blocks.size(); ++i) {
            const unpacked& b = s.blocks[i];
            const std::string name = i < placed ? payload_name(b.index, s.blocks.size(), b.devname) : part_name(b.index);
            unlinkat(dfd, name.c_str(), 0);
        }
        if (created)
            rmdir(dir.c_str());
    }
    drop_partial(result != unpack_failed);
    release_signals();
    close(dfd);
    return result;
}
