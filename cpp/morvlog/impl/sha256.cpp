#include "morvlog/impl/sha256.hpp"

#include <openssl/evp.h>

#include "base/crypto_gate.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvlog::impl {

namespace {

// The digest's implementation, looked up once. A digest named by the legacy
// handle is looked up in the library's provider store, under its lock, at
// every call: half of each of the short digests every commit and every
// listed commit file make. Never freed: a digest may still run at exit
// until the cryptographic gate closes, and the library frees its providers
// after that. Null when the lookup failed, and the legacy handle serves.
const EVP_MD* sha256_method()
{
    static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method != nullptr ? method : EVP_sha256();
}

} // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    const base::crypto_use use;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256_method(), nullptr) != 1 ||
        length != digest.size()) {
        throw exception("SHA-256 digest failed");
    }
    return digest;
}

} // namespace morvlog::impl
