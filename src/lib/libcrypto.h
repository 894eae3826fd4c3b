// OpenSSL's libcrypto, loaded at run time by the digests that pay for its
// loading (md5_core.h, sha256.h): linking it would cost every run, small ones
// included, its loading (about 3 ms). Where it is missing, they do without.
#pragma once

#include <openssl/evp.h>

#include <cstring>

// libcrypto's calls the digests use.
struct libcrypto_calls {
    decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
};

// Loads and starts libcrypto once per process, whichever thread asks first.
// Returns its calls, or null when it cannot be loaded or started.
const libcrypto_calls* load_libcrypto();

// libcrypto's calls when an earlier load_libcrypto found it, or null: never
// loads it.
const libcrypto_calls* loaded_libcrypto();

// Starts a digest of type md (one of the calls above) on a context of its
// own. Returns the context, or null when libcrypto refused.
EVP_MD_CTX* evp_begin(const libcrypto_calls* c, const EVP_MD* md);

// Writes the digest of len bytes ctx ends with, then frees ctx. Returns 0,
// or -1 when libcrypto refused it or gave another length.
int evp_end(const libcrypto_calls* c, EVP_MD_CTX* ctx, unsigned char* digest, unsigned int len);

// The address of libcrypto's call name, once load_libcrypto has loaded the
// library, into *p. Returns false when it is not loaded or lacks the call.
bool libcrypto_symbol(const char* name, void** p);

// Puts the address p into the function pointer *f: a data pointer's bits as
// a function pointer's, as POSIX has it. Returns whether p is one.
template <typename F>
bool as_function(void* p, F* f)
{
    memcpy(f, &p, sizeof p);
    return p != nullptr;
}

// The same as libcrypto_symbol, as the function pointer *f: for calls that
// only some runs need, looked up by them alone.
template <typename F>
bool libcrypto_find(const char* name, F* f)
{
    void* p = nullptr;
    const bool ok = libcrypto_symbol(name, &p);
    as_function(p, f);
    return ok;
}
