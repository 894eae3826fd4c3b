// find_torn_tail, which the packer runs before it appends, on the same torn
// and damaged tails the listing is tested with.
#include "walk.h"
#include "md5_lanes.h"
#include "next_block.h"
#include "torn_tail.h"

#include <gtest/gtest.h>
#include <md5.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string le32s(uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

std::string block(const std::string& payload, const std::string& devname, bool big)
{
    std::string size = le32s(static_cast<uint32_t>(payload.size()));
    std::string offset = le32s(7);
    if (big) {
        size = std::string(size.rbegin(), size.rend());
        offset = std::string(offset.rbegin(), offset.rend());
    }
    std::string name = devname;
    name.resize(k_devname_len, '\0');
    const std::string covered = offset + name + payload;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(covered.data()), covered.size());
    uint8_t d[k_digest_len];
    MD5Final(d, &ctx);
    return le32s(k_magic) + size + offset + name + std::string(reinterpret_cast<char*>(d), sizeof d) + payload;
}

uint64_t cut_of(const std::string& bytes)
{
    int fd = memfd_create("container", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    uint64_t cut = 0;
    EXPECT_EQ(find_torn_tail(fd, bytes.size(), &cut), 0);
    close(fd);
    return cut;
}

TEST(find_torn_tail, cuts_torn_tails_and_never_a_whole_block)
{
    std::string head(32, '\0');
    head[0] = 's';
    head += le32s(k_magic);
    const std::string good =
        head + block(std::string(1000, 'a'), "one", false) + block(std::string(2000, 'b'), "two", true);
    const std::string third = block(std::string(1000, 'c'), "three", false);
    std::string bad_digest = good;
    bad_digest[bad_digest.size() - 1] ^= 1;
    const std::string first = head + block(std::string(256, 'p'), "p", false);
    std::string ambiguous = first + block(std::string(65220, 'q'), "q", false);
    ambiguous += block("r", "r", false) + le32s(k_pending_magic) + std::string(156, '\0');
    std::string damaged_size = good;
    damaged_size.replace(36 + 4, 4, "\xff\xff\xff\x7f");
    std::string zeroed_magic = good;
    zeroed_magic[36 + 60 + 1000] = 0;
    const struct {
        const char* name;
        std::string bytes;
        uint64_t cut;
    } cases[] = {
        {"whole", good, good.size()},
        {"one_byte", good + "\x20", good.size()},
        {"fifty_nine_bytes", good + third.substr(0, 59), good.size()},
        {"header_without_payload", good + third.substr(0, 60), good.size()},
        {"half_a_payload", good + third.substr(0, 560), good.size()},
        {"big_endian_block_cut", good.substr(0, good.size() - 1), 36 + 60 + 1000},
        {"pending_slot", good + le32s(k_pending_magic) + third.substr(4, 300), good.size()},
        // Damage after a block whose digest matches is not a torn tail.
        {"long_garbage", good + std::string(100, 'g'), good.size() + 100},
        {"bad_magic_in_the_middle", zeroed_magic, zeroed_magic.size()},
        // Fewer than 60 bytes that do not start like a header are not torn.
        {"short_text", good + "TRAILER\n", good.size() + 8},
        // Its digest fails, and what follows ends neither reading of its size
        // well: torn, as a listing says, however many bytes follow.
        {"bad_digest_then_garbage", bad_digest + std::string(80, 'g'), 36 + 60 + 1000},
        // 256 bytes read big-endian are 65536, and a header sits there too:
        // the digest decides, and the unfinished tail behind is still found.
        {"ambiguous_block_before_a_torn_tail", ambiguous, ambiguous.size() - 160},
        // A size that runs past the end with a whole block further on: damage
        // in the middle, not a tail.
        {"size_damaged_before_a_whole_block", damaged_size + third, damaged_size.size() + third.size()},
        // A slot never finished is the end of what was written, even when its
        // payload holds whole blocks of another container.
        {"unfinished_slot_before_a_whole_block", good + le32s(k_pending_magic) + third.substr(4) + third, good.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_of(c.bytes), c.cut);
    }
}

// Every length digest_lanes takes, across each boundary where the padding
// needs one more 64-byte block, with each number of lanes in use and lanes
// of other lengths beside it, against MD5 through its usual calls: the
// processor's own choice, and the one for processors without AVX2.
TEST(digest_lanes, matches_md5_at_every_length_in_every_lane)
{
    for (auto digests : {digest_lanes, digest_lanes_portable})
        for (size_t n = 0; n <= k_lane_message_max; ++n) {
            const int count = 1 + static_cast<int>(n % k_md5_lanes);
            SCOPED_TRACE(std::string(digests == digest_lanes ? "digest_lanes" : "portable") + ", length " +
                         std::to_string(n) + ", " + std::to_string(count) + " lanes");
            uint8_t buffers[k_md5_lanes][k_lane_buffer];
            uint8_t* messages[k_md5_lanes];
            size_t lengths[k_md5_lanes];
            std::string want[k_md5_lanes];
            for (int l = 0; l < count; ++l) {
                lengths[l] = (n + 37 * static_cast<size_t>(l)) % (k_lane_message_max + 1);
                for (size_t i = 0; i < lengths[l]; ++i)
                    buffers[l][i] = static_cast<uint8_t>(i * 131 + 7 * l + n);
                MD5_CTX ctx;
                MD5Init(&ctx);
                MD5Update(&ctx, buffers[l], lengths[l]);
                uint8_t d[k_digest_len];
                MD5Final(d, &ctx);
                want[l].assign(reinterpret_cast<char*>(d), sizeof d);
                messages[l] = buffers[l];
            }
            uint8_t got[k_md5_lanes][k_digest_len];
            digests(messages, lengths, count, got);
            for (int l = 0; l < count; ++l)
                EXPECT_EQ(std::string(reinterpret_cast<char*>(got[l]), k_digest_len), want[l]) << "lane " << l;
        }
}

// find_magic against a search one position at a time: a magic at every
// position of buffers that reach past two blocks of 64 positions, or none, on
// bytes that give false starts (the magic's first and fourth bytes, 0x20,
// everywhere; its first three bytes at the end; noise), from offsets that
// move the blocks' edges.
TEST(find_magic, finds_the_first_magic_past_look_alikes)
{
    const std::string magic = le32s(k_magic);
    const std::vector<std::string> grounds = {std::string(1, '\x20'), std::string("\x20\x02\x04\x00", 4), "\x20xy\x20",
                                              "\x02\x04", std::string("\x20\x02\x04\x20\x02", 5)};
    const auto slow = [&](const std::string& b) {
        const size_t at = b.find(magic);
        return at == std::string::npos ? b.size() : at;
    };
    for (size_t g = 0; g < grounds.size(); ++g) {
        for (size_t n = 0; n <= 140; ++n) {
            std::string ground;
            while (ground.size() < n)
                ground += grounds[g];
            ground.resize(n);
            // A ground that holds the magic itself is tested as it is.
            for (size_t at = 0; at <= n; ++at) {
                std::string b = ground;
                if (at + magic.size() <= n)
                    b.replace(at, magic.size(), magic);
                else if (at < n)
                    b.replace(at, n - at, magic.substr(0, n - at));
                SCOPED_TRACE("ground " + std::to_string(g) + ", " + std::to_string(n) + " bytes, magic at " +
                             std::to_string(at));
                EXPECT_EQ(find_magic(reinterpret_cast<const uint8_t*>(b.data()), b.size()), slow(b));
            }
        }
    }
}

// Blocks of one payload byte read 16 MiB big-endian. With a block of 20
// bytes in between, that reading of each of the first thousand blocks lands
// on another block's header, so both readings fit, and the digest decides.
// Where the smaller reading matches, the 16 MiB of the other must not be
// hashed for each block, in the listing, the headers-only walk or the
// packer's; where no digest matches (a damaged container), the hashing of
// larger readings stays within a bound.
TEST(walk_container, tiny_blocks_whose_other_reading_fits_far_away_are_decided_quickly)
{
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "no digest matches" : "digests match");
        std::string bytes(32, '\0');
        bytes += le32s(k_magic);
        const size_t stride = 61, count = (size_t{16} << 20) / stride + 2000;
        bytes.reserve(36 + (count + 1) * stride + 19);
        for (size_t i = 0; i < count; ++i) {
            std::string b = block(std::string(1, static_cast<char>(i)), "d", false);
            if (damaged)
                b[44] ^= 1;  // the digest's first byte
            bytes += b;
            if (i == 1000)
                bytes += block(std::string(20, 'm'), "m", false);  // shifts the next headers by 19 bytes
        }
        byte_source src;
        src.data = reinterpret_cast<const uint8_t*>(bytes.data());
        src.size = bytes.size();
        // The premise: block 1's big-endian reading ends where a header starts.
        const uint64_t far = 36 + 60 + (uint64_t{1} << 24);
        ASSERT_LT(far + 4, bytes.size());
        ASSERT_EQ(get_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + far), k_magic);

        const auto start = std::chrono::steady_clock::now();
        for (verify_mode mode : {verify_all, verify_none}) {
            SCOPED_TRACE(mode == verify_all ? "listing" : "headers only");
            uint64_t blocks = 0, little = 0, problems = 0;
            walk_events ev;
            ev.on_block = [&](const block_info& b) {
                ++blocks;
                little += b.order == order_little;
                return 0;
            };
            ev.on_problem = [&](const walk_problem&) { return ++problems, 0; };
            walk_options opts;
            opts.verify = mode;
            EXPECT_EQ(walk_container(src, opts, ev), 0);
            EXPECT_EQ(blocks, count + 1);
            EXPECT_EQ(little, count + 1);
            EXPECT_EQ(problems, damaged && mode == verify_all ? count : 0u);
        }
        // Nothing clear follows a block whose readings both fail: nothing is cut.
        EXPECT_EQ(cut_of(bytes), bytes.size());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#if defined(__SANITIZE_THREAD__)
        EXPECT_LT(seconds, 60.0);  // ThreadSanitizer's checks slow every access several times over
