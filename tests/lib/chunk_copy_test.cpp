// The chunked copy loop: how it cuts a range, holes handed on as zeros
// without a read, an input that ends first, and a stop asked for by the
// caller's code.
#include "chunk_copy.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Expected pieces are written in multiples of C, so the tests hold for other chunk sizes, as long
// as the 1000 bytes of leading data fit in a first piece of C - 60.
constexpr uint64_t C = k_chunk_size;

struct piece {
    // Counted from the start of the range, not of the source: a range from 100 still begins with
    // done 0.
    uint64_t done;
    uint64_t n;
    bool zeros;
    bool operator==(const piece& o) const { return done == o.done && n == o.n && zeros == o.zeros; }
};

// Lets gtest print the pieces that differ instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const piece& p)
{
    return os << "{" << p.done << ", " << p.n << (p.zeros ? ", zeros}" : "}");
}

// What a walk over r handed on: the pieces, and their bytes end to end.
struct walked {
    int r = 0;
    std::vector<piece> pieces;
    std::string bytes;
};

// stop_at counts pieces from 1; the default -1 matches no count, so the walk runs to its end.
walked walk(chunk_range* r, int stop_at = -1)
{
    // One buffer serves the whole walk, so the callback must copy a piece's bytes out before it
    // returns.
    std::vector<uint8_t> buf(k_chunk_size);
    walked w;
    w.r = copy_chunks(
        r, [&buf] { return buf.data(); },
        [&w, stop_at](const chunk& c) {
            // Recorded before the stop is decided, so the piece that stops the walk is counted
            // too.
            w.pieces.push_back({c.done, c.n, c.zeros});
            if (c.zeros)
                w.bytes.append(c.n, '\0');
            else
                w.bytes.append(reinterpret_cast<const char*>(c.bytes), c.n);
            // 7 differs from both 0 and the -1 of a failed read, so a test can tell whose result
            // came back.
            return static_cast<int>(w.pieces.size()) == stop_at ? 7 : 0;
        });
    return w;
}

// A file of 5 chunks and 100 bytes: data in the first chunk's first page
// and from the fifth chunk on, a hole between.
struct sparse_input {
    int fd = -1;
    uint64_t size = 5 * C + 100;
    std::string bytes;
    bool holes = false;  // the file system tells where the hole is

    sparse_input()
    {
        fd = memfd_create("input", 0);
        bytes.assign(size, '\0');
        for (uint64_t i = 0; i < 1000; ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        for (uint64_t i = 4 * C; i < size; ++i)
            bytes[i] = static_cast<char>('A' + i % 26);
        // Sets the length without writing data; what the two writes below leave out stays a hole
        // that reads as zeros, as bytes has it.
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), 1000, 0), 1000);
        EXPECT_EQ(pwrite(fd, bytes.data() + 4 * C, C + 100, 4 * C), static_cast<ssize_t>(C + 100));
        // A file system that keeps no track of holes answers with the file's size, 5 * C + 100,
        // which the next line turns down along with an error's -1.
        const off_t hole = lseek(fd, 0, SEEK_HOLE);
        holes = hole > 0 && static_cast<uint64_t>(hole) <= C;
    }
    ~sparse_input() { close(fd); }
};

