#include "morvlog/impl/sha256.hpp"

#include <openssl/evp.h>

#include "base/crypto_gate.hpp"
#include "morvlog/exceptions.hpp"

namespace morvlog::impl {

std::array<std::uint8_t, 32> sha256(std::string_view data)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    const base::crypto_use use;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw exception("SHA-256 digest failed");
    }
    return digest;
}

} // namespace morvlog::impl
