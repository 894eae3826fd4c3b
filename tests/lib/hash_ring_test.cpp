// The hash ring with its feeding thread: both threads get every chunk, in
// order, over more chunks than the ring holds, a last one cut short and a
// hole; a drain hands the digest and the feed back between two messages;
// a refusal is told by the drain, and nothing more is fed until the feed is
// set again. Digests against known vectors.
#include "hash_ring.h"
#include "format.h"
#include "io.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string hex(const uint8_t* d, size_t n)
{
    std::string s(2 * n + 1, '\0');
    bytes_hex(d, n, &s[0]);
    s.pop_back();
    return s;
}

// A message handed through the ring in chunks of at most k_chunk_size, each
// a hole where zeros says so: its MD5 from the hasher, and its SHA-256 and
// bytes from the feed.
struct through_ring {
    std::string md5, sha256, fed;
    int drained = 0;
};

through_ring hand_through(hash_ring* ring, const std::string& message, bool holes = false)
{
    md5_core md5;
    md5_core_begin(&md5, message.size());
    sha256_ctx sha;
    sha256_begin(&sha, std::nullopt);
    through_ring t;
    const ring_feed_fn feed = [&](const uint8_t* p, size_t n) {
        sha256_update(&sha, p, n);
        t.fed.append(reinterpret_cast<const char*>(p), n);
        return 0;
    };
    ring_hash_into(ring, &md5);
    ring_feed_into(ring, &feed);
    for (size_t at = 0; at < message.size(); at += k_chunk_size) {
        const size_t n = std::min(k_chunk_size, message.size() - at);
        const char* piece = message.data() + at;
        const bool zeros = holes && std::all_of(piece, piece + n, [](char c) { return c == 0; });
        uint8_t* slot = ring_slot(ring);
        if (!zeros)
            memcpy(slot, piece, n);
        ring_hand_on(ring, n, zeros);
    }
    t.drained = ring_drain(ring);
    uint8_t d[k_sha256_len];
    EXPECT_EQ(md5_core_end(&md5, d), 0);
    t.md5 = hex(d, 16);
    EXPECT_EQ(sha256_end(&sha, d), 0);
    t.sha256 = hex(d, k_sha256_len);
    return t;
}

TEST(hash_ring, the_hasher_and_the_feed_take_every_chunk_in_order)
{
    hash_ring* ring = nullptr;
    ASSERT_EQ(start_hash_ring(&ring, true), 0);
    // 15 chunks and a piece: more than the ring holds, the last cut short.
    const std::string million_a(1000000, 'a');
    through_ring t = hand_through(ring, million_a);
    EXPECT_EQ(t.drained, 0);
    EXPECT_EQ(t.md5, "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(t.sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_TRUE(t.fed == million_a);

    // After the drain, the next message goes to other digests and feed.
    t = hand_through(ring, "abc");
    EXPECT_EQ(t.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(t.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(t.fed, "abc");

    // Exactly two chunks, the second a hole that is fed as zeros.
    std::string with_hole = std::string(k_chunk_size, 'x') + std::string(k_chunk_size, '\0');
    t = hand_through(ring, with_hole, true);
    EXPECT_TRUE(t.fed == with_hole);
    uint8_t d[k_sha256_len];
    ASSERT_EQ(sha256_of(with_hole.data(), with_hole.size(), d), 0);
    EXPECT_EQ(t.sha256, hex(d, k_sha256_len));
    md5_core md5;
    md5_core_begin(&md5, std::nullopt);
    md5_core_update(&md5, with_hole.data(), with_hole.size());
    ASSERT_EQ(md5_core_end(&md5, d), 0);
    EXPECT_EQ(t.md5, hex(d, 16));
    free_hash_ring(ring);
}

TEST(hash_ring, a_refusal_is_told_by_the_drain_and_stops_the_feed)
{
    hash_ring* ring = nullptr;
    ASSERT_EQ(start_hash_ring(&ring, true), 0);
    md5_core md5;
    md5_core_begin(&md5, std::nullopt);
    int calls = 0;
    const ring_feed_fn refuse_second = [&](const uint8_t*, size_t) { return ++calls == 2 ? -1 : 0; };
    ring_hash_into(ring, &md5);
    ring_feed_into(ring, &refuse_second);
    for (int i = 0; i < 20; ++i) {
        memset(ring_slot(ring), 'a', k_chunk_size);
        ring_hand_on(ring, k_chunk_size, false);
    }
    EXPECT_EQ(ring_drain(ring), -1);
    EXPECT_EQ(calls, 2);
    uint8_t d[16];
    EXPECT_EQ(md5_core_end(&md5, d), 0);

    // Set again, the feed takes chunks again.
    through_ring t = hand_through(ring, "abc");
    EXPECT_EQ(t.drained, 0);
    EXPECT_EQ(t.fed, "abc");
    stop_hash_ring(ring);
    stop_hash_ring(ring);  // twice is safe
    free_hash_ring(ring);
}

// Without a feed, the feeding thread takes the chunks and hands them on to
// nothing; the hasher's ring alone, as the packer has it, drains too.
TEST(hash_ring, a_ring_without_a_feed_drains)
{
    for (const bool feeding : {false, true}) {
        SCOPED_TRACE(feeding ? "feeding" : "hashing only");
        hash_ring* ring = nullptr;
        ASSERT_EQ(start_hash_ring(&ring, feeding), 0);
        md5_core md5;
        md5_core_begin(&md5, std::nullopt);
        ring_hash_into(ring, &md5);
        for (int i = 0; i < 3; ++i) {
            memcpy(ring_slot(ring), "abc", 3);
            ring_hand_on(ring, i == 0 ? 3 : 0, false);
        }
        EXPECT_EQ(ring_drain(ring), 0);
        uint8_t d[16];
        EXPECT_EQ(md5_core_end(&md5, d), 0);
        EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
        free_hash_ring(ring);
    }
}

}  // namespace