#else
        EXPECT_LT(seconds, 10.0);
#endif
    }
}

// Tiny blocks are checked several at a time; what the walk tells of them
// must still come block by block, in file order, each block's problems
// before the block, also around larger blocks, a torn tail and a stop.
TEST(walk_container, tells_tiny_blocks_in_order_with_their_problems)
{
    std::string bytes(32, '\0');
    bytes[0] = 's';
    bytes += le32s(k_magic);
    std::vector<std::string> want;
    for (int i = 1; i <= 12; ++i) {
        const std::string payload = i == 11 ? std::string(300, 'L') : std::string(static_cast<size_t>(i), 'p');
        std::string b = block(payload, "dev" + std::to_string(i), i % 2 == 0);
        bool magic_ok = true, digest_ok = true;
        if (i == 5 || i == 12) {
            b.back() ^= 1;
            digest_ok = false;
        }
        if (i == 3) {
            b[0] ^= 1;
            magic_ok = false;
        }
        if (!magic_ok)
            want.push_back("magic " + std::to_string(i));
        if (!digest_ok)
            want.push_back("digest " + std::to_string(i));
        want.push_back("block " + std::to_string(i) + (digest_ok ? " ok" : " bad"));
        bytes += b;
    }
    bytes += block(std::string(100, 't'), "torn", false).substr(0, 90);
    want.push_back("torn 13");

    byte_source src;
    src.data = reinterpret_cast<const uint8_t*>(bytes.data());
    src.size = bytes.size();
    const char* kinds[] = {"torn", "digest", "magic", "trailing", "header"};
    for (size_t stop_at : {want.size(), size_t{1}, size_t{2}, size_t{9}, size_t{12}}) {
        SCOPED_TRACE("stopped at event " + std::to_string(stop_at));
        std::vector<std::string> got;
        walk_events ev;
        ev.on_problem = [&](const walk_problem& p) {
            got.push_back(std::string(kinds[p.kind]) + " " + std::to_string(p.block));
            return got.size() == stop_at ? 1 : 0;
        };
        ev.on_block = [&](const block_info& b) {
            EXPECT_TRUE(b.digest_checked);
            EXPECT_EQ(b.devname, "dev" + std::to_string(b.index));
            got.push_back("block " + std::to_string(b.index) + (b.digest_ok ? " ok" : " bad"));
            return got.size() == stop_at ? 1 : 0;
        };
        const int r = walk_container(src, walk_options{}, ev);
        EXPECT_EQ(r, walk_stopped);
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(stop_at)));
    }
}

}  // namespace
