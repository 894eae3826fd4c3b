// The MD5 cores; see md5_core.h.
#include "md5_core.h"

#include "libcrypto.h"

void md5_core_begin(md5_core* c, std::optional<uint64_t> len)
{
    c->evp = nullptr;
    c->failed = false;
    // An unknown length counts as long. Exactly 16 MiB tries libcrypto; one byte less never loads
    // it.
    if (!len || *len >= k_libcrypto_from) {
        if (const libcrypto_calls* lc = load_libcrypto())
            c->evp = evp_begin(lc, lc->md5());
    }
    // A null evp, from here to the end, is what tells the other calls that libmd holds the state.
    if (!c->evp)
        MD5Init(&c->md);
}

// A failed update is only remembered; md5_core_end reports it.
void md5_core_update(md5_core* c, const void* data, size_t n)
{
    if (!c->evp)
        MD5Update(&c->md, static_cast<const uint8_t*>(data), n);
    else if (loaded_libcrypto()->update(static_cast<EVP_MD_CTX*>(c->evp), data, n) != 1)
        c->failed = true;
}

int md5_core_end(md5_core* c, uint8_t digest[16])
{
    if (!c->evp) {
        MD5Final(digest, &c->md);
        return 0;
    }
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(c->evp);
    c->evp = nullptr;
    // evp_end comes first in the test so that it runs even after a failed update.
    const bool ok = evp_end(loaded_libcrypto(), ctx, digest, 16) == 0 && !c->failed;
    return ok ? 0 : -1;
}
