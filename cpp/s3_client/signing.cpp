/*
 * Builds AWS Signature Version 4 signatures, either into the headers of a request or into the
 * query of a presigned URL. Both ways bring headers and query into canonical form, hash the
 * resulting request text, and sign that hash with a key derived from the secret, day, region and
 * service. The query is encoded by the same function for signing and for the URL, so what is sent
 * matches what was signed. After signing, a change to the method, path, query, signed headers or
 * payload hash makes the signature invalid.
 */
#include "s3_client/signing.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "s3_client/digest.hpp"

namespace s3_client {

namespace {

bool unreserved(unsigned char c) noexcept
{
    // The unsigned char parameter matters: isalnum is undefined for negative values, which a plain
    // char above 0x7f could give.
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Trims the value and folds inner runs of blanks into one, as the canonical
// header form asks.
std::string canonical_value(std::string_view v)
{
    std::string out;
    bool blank = false;
    for (const char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing blanks vanish. Two spaces, "a", a tab, a space, "b" and a space
            // become "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

std::string canonical_query(const name_value_list& query)
{
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [k, v] : query) {
        encoded.emplace_back(uri_encode(k, true), uri_encode(v, true));
    }
    // Sorting comes after encoding because the signature rules order the encoded names, then the
    // encoded values for equal names. The order can differ from that of the raw text: "~" sorts
    // after "é" once that is written as "%C3%A9", but before it as raw bytes.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [k, v] : encoded) {
        if (!out.empty()) {
            out += '&';
        }
        out += k;
        // The "=" is written for an empty value too, as the canonical form requires.
        out += '=';
        out += v;
    }
    return out;
}

// Two forms of one sorted header list: the names joined by ";" and the "name:value" lines, each
// ended by a newline. They are built in one pass so that their order agrees.
struct header_forms {
    std::string names;
    std::string lines;
};

header_forms canonical_headers(const name_value_list& headers)
{
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(headers.size());
    for (const auto& [k, v] : headers) {
        sorted.emplace_back(lower(k), canonical_value(v));
    }
    std::sort(sorted.begin(), sorted.end());
    header_forms out;
    for (const auto& [k, v] : sorted) {
        if (!out.names.empty()) {
            out.names += ';';
        }
        out.names += k;
        out.lines += k;
        out.lines += ':';
        out.lines += v;
        out.lines += '\n';
    }
    return out;
}

std::string view_of(const sha256_digest& d)
{
    // Returns an owning copy, despite the name, since callers pass temporary digests. The bytes
    // stay raw because each one keys the next HMAC; hex text would give a different key.
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string signing_key(const credentials& c, std::string_view day, std::string_view region, std::string_view service)
{
    // Each step's output is the key of the next, which narrows the secret to one day, region and
    // service. The order is fixed by the signing scheme.
    auto k = view_of(hmac_sha256("AWS4" + c.secret_access_key, day));
    k = view_of(hmac_sha256(k, region));
    k = view_of(hmac_sha256(k, service));
    return view_of(hmac_sha256(k, "aws4_request"));
}

std::string signature(const credentials& c, std::string_view stamp, std::string_view scope, std::string_view region,
                      std::string_view service, std::string_view canonical)
{
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + std::string(scope) + "\n" + sha256_hex(canonical);
    // The first eight characters of the stamp are the day, so the key, the scope and the timestamp
    // all name the same date.
    return to_hex(hmac_sha256(signing_key(c, stamp.substr(0, 8), region, service), to_sign));
}

bool has_header(const name_value_list& headers, std::string_view name)
{
    // Only the header's own name is lowered, so the name asked for must already be in lower case.
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

} // namespace

std::string uri_encode(std::string_view text, bool encode_slash)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (c == '/' && !encode_slash)) {
            out += ch;
        } else {
            // A byte outside the kept set becomes three characters: a space (0x20) gives "%20".
            // Text of several bytes per character is encoded byte by byte.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::string amz_timestamp(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    // Sixteen characters and the terminating zero; the epoch itself gives "19700101T000000Z".
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

std::string canonical_request(const request_parts& r, std::string_view signed_header_names,
                              std::string_view canonical_header_lines)
{
    std::string out = r.method;
    out += '\n';
    out += r.path.empty() ? "/" : r.path;
    out += '\n';
    out += canonical_query(r.query);
    out += '\n';
    out += canonical_header_lines;
    // The header lines already end in a newline, so this one makes the empty line that must
    // separate them from the list of names.
    out += '\n';
    out += signed_header_names;
    out += '\n';
    out += r.payload_hash;
    return out;
}

void sign_request(request_parts& r, const credentials& c, std::string_view region, std::string_view service,
                  std::chrono::system_clock::time_point now)
{
    const std::string stamp = amz_timestamp(now);
    if (!has_header(r.headers, "host")) {
        r.headers.emplace_back("host", r.host);
    }
    // These are appended without a look for earlier copies, so the request must not have been
    // signed before.
    r.headers.emplace_back("x-amz-date", stamp);
    r.headers.emplace_back("x-amz-content-sha256", r.payload_hash);
    if (!c.session_token.empty()) {
        r.headers.emplace_back("x-amz-security-token", c.session_token);
    }
    // The canonical forms are taken once all headers to be signed are in place; Authorization
    // follows later because it carries the signature and cannot cover itself.
    const auto forms = canonical_headers(r.headers);
    const std::string scope =
        stamp.substr(0, 8) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    const auto sig = signature(c, stamp, scope, region, service, canonical_request(r, forms.names, forms.lines));
    r.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + c.access_key_id + "/" + scope +
                                                ", SignedHeaders=" + forms.names + ", Signature=" + sig);
}

std::string request_url(const request_parts& r)
{
    std::string url = r.scheme + "://" + r.host + (r.path.empty() ? std::string("/") : r.path);
    const auto query = canonical_query(r.query);
    if (!query.empty()) {
        url += '?';
        url += query;
    }
    return url;
}

std::string presign_url(request_parts r, const credentials& c, std::string_view region, std::string_view service,
                        std::chrono::system_clock::time_point now, std::int64_t expires_seconds)
{
    const std::string stamp = amz_timestamp(now);
    const std::string scope =
        stamp.substr(0, 8) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    // The caller's headers are dropped from this by-value copy, since whoever opens the URL is
    // only bound to send the signed host.
    r.headers = {{"host", r.host}};
    r.payload_hash = "UNSIGNED-PAYLOAD";
    r.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    r.query.emplace_back("X-Amz-Credential", c.access_key_id + "/" + scope);
    r.query.emplace_back("X-Amz-Date", stamp);
    r.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
    if (!c.session_token.empty()) {
        r.query.emplace_back("X-Amz-Security-Token", c.session_token);
    }
    // All the other signing parameters must be in the query before the canonical request is made,
    // because the signature covers them. X-Amz-Signature is added afterwards, and request_url then
    // sorts it in with the rest.
    r.query.emplace_back("X-Amz-SignedHeaders", "host");
    const auto forms = canonical_headers(r.headers);
    const auto sig = signature(c, stamp, scope, region, service, canonical_request(r, forms.names, forms.lines));
    r.query.emplace_back("X-Amz-Signature", sig);
    return request_url(r);
}

} // namespace s3_client
