// One SHA-256 digest (FIPS 180-2) by the faster core this machine has for
// it: OpenSSL's libcrypto (libcrypto.h), about nine times libmd's speed with
// the SHA instructions, or libmd's for a message too short to pay for
// libcrypto's loading, or where libcrypto is missing. Both give the same
// digest. Every SHA-256 the programs compute goes through here.
#pragma once

#include <sha2.h>

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr size_t k_sha256_len = 32;

// Below this many bytes, libmd's core is faster when libcrypto is not loaded
// yet: its loading costs about 3 ms, which libmd takes to hash 512 KiB.
constexpr uint64_t k_sha256_libcrypto_from = 512 * 1024;

// A digest under way. One left unfinished (a failed read, say) lets go of
// what it holds when it is begun again or goes out of scope.
struct sha256_ctx {
    void* evp = nullptr;  // libcrypto's digest (an EVP_MD_CTX), when it is used
    SHA2_CTX md;          // libmd's, otherwise
    bool failed = false;  // libcrypto refused an update

    sha256_ctx() = default;
    sha256_ctx(const sha256_ctx&) = delete;
    sha256_ctx& operator=(const sha256_ctx&) = delete;
    ~sha256_ctx();
};

// Starts a digest of a message of about len bytes (none: not known, and
// likely long). libcrypto is used when it is loaded already or the message
// is long enough to load it, and libmd where it cannot be loaded or started.
void sha256_begin(sha256_ctx* c, std::optional<uint64_t> len);

void sha256_update(sha256_ctx* c, const void* data, size_t n);

// Writes the digest of the message and ends c. Returns 0, or -1 when the
// digest could not be computed (digest is then not to be used).
int sha256_end(sha256_ctx* c, uint8_t digest[k_sha256_len]);

// The digest of the n bytes at data, in one call. Returns as sha256_end.
int sha256_of(const void* data, size_t n, uint8_t digest[k_sha256_len]);
