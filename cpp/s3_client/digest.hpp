#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace s3_client {

using sha256_digest = std::array<std::uint8_t, 32>;

sha256_digest sha256(std::string_view data);
sha256_digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of the bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const sha256_digest& d)
{
    return to_hex(d.data(), d.size());
}

// Lower-case hexadecimal SHA-1 of the data.
std::string sha1_hex(std::string_view data);

// Base64 of the MD5 of the data: the Content-MD5 header some requests need.
std::string content_md5(std::string_view data);

inline std::string sha256_hex(std::string_view data)
{
    return to_hex(sha256(data));
}

// The digest of the empty payload, which every request without a body signs.
inline constexpr std::string_view empty_payload_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace s3_client
