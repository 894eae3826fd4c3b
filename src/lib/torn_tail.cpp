// Finding the torn tail of a container before the packer appends to it,
// through the walk's window and its judgement of a block.
#include "torn_tail.h"

#include "format.h"
#include "io.h"
#include "next_block.h"
#include "walk.h"
#include "walk_window.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// True (in *counts) when the magic at q, with a whole header's room after
// it, begins a block that holds_whole_block counts: one whose size fits, or
// whose digest matches a reading inside the file; or when checking that
// digest would pass *budget, which the check otherwise uses up. Returns 0,
// or -1 with errno. *unjudged tells the last case.
int counts_as_block(window* w, uint64_t q, std::vector<uint8_t>& buf, uint64_t* budget, bool* counts, bool* unjudged)
{
    const uint64_t size = w->src->size;
    *counts = false;
    block_header h;
    block_fit f;
    if (judge_header(w, q, &h, &f) != 0)
        return -1;
    if (f.kind == block_whole || f.kind == block_ambiguous) {
        *counts = true;
        return 0;
    }
    const uint64_t payload_pos = q + sizeof h, room = size - payload_pos;
    const uint32_t le = get_le32(h.size), be = reverse32(le);
    const uint32_t small = std::min(le, be), large = std::max(le, be);
    if (small > room)
        return 0;
    const uint32_t longest = large <= room ? large : small;
    if (longest > *budget) {
        *counts = *unjudged = true;
        return 0;
    }
    *budget -= longest;
    bool ok_small = false, ok_large = false;
    if (check_both(w, h, payload_pos, small, longest, &ok_small, &ok_large, buf) != 0)
        return -1;
    *counts = ok_small || ok_large;
    return 0;
}

// True (in *found) when a whole block starts anywhere from position from on:
// what lies there is then damage with blocks after it, not a torn tail. A
// block counts when one reading of its size ends it at the end of the file
// or where another header starts, whatever its digest, or when a reading
// inside the file gives its stored digest. Reads the bytes once, and judges
// only where a magic could begin a block. Checking digests is bounded by
// twice the bytes searched: a payload full of magics could otherwise cost
// a hash of up to 4 GiB at each one; past that bound, it is not clearly a
// tail either, and *found is set. *at is where the block found starts, or
// UINT64_MAX when the bound was passed.
int holds_whole_block(window* w, uint64_t from, std::vector<uint8_t>& buf, bool* found, uint64_t* at)
{
    const byte_source& src = *w->src;
    *found = false;
    *at = UINT64_MAX;
    uint8_t magic[4];
    put_le32(magic, k_magic);
    uint64_t budget = 2 * (src.size - from) + k_chunk_size;
    std::vector<uint8_t> scan(k_chunk_size);
    for (uint64_t pos = from; pos + sizeof(block_header) <= src.size;) {
        const size_t n = src.size - pos < scan.size() ? static_cast<size_t>(src.size - pos) : scan.size();
        if (read_at(src, pos, scan.data(), n) != 0)
            return -1;
        for (size_t i = 0; i + sizeof magic <= n; ++i) {
            const void* hit = memmem(scan.data() + i, n - i, magic, sizeof magic);
            if (!hit)
                break;
            i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - scan.data());
            const uint64_t q = pos + i;
            if (src.size - q < sizeof(block_header))
                break;
            bool unjudged = false;
            if (counts_as_block(w, q, buf, &budget, found, &unjudged) != 0)
                return -1;
            if (*found) {
                if (!unjudged)
                    *at = q;
                return 0;
            }
        }
        if (n <= sizeof magic)
            break;
        pos += n - (sizeof magic - 1);  // a magic across two reads is still seen
    }
    return 0;
}

// Walks the block headers from the first block on, as find_torn_tail says.
// Where both readings of a size fit, the digest decides, as the listing's
// does. With lazy, a smaller reading of at most one chunk is checked alone,
// and when it fails the larger is followed unchecked (*guessed is then set):
// a block whose payload holds a magic where its other reading would end is
// then not hashed whole by every append. The unchecked reading is the one an
// exact walk follows too, unless it would stop there with neither matching,
// cutting nothing; so a lazy walk that cuts nothing agrees with the exact one.
int walk_to_tail(window* w, uint64_t pos, bool lazy, tail_doubt* doubt, std::vector<uint8_t>& buf, uint64_t* cut,
                 bool* guessed);

