// SHA-256 by both cores against the known digests of FIPS 180-2 (and of the
// empty message), whatever the lengths of the updates.
#include "sha256.h"
#include "libcrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

struct vector_case {
    const char* name;
    std::string message;
    const char* digest;
};

const std::vector<vector_case>& vectors()
{
    static const std::vector<vector_case> v = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one_block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a_million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return v;
}

// The digest of c.message in updates of 1, 2, 3, ... bytes, begun with hint;
// *evp tells whether libcrypto computed it.
std::string digest_in_steps(const vector_case& c, std::optional<uint64_t> hint, bool* evp)
{
    sha256_ctx ctx;
    sha256_begin(&ctx, hint);
    *evp = ctx.evp != nullptr;
    const size_t len = c.message.size();
    for (size_t done = 0, step = 1; done < len; done += step, ++step)
        sha256_update(&ctx, c.message.data() + done, std::min(step, len - done));
    uint8_t d[k_sha256_len];
    EXPECT_EQ(sha256_end(&ctx, d), 0);
    return hex(d, sizeof d);
}

}  // namespace

// One process: libmd for short messages while libcrypto is not loaded, then
// libcrypto once a long message has loaded it, for short ones too. ctest runs
// each test in a process of its own, where libcrypto starts unloaded; where
// an earlier test of the same process loaded it, short messages take it too.
TEST(sha256, both_cores_give_the_known_digests)
{
    const bool loaded_before = loaded_libcrypto() != nullptr;
    bool evp = true;
    for (const auto& c : vectors()) {
        SCOPED_TRACE(std::string(loaded_before ? "libcrypto " : "libmd ") + c.name);
        EXPECT_EQ(digest_in_steps(c, 100, &evp), c.digest);
        EXPECT_EQ(evp, loaded_before);
    }
    for (const auto& c : vectors()) {
        SCOPED_TRACE(std::string("libcrypto ") + c.name);
        EXPECT_EQ(digest_in_steps(c, k_sha256_libcrypto_from, &evp), c.digest);
        EXPECT_TRUE(evp);
        EXPECT_EQ(digest_in_steps(c, std::nullopt, &evp), c.digest);
        EXPECT_TRUE(evp);
        EXPECT_EQ(digest_in_steps(c, 100, &evp), c.digest);
        EXPECT_TRUE(evp);  // loaded already: faster than libmd at any length
        uint8_t d[k_sha256_len];
        EXPECT_EQ(sha256_of(c.message.data(), c.message.size(), d), 0);
        EXPECT_EQ(hex(d, sizeof d), c.digest);
    }
}

// A digest begun again, or left unfinished, lets go of libcrypto's context
// (the leak checker of the sanitizer build sees it otherwise).
TEST(sha256, an_unfinished_digest_is_let_go)
{
    sha256_ctx ctx;
    sha256_begin(&ctx, std::nullopt);
    sha256_update(&ctx, "abc", 3);
    sha256_begin(&ctx, std::nullopt);
    sha256_update(&ctx, "abc", 3);
    uint8_t d[k_sha256_len];
    EXPECT_EQ(sha256_end(&ctx, d), 0);
    EXPECT_EQ(hex(d, sizeof d), vectors()[1].digest);
    sha256_ctx left;
    sha256_begin(&left, std::nullopt);
}
