// A manifest's signature checked by libcrypto's EVP_DigestVerify; see
// signature.h.
#include "signature.h"

#include "dump_status.h"
#include "failure.h"
#include "io.h"
#include "libcrypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// More bytes than any signature of these kinds (RSA of 16384 bits: 2048),
// or any PEM public key, takes.
constexpr size_t k_max_signature = 64 * 1024;
constexpr size_t k_max_key = 1024 * 1024;
constexpr int k_min_rsa_bits = 2048;

// The calls only the check needs, looked up once libcrypto is loaded.
struct verify_calls {
    // The digest context calls and SHA-256 come from here. The pointers below stay null until
    // load_calls has found them, so none may be called before it returns true.
    const libcrypto_calls* base = nullptr;
    decltype(&BIO_new_mem_buf) bio_new = nullptr;
    decltype(&BIO_free) bio_free = nullptr;
    decltype(&PEM_read_bio_PUBKEY) read_key = nullptr;
    decltype(&EVP_PKEY_free) key_free = nullptr;
    decltype(&EVP_PKEY_get_base_id) key_type = nullptr;
    decltype(&EVP_PKEY_get_bits) key_bits = nullptr;
    decltype(&EVP_PKEY_get_group_name) key_group = nullptr;
    decltype(&EVP_DigestVerifyInit) verify_init = nullptr;
    decltype(&EVP_DigestVerify) verify = nullptr;
    decltype(&ERR_clear_error) clear_errors = nullptr;
};

bool load_calls(verify_calls* v)
{
    // One name that libcrypto lacks makes the whole load fail: && stops there, and check_signature
    // ends before it reads a key.
    v->base = load_libcrypto();
    return v->base && libcrypto_find("BIO_new_mem_buf", &v->bio_new) && libcrypto_find("BIO_free", &v->bio_free) &&
           libcrypto_find("PEM_read_bio_PUBKEY", &v->read_key) && libcrypto_find("EVP_PKEY_free", &v->key_free) &&
           libcrypto_find("EVP_PKEY_get_base_id", &v->key_type) && libcrypto_find("EVP_PKEY_get_bits", &v->key_bits) &&
           libcrypto_find("EVP_PKEY_get_group_name", &v->key_group) &&
           libcrypto_find("EVP_DigestVerifyInit", &v->verify_init) && libcrypto_find("EVP_DigestVerify", &v->verify) &&
           libcrypto_find("ERR_clear_error", &v->clear_errors);
}

// Reads the file at path whole, or its first limit + 1 bytes. Returns 0, or
// -1 with errno.
int read_file(const std::string& path, size_t limit, std::vector<uint8_t>* bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int r = fstat(fd, &st);
    // open takes a directory for reading without complaint, so it is refused here, with an errno
    // the caller can print.
    if (r == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        r = -1;
    }
    if (r == 0)
        r = read_to_end(fd, bytes, limit);
    // close may change errno, and the callers print the one of the step that failed.
    const int err = errno;
    close(fd);
    errno = err;
    return r;
}

// Why key cannot be used, or empty when it can.
std::string unsupported(const verify_calls& v, EVP_PKEY* key)
{
    // Stays empty when key_group fails, and the message then speaks of an unnamed curve.
    char group[80] = "";
    size_t len = 0;
    switch (v.key_type(key)) {
    case EVP_PKEY_ED25519: return "";
    case EVP_PKEY_EC:
        if (v.key_group(key, group, sizeof group, &len) == 1 && strcmp(group, SN_X9_62_prime256v1) == 0)
            return "";
        return std::string("an elliptic curve key on ") + (group[0] ? group : "an unnamed curve") +
               ", not on P-256 (prime256v1)";
    // Plain RSA keys only: libcrypto gives RSA-PSS keys a type of their own, which ends in the
    // default case. 2048 bits pass, 2047 do not.
    case EVP_PKEY_RSA:
        if (v.key_bits(key) >= k_min_rsa_bits)
            return "";
        return "an RSA key of " + std::to_string(v.key_bits(key)) + " bits, fewer than " +
               std::to_string(k_min_rsa_bits);
    default: return "not an Ed25519, ECDSA P-256 or RSA key";
    }
}

