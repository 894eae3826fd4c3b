// Checking a manifest's detached signature with the user's public keys, by
// libcrypto, which only this check loads for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Checks that the signature in the file sig_path is one of the manifest
// named path, whose bytes are data, by one of the PEM public keys in the
// files keys: Ed25519, ECDSA on P-256 with SHA-256 (a DER signature) or RSA
// of 2048 bits or more, PKCS#1 v1.5 with SHA-256. Returns k_exit_whole when
// one verifies it; k_exit_damaged after saying that none does (a signature
// that is wrong, truncated or malformed); k_exit_trouble after saying why the
// signature file or a key cannot be had or used, or libcrypto loaded.
int check_signature(const std::string& path, const std::vector<uint8_t>& data, const std::string& sig_path,
                    const std::vector<std::string>& keys);
