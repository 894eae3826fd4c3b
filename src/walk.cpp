#include "walk.h"

#include <md5.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string at(const block_info& b)
{
    return "block " + std::to_string(b.index) + " at position " + std::to_string(b.position);
}

std::string hex32(uint32_t v)
{
    char buf[11];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

bool magic_at(const byte_source& src, uint64_t pos, int* failed)
{
    uint8_t m[4];
    if (pos + 4 > src.size)
        return false;
    if (read_at(src, pos, m, 4) != 0) {
        *failed = 1;
        return false;
    }
    return get_le32(m) == k_magic;
}

// True when a block header, finished or not, starts at pos; fewer than four
// bytes before the end count when they are the start of one.
bool header_at(const byte_source& src, uint64_t pos, int* failed)
{
    uint8_t m[4];
    if (pos >= src.size)
        return false;
    size_t n = src.size - pos < 4 ? static_cast<size_t>(src.size - pos) : 4;
    if (read_at(src, pos, m, n) != 0) {
        *failed = 1;
        return false;
    }
    return starts_block(m, n);
}

// A reading of size fits when its block ends exactly at the end of the file
// or right before the next block's magic.
bool ends_well(const byte_source& src, uint64_t end, int* failed)
{
    return end == src.size || magic_at(src, end, failed);
}

// Feeds len bytes from pos to ctx.
int hash_range(const byte_source& src, MD5_CTX* ctx, uint64_t pos, uint64_t len, std::vector<uint8_t>& buf)
{
    while (len > 0) {
        size_t n = len < buf.size() ? static_cast<size_t>(len) : buf.size();
        if (read_at(src, pos, buf.data(), n) != 0)
            return -1;
        MD5Update(ctx, buf.data(), n);
        pos += n;
        len -= n;
    }
    return 0;
}

// Digests the payloads that two readings of size give in one pass over the
// longer; ok_small and ok_large tell which one matches the stored digest.
int check_digests(const byte_source& src, const block_header& h, uint64_t payload_pos, uint64_t small,
                  uint64_t large, bool* ok_small, bool* ok_large, std::vector<uint8_t>& buf)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, h.offset, sizeof h.offset);
    MD5Update(&ctx, h.devname, sizeof h.devname);
    if (hash_range(src, &ctx, payload_pos, small, buf) != 0)
        return -1;
    uint8_t d[k_digest_len];
    MD5_CTX fork = ctx;
    MD5Final(d, &fork);
    *ok_small = memcmp(d, h.digest, sizeof d) == 0;
    if (ok_large) {
        if (hash_range(src, &ctx, payload_pos + small, large - small, buf) != 0)
            return -1;
        MD5Final(d, &ctx);
        *ok_large = memcmp(d, h.digest, sizeof d) == 0;
    }
    return 0;
}

}  // namespace

bool starts_block(const uint8_t* p, size_t n)
{
    uint8_t magic[4], pending[4];
    put_le32(magic, k_magic);
    put_le32(pending, k_pending_magic);
    if (n > 4)
        n = 4;
    return memcmp(p, magic, n) == 0 || memcmp(p, pending, n) == 0;
}

block_fit judge_block(const block_header& h, uint64_t pos, uint64_t size, bool header_after_le,
                      bool header_after_be)
{
    block_fit f;
    if (pos > size || size - pos < sizeof h) {
        f.kind = block_short_header;
        return f;
    }
    const uint32_t magic = get_le32(h.magic);
    f.magic_ok = magic == k_magic;
    if (magic == k_pending_magic) {
        f.kind = block_unfinished;
        return f;
    }
    const uint64_t payload_pos = pos + sizeof h, room = size - payload_pos;
    f.le = get_le32(h.size);
    f.be = reverse32(f.le);
    // A reading fits when its block ends exactly at the end of the file or
    // right where another block's header starts.
    const bool le_fit = f.le <= room && (payload_pos + f.le == size || header_after_le);
    const bool be_fit = f.le != f.be && f.be <= room && (payload_pos + f.be == size || header_after_be);
    if (le_fit && be_fit) {
        f.kind = block_ambiguous;
    } else if (le_fit || be_fit) {
        f.kind = block_whole;
        f.order = f.le == f.be ? order_unknown : le_fit ? order_little : order_big;
    } else if (f.magic_ok && f.le > room && f.be > room) {
        f.kind = block_past_end;
    } else if (f.magic_ok && (f.le > room || f.be > room)) {
        f.kind = block_unsure;
        f.order = f.le <= room ? order_little : order_big;
    } else {
        f.kind = block_bad;
    }
    return f;
}

int find_torn_tail(int fd, uint64_t size, uint64_t* cut)
{
    byte_source src;
    src.fd = fd;
    src.size = size;
    *cut = size;
    uint64_t pos = sizeof(image_header);
    int failed = 0;
    while (pos < size) {
        block_header h;
        if (size - pos >= sizeof h && read_at(src, pos, reinterpret_cast<uint8_t*>(&h), sizeof h) != 0)
            return -1;
        const uint64_t payload_pos = pos + sizeof h;
        const uint32_t le = size - pos >= sizeof h ? get_le32(h.size) : 0, be = reverse32(le);
        const bool after_le = header_at(src, payload_pos + le, &failed);
        const bool after_be = header_at(src, payload_pos + be, &failed);
        if (failed)
            return -1;
        block_fit f = judge_block(h, pos, size, after_le, after_be);
        if (f.kind == block_unsure) {
            std::vector<uint8_t> buf(k_chunk_size);
            bool ok = false;
            if (check_digests(src, h, payload_pos, f.order == order_big ? f.be : f.le, 0, &ok, nullptr, buf) != 0)
                return -1;
            f.kind = ok ? block_whole : block_past_end;
        }
        switch (f.kind) {
        case block_whole:
            pos = payload_pos + (f.order == order_big ? f.be : f.le);
            break;
        case block_short_header:
        case block_unfinished:
        case block_past_end:
            *cut = pos;
            return 0;
        case block_unsure:
        case block_ambiguous:
        case block_bad:
            return 0;
        }
    }
    return 0;
}

