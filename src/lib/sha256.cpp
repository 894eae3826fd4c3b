// The SHA-256 cores; see sha256.h.
#include "sha256.h"

#include "libcrypto.h"

namespace {

// Clearing the pointer lets sha256_begin and the destructor both call this on one context without
// freeing it twice.
void drop(sha256_ctx* c)
{
    if (c->evp)
        loaded_libcrypto()->ctx_free(static_cast<EVP_MD_CTX*>(c->evp));
    c->evp = nullptr;
}

}  // namespace

sha256_ctx::~sha256_ctx()
{
    drop(this);
}

void sha256_begin(sha256_ctx* c, std::optional<uint64_t> len)
{
    drop(c);
    c->failed = false;
    const libcrypto_calls* lc = loaded_libcrypto();
    // With libcrypto not yet loaded, a length of 524287 stays with libmd, while 524288 or no
    // length tries the load.
    if (!lc && (!len || *len >= k_sha256_libcrypto_from))
        lc = load_libcrypto();
    if (lc)
        c->evp = evp_begin(lc, lc->sha256());
    // From here on a null evp is what tells update and end to use md.
    if (!c->evp)
        SHA256Init(&c->md);
}

void sha256_update(sha256_ctx* c, const void* data, size_t n)
{
    if (!c->evp)
        SHA256Update(&c->md, static_cast<const uint8_t*>(data), n);
    else if (loaded_libcrypto()->update(static_cast<EVP_MD_CTX*>(c->evp), data, n) != 1)
        c->failed = true;
}

int sha256_end(sha256_ctx* c, uint8_t digest[k_sha256_len])
{
    if (!c->evp) {
        SHA256Final(digest, &c->md);
        return 0;
    }
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(c->evp);
    // Cleared first, so that a later drop leaves ctx alone.
    c->evp = nullptr;
    // evp_end comes before the test of failed, so it runs even after a refused update.
    const bool ok = evp_end(loaded_libcrypto(), ctx, digest, k_sha256_len) == 0 && !c->failed;
    return ok ? 0 : -1;
}

int sha256_of(const void* data, size_t n, uint8_t digest[k_sha256_len])
{
    sha256_ctx c;
    sha256_begin(&c, n);
    sha256_update(&c, data, n);
    return sha256_end(&c, digest);
}
