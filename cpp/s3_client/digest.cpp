/*
 * Computes SHA-256, HMAC-SHA-256, SHA-1 and MD5 through OpenSSL and turns raw digest bytes into
 * text. The functions share one pattern: hold a crypto_use object across the library call, check
 * both the result and the reported length, then return the digest or throw digest_failed.
 */
#include "s3_client/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "base/base64.hpp"
#include "base/crypto_gate.hpp"
#include "s3_client/exceptions.hpp"

namespace s3_client {

sha256_digest sha256(std::string_view data)
{
    sha256_digest out{};
    unsigned int size = 0;
    const base::crypto_use use;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
        throw digest_failed("SHA-256 digest failed");
    }
    return out;
}

sha256_digest hmac_sha256(std::string_view key, std::string_view data)
{
    sha256_digest out{};
    unsigned int size = 0;
    const base::crypto_use use;
    // HMAC takes the key length as an int, so the key must be short enough to fit one. Keys may
    // hold raw bytes, zeros included, because the length is passed along.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size) == nullptr ||
        size != out.size()) {
        throw digest_failed("HMAC-SHA-256 failed");
    }
    return out;
}

std::string sha1_hex(std::string_view data)
{
    unsigned char out[20];
    unsigned int size = 0;
    const base::crypto_use use;
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_sha1(), nullptr) != 1 || size != sizeof out) {
        throw digest_failed("SHA-1 digest failed");
    }
    return to_hex(out, sizeof out);
}

std::string content_md5(std::string_view data)
{
    unsigned char out[16];
    unsigned int size = 0;
    const base::crypto_use use;
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr) != 1 || size != sizeof out) {
        throw digest_failed("MD5 digest failed");
    }
    // The base64 is made from the 16 raw bytes, not from their hex form, and is 24 characters
    // long.
    return base::base64_encode(out, sizeof out);
}

std::string to_hex(const std::uint8_t* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xaf gives "a", then "f".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

} // namespace s3_client
