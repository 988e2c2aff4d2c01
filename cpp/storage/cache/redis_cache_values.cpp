/*
 * Converts between the cache's C++ values and the texts and bytes used with redis: URLs, keys,
 * object metadata and commit index records. Nothing here does I/O or keeps state. The binary forms
 * have no version or checksum, so each encoder must agree byte for byte with its decoder, also
 * across processes sharing the server. Decoders check lengths before reading and answer empty for
 * a value that does not fit.
 */
#include <charconv>
#include <cstring>

#include "fmt/format.h"
#include "storage/cache/redis_cache.hpp"

namespace storage {

namespace {

// Lowest byte first on any machine: the 32-bit value 0x0102 is appended as 02 01 00 00.
template <typename T>
void append_le(std::string& out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
    }
}

// The caller must have checked that `offset + sizeof(T)` lies within `bytes`; there is no check
// here.
template <typename T>
T read_le(std::string_view bytes, std::size_t offset)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The cast through `unsigned char` matters where `char` is signed: a byte 0xff would
        // otherwise widen to all ones and overwrite the higher bytes.
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return static_cast<T>(value);
}

constexpr std::string_view jsonl_suffix = ".jsonl";
constexpr std::string_view lz4_suffix = ".jsonl.lz4";
constexpr std::size_t id_digits = 10;
constexpr std::size_t suffix_length = 8;
// id, kind letter, suffix and ".jsonl.lz4".
constexpr std::size_t lz4_name_length = id_digits + 1 + suffix_length + lz4_suffix.size();

std::int32_t parse_port(std::string_view text)
{
    std::int32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Digits are read up to the first other character, so "6380/1" gives 6380. An empty text,
    // "abc" or a number too large for 32 bits gives the default 6379.
    return error == std::errc() && end != text.data() ? port : redis_endpoint{}.port;
}

} // namespace

redis_endpoint parse_redis_url(std::string_view url)
{
    redis_endpoint endpoint;
    std::string_view rest = url;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        endpoint.tls = url.substr(0, scheme_end) == "rediss";
        rest = url.substr(scheme_end + 3);
    }
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        const auto user_info = rest.substr(0, at);
        const auto colon = user_info.find(':');
        endpoint.password = std::string(colon == std::string_view::npos ? user_info : user_info.substr(colon + 1));
        rest = rest.substr(at + 1);
    }
    if (rest.empty()) {
        return endpoint;
    }
    // Brackets are handled first because an IPv6 address has colons of its own, which the search
    // for the port below would take as the separator.
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        // For "[::1]" the closing bracket is at 4, so 3 characters are taken from position 1.
        // Without a closing bracket, all the remaining text is the host.
        endpoint.host = std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
        if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
            endpoint.port = parse_port(rest.substr(close + 2));
        }
        return endpoint;
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        endpoint.host = std::string(rest);
    } else {
        endpoint.host = std::string(rest.substr(0, colon));
        endpoint.port = parse_port(rest.substr(colon + 1));
    }
    return endpoint;
}

std::string encode_cached_meta(const resource_meta& meta)
{
    std::string out;
    // The fixed part is 8 + 8 + 4 = 20 bytes: size at 0, seconds at 8, ETag length at 16. The path
    // needs no length because it fills the rest.
    out.reserve(20 + meta.etag.size() + meta.path.size());
    append_le<std::uint64_t>(out, meta.size);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(meta.last_modified.time_since_epoch());
    append_le<std::int64_t>(out, ns.count() / 1'000'000'000);
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(meta.etag.size()));
    out += meta.etag;
    out += meta.path;
    return out;
}

std::optional<resource_meta> decode_cached_meta(std::string_view value)
{
    if (value.size() < 20) {
        return std::nullopt;
    }
    const auto etag_length = read_le<std::uint32_t>(value, 16);
    // The first check keeps `value.size() - 20` from wrapping below zero. With 26 bytes, an ETag
    // length of 3 leaves a 3-byte path; 6 would leave no path and 7 would overrun, so both are
    // refused.
    if (value.size() - 20 < etag_length || value.size() - 20 == etag_length) {
        return std::nullopt;
    }
    resource_meta meta;
    meta.size = read_le<std::uint64_t>(value, 0);
    meta.last_modified = std::chrono::system_clock::time_point(std::chrono::seconds(read_le<std::int64_t>(value, 8)));
    meta.etag = std::string(value.substr(20, etag_length));
    meta.path = std::string(value.substr(20 + etag_length));
    return meta;
}

