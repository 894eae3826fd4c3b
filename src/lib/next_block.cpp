// The search for the next whole block past damage, and padding; see
// next_block.h.
#include "next_block.h"

#include "format.h"
#include "io.h"

#include <algorithm>
#include <cstring>

namespace {

// Takes n bytes from the budget; false (and spent) when it has fewer.
bool charge(search_budget* budget, uint64_t n)
{
    if (n > budget->left) {
        budget->spent = true;
        return false;
    }
    budget->left -= n;
    return true;
}

// Whether the header at q, with a whole header's room after it, has a digest
// that verifies under one of its readings: fills *out when it does. Returns
// 0, or -1 with errno.
int check_candidate(window* w, uint64_t q, search_budget* budget, std::vector<uint8_t>& buf, next_block* out)
{
    block_header h;
    if (read_at(*w->src, q, reinterpret_cast<uint8_t*>(&h), sizeof h) != 0)
        return -1;
    const uint64_t room = w->src->size - q - sizeof h;
    const uint32_t le = get_le32(h.size), be = reverse32(le);
    const uint32_t small = std::min(le, be), large = std::max(le, be);
    if (small > room)
        return 0;
    const uint32_t longest = large <= room ? large : small;
    if (!charge(budget, longest))
        return 0;
    bool ok_small = false, ok_large = false;
    if (check_both(w, h, q + sizeof h, small, longest, &ok_small, &ok_large, buf) != 0)
        return -1;
    if (!ok_small && !ok_large)
        return 0;
    const uint32_t size = ok_small ? small : longest;
    out->found = true;
    out->position = q;
    out->order = le == be ? order_unknown : size == le ? order_little : order_big;
    return 0;
}

}  // namespace

int find_next_block(window* w, uint64_t from, search_budget* budget, std::vector<uint8_t>& buf, next_block* out)
{
    const byte_source& src = *w->src;
    *out = next_block();
    const size_t magic_len = 4;
    std::vector<uint8_t> scan(k_chunk_size);
    for (uint64_t pos = from; pos + sizeof(block_header) <= src.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(src.size - pos, scan.size()));
        if (!charge(budget, n))
            return 0;
        if (read_at(src, pos, scan.data(), n) != 0)
            return -1;
        for (size_t i = 0; i + magic_len <= n; ++i) {
            i += find_magic(scan.data() + i, n - i);
            if (i + magic_len > n)
                break;
            const uint64_t q = pos + i;
            if (src.size - q < sizeof(block_header))
                return 0;
            if (check_candidate(w, q, budget, buf, out) != 0)
                return -1;
            if (out->found || budget->spent)
                return 0;
        }
        if (n <= magic_len)
            break;
        pos += n - (magic_len - 1);  // a magic across two reads is still seen
    }
    return 0;
}

size_t find_magic(const uint8_t* p, size_t n)
{
    // Blocks of 64 positions are tested without a branch, which the compiler
    // turns into vector code: twice memmem's speed, as a stream's walk tests
    // every payload byte it passes.
    static_assert(k_magic == 0x20040220, "the bytes tested below");
    size_t i = 0;
    for (; i + 64 + 3 <= n; i += 64) {
        unsigned any = 0;
        for (size_t k = i; k < i + 64; ++k)
            any |= (p[k] == 0x20) & (p[k + 1] == 0x02) & (p[k + 2] == 0x04) & (p[k + 3] == 0x20);
        if (any)
            break;
    }
    uint8_t magic[4];
    put_le32(magic, k_magic);
    const void* hit = n - i >= sizeof magic ? memmem(p + i, n - i, magic, sizeof magic) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : n;
}

bool all_bytes(const uint8_t* p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value)
            return false;
    return true;
}

int tail_is_padding(const byte_source& src, uint64_t pos, bool* padding, uint8_t* value)
{
    *padding = false;
    if (pos >= src.size)
        return 0;
    std::vector<uint8_t> buf(std::min<uint64_t>(k_chunk_size, src.size - pos));
    for (uint64_t at = pos; at < src.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(src.size - at, buf.size()));
        if (read_at(src, at, buf.data(), n) != 0)
            return -1;
        if (at == pos) {
            *value = buf[0];
            if (*value != 0x00 && *value != 0xff)
                return 0;
        }
        if (!all_bytes(buf.data(), n, *value))
            return 0;
        at += n;
    }
    *padding = true;
    return 0;
}
