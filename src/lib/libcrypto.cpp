// libcrypto loaded at run time; see libcrypto.h.
#include "libcrypto.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The library of the headers built against: the same calls, the same types.
const char k_libcrypto[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

libcrypto_calls s_calls;
void* s_lib = nullptr;
std::once_flag s_once;
// Set last in load, so a thread that reads true without going through call_once also sees s_calls
// and s_lib filled in.
std::atomic<bool> s_ok{false};

template <typename F>
bool find(void* lib, const char* name, F* f)
{
    return as_function(dlsym(lib, name), f);
}

void load()
{
    void* lib = dlopen(k_libcrypto, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return;
    decltype(&OPENSSL_init_crypto) start = nullptr;
    libcrypto_calls& c = s_calls;
    // One missing name ends the load with s_ok still false, so a partly filled s_calls is never
    // handed out.
    if (!find(lib, "OPENSSL_init_crypto", &start) || !find(lib, "EVP_MD_CTX_new", &c.ctx_new) ||
        !find(lib, "EVP_MD_CTX_free", &c.ctx_free) || !find(lib, "EVP_md5", &c.md5) ||
        !find(lib, "EVP_sha256", &c.sha256) || !find(lib, "EVP_DigestInit_ex", &c.init) ||
        !find(lib, "EVP_DigestUpdate", &c.update) || !find(lib, "EVP_DigestFinal_ex", &c.final))
        return;
    // No configuration file: the command line is the whole configuration.
    s_lib = lib;
    s_ok = start(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace

const libcrypto_calls* load_libcrypto()
{
    // A failed load returns normally, which uses up the flag: later calls get null without trying
    // again.
    std::call_once(s_once, load);
    return s_ok ? &s_calls : nullptr;
}

const libcrypto_calls* loaded_libcrypto()
{
    // Does not wait for a load under way in another thread; until that ends, the answer is null.
    return s_ok ? &s_calls : nullptr;
}

EVP_MD_CTX* evp_begin(const libcrypto_calls* c, const EVP_MD* md)
{
    EVP_MD_CTX* ctx = c->ctx_new();
    if (ctx && md && c->init(ctx, md, nullptr) == 1)
        return ctx;
    // Reached with a context when md is null or init failed.
    if (ctx)
        c->ctx_free(ctx);
    return nullptr;
}

int evp_end(const libcrypto_calls* c, EVP_MD_CTX* ctx, unsigned char* digest, unsigned int len)
{
    unsigned int got = 0;
    // The length is compared after the write, so digest needs room for the type's full output:
    // SHA-256 writes 32 bytes even if len is 16.
    const bool ok = c->final(ctx, digest, &got) == 1 && got == len;
    c->ctx_free(ctx);
    return ok ? 0 : -1;
}

bool libcrypto_symbol(const char* name, void** p)
{
    *p = s_ok ? dlsym(s_lib, name) : nullptr;
    return *p != nullptr;
}