std::string commit_index_record::file_name(std::string_view commit_id) const
{
    std::string name;
    name.reserve(lz4_name_length);
    name += commit_id;
    name += kind;
    name += suffix;
    name += lz4 ? lz4_suffix : jsonl_suffix;
    return name;
}

// "logs/0000000012kab.jsonl" gives kind 'k', suffix "ab000000" and `lz4` false. The id is skipped
// by position, without checking that it consists of digits.
std::optional<commit_index_record> make_commit_index_record(std::string_view file_path, std::uint64_t size,
                                                            std::int64_t last_modified_seconds)
{
    const auto slash = file_path.rfind('/');
    const auto name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    if (name.size() <= id_digits) {
        return std::nullopt;
    }
    commit_index_record record;
    record.kind = name[id_digits];
    auto stem = name.substr(id_digits + 1);
    if (const auto dot = stem.find('.'); dot != std::string_view::npos) {
        stem = stem.substr(0, dot);
    }
    record.suffix = std::string(stem.substr(0, suffix_length));
    // The text has at most eight characters by now, so this only pads. `file_name` returns the
    // padded form, which differs from the original name if that had a shorter suffix.
    record.suffix.resize(suffix_length, '0');
    // Only the full 29-character form counts: 10 for the id, 1 for the kind, 8 for the suffix and
    // 10 for the ending.
    record.lz4 = name.ends_with(lz4_suffix) && name.size() == lz4_name_length;
    record.size = size;
    record.last_modified = last_modified_seconds;
    return record;
}

std::string encode_commit_index(std::span<const commit_index_record> records)
{
    std::string out;
    out.reserve(records.size() * commit_index_record_size);
    for (const auto& r : records) {
        out.push_back(r.kind);
        auto suffix = r.suffix.substr(0, suffix_length);
        // Cut and padded again, because a record filled in by hand may hold another length and
        // would shift all the records after it.
        suffix.resize(suffix_length, '0');
        out += suffix;
        out.push_back(r.lz4 ? 1 : 0);
        append_le<std::uint64_t>(out, r.size);
        append_le<std::int64_t>(out, r.last_modified);
    }
    return out;
}

std::vector<commit_index_record> decode_commit_index(std::string_view value)
{
    std::vector<commit_index_record> records;
    // 52 bytes give two records, at 0 and 26; 53 bytes give none, since a damaged value is not
    // read in part.
    if (value.empty() || value.size() % commit_index_record_size != 0) {
        return records;
    }
    records.reserve(value.size() / commit_index_record_size);
    for (std::size_t at = 0; at < value.size(); at += commit_index_record_size) {
        commit_index_record r;
        r.kind = value[at];
        r.suffix = std::string(value.substr(at + 1, suffix_length));
        // Offsets within a record: kind 0, suffix 1, flag 9, size 10, time 18, end 26. They must
        // follow the order in `encode_commit_index`.
        r.lz4 = value[at + 9] == 1;
        r.size = read_le<std::uint64_t>(value, at + 10);
        r.last_modified = read_le<std::int64_t>(value, at + 18);
        records.push_back(std::move(r));
    }
    return records;
}

// The parts are joined without separators, so the URL and the directory must bring their own
// slashes.
std::string commit_index_key(std::string_view url, std::string_view branch_log_directory, std::string_view commit_id)
{
    std::string key;
    key.reserve(url.size() + branch_log_directory.size() + commit_id.size() + 5);
    key += url;
    key += branch_log_directory;
    key += commit_id;
    key += "_cidx";
    return key;
}

std::string commit_id_text(std::uint64_t id)
{
    // Ten is a minimum width: 12 becomes "0000000012", but an id above 9'999'999'999 keeps all its
    // digits and no longer fits the fixed positions of `make_commit_index_record`.
    return fmt::format("{:010}", id);
}

std::string next_base_key(std::string_view dataset_path, std::string_view branch)
{
    return fmt::format("mq:next_base:{}:{}", dataset_path, branch);
}

bool has_remote_scheme(std::string_view url)
{
    if (url.starts_with("file://") || url.size() < 3) {
        return false;
    }
    return url.find("://") != std::string_view::npos;
}

} // namespace storage