// Walks from pos as walk_to_tail does, lazily and then exactly where the
// lazy walk cuts on a guess.
int walk_from(window* w, uint64_t pos, tail_doubt* doubt, std::vector<uint8_t>& buf, uint64_t* cut)
{
    bool guessed = false;
    if (walk_to_tail(w, pos, true, doubt, buf, cut, &guessed) != 0)
        return -1;
    // A cut, or a doubt, is told only where the exact walk tells it.
    if (guessed && (*cut < w->src->size || doubt->unclear)) {
        *doubt = tail_doubt();
        return walk_to_tail(w, pos, false, doubt, buf, cut, &guessed);
    }
    return 0;
}

// At pos, where the walk meets a header judged f (past the end, or bad)
// that it cannot follow: a size past the end with no whole block after it is
// a torn tail, cut at pos; anything else is not clearly the end, and *doubt
// tells what stands there. Returns 0, or -1 with errno.
int judge_damage(window* w, uint64_t pos, const block_header& h, const block_fit& f, tail_doubt* doubt,
                 std::vector<uint8_t>& buf, uint64_t* cut)
{
    damage_at d;
    d.pos = pos;
    d.h = h;
    d.f = f;
    // A header whose size runs past the end has the magic: no padding. In
    // padding, no other header can stand, and none is searched for.
    if (f.kind != block_past_end && tail_is_padding(*w->src, pos, &d.padding, &d.value) != 0)
        return -1;
    bool found = false;
    uint64_t at = UINT64_MAX;
    if (!d.padding && holds_whole_block(w, pos + 1, buf, &found, &at) != 0)
        return -1;
    if (f.kind == block_past_end && !found) {
        *cut = pos;
        return 0;
    }
    doubt->unclear = true;
    doubt->position = pos;
    doubt->torn = f.kind == block_past_end;
    doubt->blocks_after = found;
    doubt->found = at;
    doubt->what = damage_words(d, w->src->size);
    return 0;
}

// From pos on.
int walk_to_tail(window* w, uint64_t pos, bool lazy, tail_doubt* doubt, std::vector<uint8_t>& buf, uint64_t* cut,
                 bool* guessed)
{
    const uint64_t size = w->src->size;
    *cut = size;
    while (pos < size) {
        block_header h;
        block_fit f;
        bool digest_ok;
        if (judge_at(w, pos, &h, &f, &digest_ok, buf) != 0)
            return -1;
        const uint64_t payload_pos = pos + sizeof h;
        if (f.kind == block_ambiguous) {
            bool ok_small = false, ok_large = false;
            const uint32_t small = std::min(f.le, f.be), large = std::max(f.le, f.be);
            const bool unchecked_large = lazy && small <= k_chunk_size;
            uint64_t no_budget = 0;  // the larger is not read
            if (check_both(w, h, payload_pos, small, large, &ok_small, &ok_large, buf,
                           unchecked_large ? &no_budget : nullptr) != 0)
                return -1;
            if (unchecked_large && !ok_small) {
                ok_large = true;
                *guessed = true;
            }
            // Where the digest cannot decide (neither reading matches),
            // nothing after this is clear.
            if (ok_small == ok_large)
                return 0;
            pos = payload_pos + (ok_small ? small : large);
            continue;
        }
        switch (f.kind) {
        case block_whole: pos = payload_pos + (f.order == order_big ? f.be : f.le); break;
        case block_unfinished:
            // Only a run of ours writes such a slot, at the end of the file
            // and under the lock: whatever follows it is that run's payload,
            // even when the payload is itself a container.
        case block_short_header: *cut = pos; return 0;
        case block_past_end:
        case block_bad:
            // Torn, says the listing, when nothing whole follows. But whole
            // blocks after it, or bytes that are no block, are damage that
            // an append behind would hide from every reader.
            return judge_damage(w, pos, h, f, doubt, buf, cut);
        case block_ambiguous: return 0;
        }
    }
    return 0;
}

}  // namespace

int find_torn_tail(int fd, uint64_t size, uint64_t* cut, tail_doubt* doubt)
{
    byte_source src;
    src.fd = fd;
    src.size = size;
    window w;
    open_window(&w, src);
    std::vector<uint8_t> buf(k_chunk_size);
    tail_doubt none;
    tail_doubt* d = doubt ? doubt : &none;
    *d = tail_doubt();
    if (walk_from(&w, sizeof(image_header), d, buf, cut) != 0)
        return -1;
    if (d->unclear)
        *cut = size;
    return 0;
}
