// The MD5 cores; see md5_core.h.
#include "md5_core.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>
#include <mutex>

namespace {

// The library of the headers built against: the same calls, the same types.
const char k_libcrypto[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

// libcrypto's calls, looked up when it is first needed: linking it would
// cost every run its loading, small ones included.
struct libcrypto {
    bool ok = false;
    decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
};

libcrypto s_crypto;

template <typename F>
bool find(void* lib, const char* name, F* f)
{
    void* p = dlsym(lib, name);
    memcpy(f, &p, sizeof p);  // a data pointer's bits as a function pointer's, as POSIX has it
    return p != nullptr;
}

void load_once()
{
    void* lib = dlopen(k_libcrypto, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return;
    decltype(&OPENSSL_init_crypto) start = nullptr;
    libcrypto& c = s_crypto;
    if (!find(lib, "OPENSSL_init_crypto", &start) || !find(lib, "EVP_MD_CTX_new", &c.ctx_new) ||
        !find(lib, "EVP_MD_CTX_free", &c.ctx_free) || !find(lib, "EVP_md5", &c.md5) ||
        !find(lib, "EVP_DigestInit_ex", &c.init) || !find(lib, "EVP_DigestUpdate", &c.update) ||
        !find(lib, "EVP_DigestFinal_ex", &c.final))
        return;
    // No configuration file: the command line is the whole configuration.
    c.ok = start(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

// Several threads may start digests at once (the writers of torquell-dump
// -a): the library is loaded by the first of them, and the others wait.
bool load_libcrypto()
{
    static std::once_flag once;
    std::call_once(once, load_once);
    return s_crypto.ok;
}

}  // namespace

void md5_core_begin(md5_core* c, std::optional<uint64_t> len)
{
    c->evp = nullptr;
    c->failed = false;
    if ((!len || *len >= k_libcrypto_from) && load_libcrypto()) {
        EVP_MD_CTX* ctx = s_crypto.ctx_new();
        if (ctx && s_crypto.init(ctx, s_crypto.md5(), nullptr) == 1)
            c->evp = ctx;
        else if (ctx)
            s_crypto.ctx_free(ctx);
    }
    if (!c->evp)
        MD5Init(&c->md);
}

void md5_core_update(md5_core* c, const void* data, size_t n)
{
    if (!c->evp)
        MD5Update(&c->md, static_cast<const uint8_t*>(data), n);
    else if (s_crypto.update(static_cast<EVP_MD_CTX*>(c->evp), data, n) != 1)
        c->failed = true;
}

int md5_core_end(md5_core* c, uint8_t digest[16])
{
    if (!c->evp) {
        MD5Final(digest, &c->md);
        return 0;
    }
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(c->evp);
    unsigned int len = 0;
    const bool ok = s_crypto.final(ctx, digest, &len) == 1 && len == 16 && !c->failed;
    s_crypto.ctx_free(ctx);
    c->evp = nullptr;
    return ok ? 0 : -1;
}
