// The problems a walk tells, worded in one place; see walk_report.h.
#include "walk_report.h"

#include "walk.h"

#include <algorithm>
#include <cstring>

namespace {

// Hands a problem to ev.on_problem, when there is one.
int report_problem(const walk_events& ev, problem_kind kind, uint64_t block, uint64_t pos, const std::string& message)
{
    // Without a callback the problem is dropped and 0 is returned, as if the caller had accepted
    // it, so the walk goes on just the same.
    if (!ev.on_problem)
        return 0;
    walk_problem p;
    p.kind = kind;
    p.block = block;
    p.position = pos;
    p.message = message;
    // Whatever nonzero value the callback returns becomes walk_stopped, so a caller's own code
    // cannot be mistaken for walk_read_failed.
    return ev.on_problem(p) != 0 ? walk_stopped : 0;
}

}  // namespace

int report_too_short(const walk_events& ev, uint64_t size)
{
    // Block number 0 stands for no block, as walk_container numbers blocks from 1.
    return report_problem(ev, problem_header, 0, 0,
                          "not a container: " + std::to_string(size) + " bytes are too few for an image header");
}

int report_image_magic(const walk_events& ev, uint32_t magic)
{
    return report_problem(ev, problem_header, 0, 32,
                          "not a container: image header magic is " + hex32(magic) + ", not " + hex32(k_magic));
}

int report_short_header(const walk_events& ev, uint64_t index, uint64_t pos, uint64_t left)
{
    // The 60 is written out here, while judge_block compares with the size of block_header; the
    // two must agree.
    return report_problem(ev, problem_torn, index, pos,
                          problem_at(index, pos) + " is torn: its header has " + std::to_string(left) + " of 60 bytes");
}

int report_unfinished(const walk_events& ev, uint64_t index, uint64_t pos)
{
    return report_problem(ev, problem_torn, index, pos,
                          problem_at(index, pos) + " is unfinished: its header was never written");
}

// promised has to be a reading larger than room for the message to make sense; report_end picks it
// so.
int report_past_end(const walk_events& ev, uint64_t index, uint64_t pos, uint64_t promised, uint64_t room)
{
    return report_problem(ev, problem_torn, index, pos,
                          problem_at(index, pos) + " is torn: its header promises " + std::to_string(promised) +
                              " bytes, " + std::to_string(room) + " remain");
}

int report_trailing(const walk_events& ev, uint64_t pos, uint64_t count)
{
    return report_problem(
        ev, problem_trailing, 0, pos,
        std::to_string(count) + " bytes at position " + std::to_string(pos) + " after the last block are not a block");
}

int report_padding(const walk_events& ev, uint64_t pos, uint64_t count, uint8_t value)
{
    // Any nonzero value is worded as 0xff, so value must be 0x00 or 0xff.
    return report_problem(ev, problem_padding, 0, pos,
                          std::to_string(count) + (count == 1 ? " byte of " : " bytes of ") +
                              (value ? "0xff" : "0x00") + " at position " + std::to_string(pos) +
                              " pad the container to its end");
}

// next must lie past pos, or the unsigned difference wraps. The problem carries no block number,
// because the block at next takes the one the damage would have had.
int report_damage(const walk_events& ev, uint64_t pos, uint64_t next, const std::string& what)
{
    return report_problem(ev, problem_damage, 0, pos,
                          std::to_string(next - pos) + " bytes at position " + std::to_string(pos) +
                              " are not a block (" + what + "); a whole block follows at position " +
                              std::to_string(next));
}

// go_past tells this after the problem that ended the walk, at the same position, so one spot can
// give two problems.
int report_search_spent(const walk_events& ev, uint64_t pos)
{
    return report_problem(ev, problem_damage, 0, pos,
                          "stopped looking for whole blocks after position " + std::to_string(pos) +
                              ": the search read as many bytes as the file holds");
}

int report_search_lost(const walk_events& ev, uint64_t pos, int err)
{
    return report_problem(ev, problem_damage, 0, pos,
                          "could not look for whole blocks after position " + std::to_string(pos) +
                              ": the stream's bytes could not be kept: " + strerror(err));
}

// A bad magic does not end the walk: judge_block goes by where the size ends, so such a block can
// still be whole and is told as a block afterwards.
int report_magic(const walk_events& ev, const block_info& b)
{
    if (b.magic_ok)
        return 0;
    return report_problem(ev, problem_magic, b.index, b.position,
                          problem_at(b.index, b.position) + " has a bad magic " + hex32(get_le32(b.header.magic)));
}

int report_block(const walk_events& ev, const block_info& b)
{
    // A digest that was not checked is no mismatch. When the callback refuses the mismatch,
    // on_block is not called for this block.
    if (b.digest_checked && !b.digest_ok &&
        report_problem(ev, problem_digest, b.index, b.position, digest_mismatch(b.index, b.position)) != 0)
        return walk_stopped;
    return ev.on_block && ev.on_block(b) != 0 ? walk_stopped : 0;
}

std::string problem_at(uint64_t index, uint64_t position)
{
    return "block " + std::to_string(index) + " at position " + std::to_string(position);
}

std::string digest_mismatch(uint64_t index, uint64_t position)
{
    return problem_at(index, position) + ": digest does not match";
}

std::string hex32(uint32_t v)
{
    // Two characters of prefix and eight digits fill the array with no terminating NUL, so the
    // string is built with an explicit length.
    char buf[10] = {'0', 'x'};
    // The highest four bits come first: for 0x1234abcd, i = 0 shifts by 28 and gives 1, and i = 7
    // shifts by 0 and gives d.
    for (int i = 0; i < 8; ++i)
        buf[2 + i] = k_hex_digits[(v >> (28 - 4 * i)) & 0xf];
    return std::string(buf, sizeof buf);
}

std::string damage_words(const damage_at& d, uint64_t size)
{
    const uint64_t left = size - d.pos;
    if (d.padding)
        return std::to_string(left) + " bytes of " + (d.value ? "0xff" : "0x00");
    if (d.f.kind == block_past_end) {
        // This cannot wrap: judge_block gives block_past_end only when the whole header lies
        // inside the file.
        const uint64_t room = left - sizeof(block_header);
        const uint32_t small = std::min(d.f.le, d.f.be), large = std::max(d.f.le, d.f.be);
        // Names the smaller reading that does not fit. With size bytes 10 00 00 00 and a room of
        // 100, the readings are 16 and 268435456; 16 fits, so 268435456 is told.
        return "a block header whose size, " + std::to_string(small > room ? small : large) +
               " bytes, runs past the end of the file";
    }
    // Has to come before the magic is looked at, since judge_at fills a header cut short with
    // zeros.
    if (left < sizeof(block_header))
        return std::to_string(left) + (left == 1 ? " stray byte" : " stray bytes");
    const uint32_t magic = get_le32(d.h.magic);
    // With a good magic and block_past_end ruled out, both readings stay inside the file, but
    // neither ends at its end or at another header.
    if (magic == k_magic)
        return "a block header whose size ends at no block";
    return "magic " + hex32(magic) + ", not " + hex32(k_magic);
}