// Reads the PEM public key in the file at path. Returns it, or null after
// saying why.
EVP_PKEY* load_key(const verify_calls& v, const std::string& path)
{
    std::vector<uint8_t> pem;
    if (read_file(path, k_max_key, &pem) != 0) {
        say_failure(program_invocation_name, path, std::string("failed to read key file: ") + strerror(errno));
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    // read_file hands over one byte more than the limit for a longer file, so its size tells it
    // apart. Such a file is not parsed, key stays null, and it is reported like one that is not
    // PEM. The bound also keeps the size within the int that bio_new takes.
    if (pem.size() <= k_max_key) {
        BIO* bio = v.bio_new(pem.data(), static_cast<int>(pem.size()));
        if (bio)
            key = v.read_key(bio, nullptr, nullptr, nullptr);
        if (bio)
            v.bio_free(bio);
    }
    // A failed parse leaves entries in libcrypto's error queue, which outlives this call.
    v.clear_errors();
    if (!key) {
        say_failure(program_invocation_name, path, "unusable key file: not a public key in PEM form");
        return nullptr;
    }
    const std::string why = unsupported(v, key);
    // The key exists by now, so a refused one is freed here; one that is returned belongs to the
    // caller.
    if (!why.empty()) {
        say_failure(program_invocation_name, path, "unusable key file: " + why);
        v.key_free(key);
        return nullptr;
    }
    return key;
}

// True when sig is a signature of data by key: Ed25519 over the bytes
// themselves, the others over their SHA-256.
bool verifies(const verify_calls& v, EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig)
{
    // data() of an empty vector may be null, so an empty signature or manifest is passed as a
    // valid pointer with length 0.
    static const uint8_t none = 0;
    EVP_MD_CTX* ctx = v.base->ctx_new();
    if (!ctx)
        return false;
    // Ed25519 does its own hashing and libcrypto wants no digest named for it.
    const EVP_MD* md = v.key_type(key) == EVP_PKEY_ED25519 ? nullptr : v.base->sha256();
    // Only 1 means verified. EVP_DigestVerify gives 0 for a signature that does not match and may
    // give a negative value for a malformed one, so neither may be tested as plain true or false.
    const bool ok = v.verify_init(ctx, nullptr, md, nullptr, key) == 1 &&
                    v.verify(ctx, sig.empty() ? &none : sig.data(), sig.size(), data.empty() ? &none : data.data(),
                             data.size()) == 1;
    v.base->ctx_free(ctx);
    v.clear_errors();
    return ok;
}

}  // namespace

int check_signature(const std::string& path, const std::vector<uint8_t>& data, const std::string& sig_path,
                    const std::vector<std::string>& keys)
{
    std::vector<uint8_t> sig;
    if (read_file(sig_path, k_max_signature, &sig) != 0) {
        say_failure(program_invocation_name, sig_path,
                    std::string("failed to read signature file: ") + strerror(errno));
        return k_exit_trouble;
    }
    verify_calls v;
    if (!load_calls(&v)) {
        say_failure(program_invocation_name, path, "its signature cannot be checked: libcrypto cannot be loaded");
        return k_exit_trouble;
    }
    std::vector<EVP_PKEY*> loaded;
    for (const std::string& k : keys) {
        EVP_PKEY* key = load_key(v, k);
        // load_key has said why. loaded is now shorter than keys, which is what the tests below go
        // by.
        if (!key)
            break;
        loaded.push_back(key);
    }
    bool verified = false;
    // One unusable key stops the check even when another would verify: with three keys and the
    // second unusable, loaded holds 1 of 3 and the first is not tried. A signature file over the
    // limit is not tried either, and ends below as one that does not verify.
    if (loaded.size() == keys.size() && sig.size() <= k_max_signature)
        for (size_t i = 0; i < loaded.size() && !verified; ++i)
            verified = verifies(v, loaded[i], data, sig);
    for (EVP_PKEY* key : loaded)
        v.key_free(key);
    // Comes after the keys are freed and before the verdict, so that an unusable key is reported
    // as trouble and not as a signature that fails.
    if (loaded.size() != keys.size())
        return k_exit_trouble;
    if (verified)
        return k_exit_whole;
    std::string tried;
    for (const std::string& k : keys)
        tried += (tried.empty() ? "" : ", ") + k;
    say_failure(program_invocation_name, path,
                "the signature " + sig_path + " does not verify with " +
                    (keys.size() == 1 ? "the key " : "any of the keys ") + tried);
    return k_exit_damaged;
}
