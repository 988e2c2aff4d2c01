#include "azure_blob/shared_key.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.hpp"
#include "base/crypto_gate.hpp"

namespace azure_blob {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string header_or_empty(const http::header_map& headers, std::string_view name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

} // namespace

std::string shared_key_string_to_sign(std::string_view verb, const http::header_map& headers, std::string_view account,
                                      std::string_view encoded_path, const std::vector<query_parameter>& query)
{
    std::string text(verb);
    text += '\n';
    for (const char* name :
         {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type", "Date",
          "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
        auto value = header_or_empty(headers, name);
        if (std::string_view(name) == "Content-Length" && value == "0") {
            value.clear();
        }
        text += value;
        text += '\n';
    }
    std::map<std::string, std::string> ms_headers;
    for (const auto& [name, value] : headers) {
        auto key = lower(name);
        if (key.rfind("x-ms-", 0) == 0) {
            ms_headers[key] = value;
        }
    }
    for (const auto& [name, value] : ms_headers) {
        text += name;
        text += ':';
        text += value;
        text += '\n';
    }
    text += '/';
    text += account;
    text += encoded_path;
    std::map<std::string, std::vector<std::string>> parameters;
    for (const auto& [name, value] : query) {
        parameters[lower(name)].push_back(value);
    }
    for (auto& [name, values] : parameters) {
        std::sort(values.begin(), values.end());
        text += '\n';
        text += name;
        text += ':';
        for (std::size_t i = 0; i < values.size(); ++i) {
            text += (i == 0 ? "" : ",");
            text += values[i];
        }
    }
    return text;
}

std::string hmac_sha256_base64(std::string_view key_bytes, std::string_view text)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const base::crypto_use use;
    HMAC(EVP_sha256(), key_bytes.data(), static_cast<int>(key_bytes.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &length);
    return base::base64_encode(digest.data(), length);
}

} // namespace azure_blob