TEST(copy_chunks, cuts_a_range_where_it_is_asked_and_hands_holes_on_unread)
{
    sparse_input in;
    if (!in.holes)
        GTEST_SKIP() << "memfd does not tell its holes here";
    byte_source src;
    src.fd = in.fd;
    src.size = in.size;
    struct {
        const char* name;
        uint64_t from, len, phase;
        bool holes;
        // The most chunks one piece of zeros may span: the hole of three whole chunks comes as
        // three pieces with 1, as one with 16.
        size_t hole_chunks;
        std::vector<piece> want;
    } cases[] = {
        {"every byte read",
         0,
         in.size,
         0,
         false,
         1,
         {{0, C, false}, {C, C, false}, {2 * C, C, false}, {3 * C, C, false}, {4 * C, C, false}, {5 * C, 100, false}}},
        {"a hole a chunk at a time",
         0,
         in.size,
         0,
         true,
         1,
         {{0, C, false}, {C, C, true}, {2 * C, C, true}, {3 * C, C, true}, {4 * C, C, false}, {5 * C, 100, false}}},
        {"a hole in one piece",
         0,
         in.size,
         0,
         true,
         16,
         {{0, C, false}, {C, 3 * C, true}, {4 * C, C, false}, {5 * C, 100, false}}},
        {"cut where an output's chunks end",
         0,
         in.size,
         60,
         true,
         16,
         {{0, C - 60, false}, {C - 60, 3 * C, true}, {4 * C - 60, C, false}, {5 * C - 60, 160, false}}},
        {"a range inside the file", 100, 2 * C, 0, true, 1, {{0, C, false}, {C, C, true}}},
        {"an empty range", 100, 0, 0, true, 1, {}},
    };
    // A piece counts as zeros only if all of it lies in the hole. With phase 60 the first piece is
    // C - 60 long, and the hole's piece ends at 4 * C - 60; the hole's last 60 bytes are then read
    // together with the data after them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hole_map holes;
        open_hole_map(in.fd, in.size, &holes);
        chunk_range r;
        r.src = &src;
        r.from = c.from;
        r.len = c.len;
        r.holes = c.holes ? &holes : nullptr;
        r.phase = c.phase;
        r.hole_chunks = c.hole_chunks;
        walked w = walk(&r);
        EXPECT_EQ(w.r, 0);
        EXPECT_EQ(w.pieces, c.want);
        EXPECT_TRUE(w.bytes == in.bytes.substr(c.from, c.len));
        EXPECT_FALSE(r.ended);
    }
}

TEST(copy_chunks, an_input_that_ends_before_the_range_is_told_apart)
{
    // An end on a chunk's edge, one inside a chunk and one at once: 3, 2 and 0 whole pieces. The
    // 10 odd bytes of the second are not handed on.
    for (uint64_t size : {3 * C, 2 * C + 10, uint64_t{0}}) {
        SCOPED_TRACE(size);
        int fd = memfd_create("input", 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        byte_source src;
        src.fd = fd;
        src.size = 5 * C;  // what it held when it was looked at
        chunk_range r;
        r.src = &src;
        r.len = 5 * C;
        errno = 0;
        walked w = walk(&r);
        EXPECT_EQ(w.r, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(w.pieces.size(), size / C);  // the whole chunks before the end
        close(fd);
    }
}

TEST(copy_chunks, a_range_past_the_source_and_a_stop_are_not_an_end)
{
    sparse_input in;
    byte_source src;
    src.fd = in.fd;
    src.size = in.size;
    chunk_range r;
    r.src = &src;
    r.from = in.size - 10;
    // Reaches 10 bytes past src.size, so the walk fails before handing on even the 10 bytes that
    // exist, and ended stays false.
    r.len = 20;
    errno = 0;
    walked w = walk(&r);
    EXPECT_EQ(w.r, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(r.ended);
    EXPECT_TRUE(w.pieces.empty());

    chunk_range all;
    all.src = &src;
    all.len = in.size;
    w = walk(&all, 2);
    EXPECT_EQ(w.r, 7);
    EXPECT_EQ(w.pieces.size(), 2u);
    EXPECT_FALSE(all.ended);
}

TEST(copy_chunks, reads_bytes_in_memory)
{
    std::string bytes(2 * C + 5, 'x');
    // The one byte that differs, so that bytes taken from a wrong offset show up in the
    // comparison.
    bytes[C] = 'y';
    byte_source src;
    src.data = reinterpret_cast<const uint8_t*>(bytes.data());
    src.size = bytes.size();
    chunk_range r;
    r.src = &src;
    // Pieces are cut from the start of the range: 2 * C + 2 bytes give C, C and 2, though none
    // starts on a chunk's edge in the source.
    r.from = 3;
    r.len = bytes.size() - 3;
    walked w = walk(&r);
    EXPECT_EQ(w.r, 0);
    EXPECT_EQ(w.pieces, (std::vector<piece>{{0, C, false}, {C, C, false}, {2 * C, 2, false}}));
    EXPECT_TRUE(w.bytes == bytes.substr(3));
}

}  // namespace
