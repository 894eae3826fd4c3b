// One MD5 digest (RFC 1321) of a long message, by the faster core this
// machine has for it: OpenSSL's libcrypto, loaded only for a message long
// enough to pay for its loading, or libmd's. Both give the same digest.
#pragma once

#include <md5.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// Below this many bytes, libmd's core is faster once libcrypto's loading
// (about 1 ms) is counted; above it, libcrypto's is by about 7%.
constexpr uint64_t k_libcrypto_from = 16 * 1024 * 1024;

struct md5_core {
    void* evp = nullptr;  // libcrypto's digest (an EVP_MD_CTX), when it is used
    MD5_CTX md;           // libmd's, otherwise
    bool failed = false;  // libcrypto refused an update
};

// Starts a digest of a message of about len bytes (none: not known, and
// likely long). Where libcrypto cannot be loaded or started, libmd is used.
void md5_core_begin(md5_core* c, std::optional<uint64_t> len);

void md5_core_update(md5_core* c, const void* data, size_t n);

// Writes the digest of the message and ends c. Returns 0, or -1 when the
// digest could not be computed (digest is then not to be used).
int md5_core_end(md5_core* c, uint8_t digest[16]);