int read_at(const byte_source& src, uint64_t pos, uint8_t* buf, size_t n)
{
    if (pos > src.size || n > src.size - pos) {
        errno = EIO;
        return -1;
    }
    if (src.fd < 0) {
        if (n > 0)
            memcpy(buf, src.data + pos, n);
        return 0;
    }
    while (n > 0) {
        ssize_t r = pread(src.fd, buf, n, static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;  // the file shrank while it was read
            return -1;
        }
        buf += r;
        pos += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int walk_container(const byte_source& src, container_report& report, bool verify, uint64_t stop_after)
{
    report = container_report();
    image_header ih;
    if (src.size < sizeof ih) {
        report.problems.push_back("not a container: " + std::to_string(src.size) +
                                  " bytes are too few for an image header");
        return 0;
    }
    if (read_at(src, 0, reinterpret_cast<uint8_t*>(&ih), sizeof ih) != 0)
        return -1;
    report.header_read = true;
    report.signature.assign(reinterpret_cast<const char*>(ih.signature), field_text_len(ih.signature, k_signature_len));
    report.magic = get_le32(ih.magic);
    if (report.magic != k_magic) {
        report.problems.push_back("not a container: image header magic is " + hex32(report.magic) +
                                  ", not " + hex32(k_magic));
        return 0;
    }

    std::vector<uint8_t> buf(k_chunk_size);
    uint64_t pos = sizeof ih;
    int failed = 0;
    for (uint64_t index = 1; pos < src.size && index <= stop_after; ++index) {
        block_info b;
        b.index = index;
        b.position = pos;
        uint64_t left = src.size - pos;
        block_header h;
        if (left < sizeof h) {
            uint8_t head[4];
            size_t n = left < 4 ? static_cast<size_t>(left) : 4;
            if (read_at(src, pos, head, n) != 0)
                return -1;
            uint8_t magic[4];
            put_le32(magic, k_magic);
            if (memcmp(head, magic, n) == 0)
                report.problems.push_back(at(b) + " is torn: its header has " + std::to_string(left) +
                                          " of 60 bytes");
            else
                report.problems.push_back(std::to_string(left) + " bytes at position " + std::to_string(pos) +
                                          " after the last block are not a block");
            break;
        }
        if (read_at(src, pos, reinterpret_cast<uint8_t*>(&h), sizeof h) != 0)
            return -1;
        const uint64_t payload_pos = pos + sizeof h;
        const uint64_t room = src.size - payload_pos;
        const uint32_t le = get_le32(h.size), be = reverse32(le);

        // Which reading of size makes this a block that ends where it should?
        bool le_in = le <= room, be_in = be <= room;
        bool le_fit = le_in && ends_well(src, payload_pos + le, &failed);
        bool be_fit = le != be && be_in && ends_well(src, payload_pos + be, &failed);
        if (failed)
            return -1;
        bool digest_known = false;
        if (le == be) {
            b.order = order_unknown;
        } else if (le_fit && be_fit) {
            bool small_ok = false, large_ok = false;
            uint32_t small = le < be ? le : be, large = le < be ? be : le;
            if (check_digests(src, h, payload_pos, small, large, &small_ok, &large_ok, buf) != 0)
                return -1;
            bool le_ok = le == small ? small_ok : large_ok, be_ok = be == small ? small_ok : large_ok;
            b.order = le_ok || !be_ok ? order_little : order_big;
            b.digest_ok = b.order == order_little ? le_ok : be_ok;
            digest_known = true;
        } else if (le_fit || be_fit) {
            b.order = le_fit ? order_little : order_big;
        } else {
            b.order = le_in ? order_little : be_in ? order_big : order_unknown;
        }

        const bool magic_ok = get_le32(h.magic) == k_magic;
        if (!magic_ok && !le_fit && !be_fit) {
            report.problems.push_back(std::to_string(left) + " bytes at position " + std::to_string(pos) +
                                      " after the last block are not a block");
            break;
        }
        if (!magic_ok)
            report.problems.push_back(at(b) + " has a bad magic " + hex32(get_le32(h.magic)));
        if (!le_in && !be_in) {
            uint32_t promised = le < be ? le : be;
            report.problems.push_back(at(b) + " is torn: its header promises " + std::to_string(promised) +
                                      " bytes, " + std::to_string(room) + " remain");
            break;
        }

        b.size = b.order == order_big ? be : le;
        b.offset_word = get_le32(h.offset);
        b.offset = static_cast<int32_t>(b.order == order_big ? reverse32(b.offset_word) : b.offset_word);
        b.devname.assign(reinterpret_cast<const char*>(h.devname), field_text_len(h.devname, k_devname_len));
        memcpy(b.digest, h.digest, sizeof b.digest);
        if (verify && !digest_known &&
            check_digests(src, h, payload_pos, b.size, 0, &b.digest_ok, nullptr, buf) != 0)
            return -1;
        if (verify && !b.digest_ok)
            report.problems.push_back(at(b) + ": digest does not match");
        report.blocks.push_back(b);
        pos = payload_pos + b.size;
    }
    return 0;
}
