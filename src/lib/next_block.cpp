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
    // Blocks of 64 positions are tested 16 at a time, in vectors of each of
    // the magic's four bytes, without a branch; only a block that holds it
    // is searched position by position: a stream's walk tests every payload
    // byte it passes. 1.0 instruction a byte, on noise as on text, where the
    // same test one position at a time took 1.8; the magic's first and
    // fourth bytes alone took 0.57 on noise, but 5.4 on text, where 0x20,
    // the space, is common.
    static_assert(k_magic == 0x20040220, "the bytes tested below");
    typedef uint8_t bytes16 __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 64 + 3 <= n; i += 64) {
        bytes16 any = {};
        for (size_t j = i; j < i + 64; j += 16) {
            bytes16 b0, b1, b2, b3;
            memcpy(&b0, p + j, sizeof b0);
            memcpy(&b1, p + j + 1, sizeof b1);
            memcpy(&b2, p + j + 2, sizeof b2);
            memcpy(&b3, p + j + 3, sizeof b3);
            any |= (bytes16)((b0 == 0x20) & (b1 == 0x02) & (b2 == 0x04) & (b3 == 0x20));
        }
        uint64_t words[2];
        memcpy(words, &any, sizeof words);
        if ((words[0] | words[1]) == 0)
            continue;
        for (size_t k = i; k < i + 64; ++k)
            if (get_le32(p + k) == k_magic)
                return k;
    }
    for (; i + 4 <= n; ++i)
        if (get_le32(p + i) == k_magic)
            return i;
    return n;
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
