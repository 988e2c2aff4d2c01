/*
 * Turns the metadata document of a text index into per-segment records, then uses their bloom
 * filters to pick the segments a query has to open. Parsing checks one segment object at a time
 * and spreads its packed filter bytes into one byte per bit. Selection lowers the query's terms,
 * hashes each with increasing seeds and tests those bits. pack_bloom writes the byte layout that
 * unpack_bloom reads, so the two must change together, and the hash must stay the one the stored
 * filters were made with. No state is kept between calls.
 */
#include "vdb_v3/inverted_index_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "distance/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

namespace json = boost::json;

[[noreturn]] void fail(json::error code)
{
    throw exception(json::make_error_code(code).message());
}

// Integers keep their bits (a negative one as its two's complement), floating
// values are truncated toward zero, true and false count as 1 and 0.
std::uint64_t number_of(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::int64: return static_cast<std::uint64_t>(v.get_int64());
    case json::kind::uint64: return v.get_uint64();
    case json::kind::bool_: return v.get_bool() ? 1 : 0;
    case json::kind::double_: {
        const double d = std::trunc(v.get_double());
        // Values past either end take the nearest representable one rather
        // than an undefined conversion.
        if (std::isnan(d)) {
            return 0;
        }
        // The bound is 2^64, which a double holds exactly. The largest uint64 is not representable
        // as a double, so the comparison is made against the first value out of range.
        if (d >= 18446744073709551616.0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        if (d < 0) {
            if (d <= -9223372036854775808.0) {
                return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
            }
            // Going through int64 gives a negative fraction the bits of the matching integer: -1.7
            // is truncated to -1 and returned as 2^64 - 1.
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        }
        return static_cast<std::uint64_t>(d);
    }
    default: fail(json::error::not_number);
    }
}

std::uint8_t byte_of(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::int64:
        if (v.get_int64() >= 0 && v.get_int64() <= 255) {
            return static_cast<std::uint8_t>(v.get_int64());
        }
        fail(json::error::not_exact);
    case json::kind::uint64:
        if (v.get_uint64() <= 255) {
            return static_cast<std::uint8_t>(v.get_uint64());
        }
        fail(json::error::not_exact);
    case json::kind::double_: {
        const double d = v.get_double();
        if (d >= 0 && d <= 255 && d == std::trunc(d)) {
            return static_cast<std::uint8_t>(d);
        }
        fail(json::error::not_exact);
    }
    default: fail(json::error::not_number);
    }
}

const json::value& member(const json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    if (!found) {
        throw exception("key not found");
    }
    return *found;
}

std::uint64_t read_u64(const std::uint8_t* at)
{
    std::uint64_t value;
    // Copied rather than dereferenced because the position in a byte vector need not be aligned
    // for a u64. The byte order is the host's, as in pack_bloom.
    std::memcpy(&value, at, 8);
    return value;
}

// Fills the record's filter from its stored bytes; see the header.
void unpack_bloom(const std::vector<std::uint8_t>& bytes, inverted_index_metadata& record)
{
    // Two u64 values come before the bits. Anything shorter leaves bloom_bits empty, which
    // bloom_may_hold answers with true.
    if (bytes.size() < 16) {
        return;
    }
    const std::uint64_t n = read_u64(bytes.data());
    // ceil(n / 8) without the overflow of n + 7.
    const std::uint64_t packed = n / 8 + (n % 8 != 0 ? 1 : 0);
    // The bit count must account for every remaining byte: n = 10 needs 2 packed bytes, so 18 in
    // all. This check also bounds the resize below, which would otherwise trust n.
    if (packed != bytes.size() - 16) {
        return;
    }
    record.bloom_hash_count = read_u64(bytes.data() + 8);
    // n is at most eight times the document's own byte count here.
    record.bloom_bits.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Bit 10, for example, is bit 2 of byte 17, because 16 + 10 / 8 = 17 and 10 % 8 = 2.
        record.bloom_bits[i] = (bytes[16 + i / 8] >> (i % 8)) & 1u;
    }
}

inverted_index_metadata record_of(const json::value& value)
{
    if (!value.is_object()) {
        fail(json::error::not_object);
    }
    const auto& object = value.get_object();
    inverted_index_metadata record;
    const auto& name = member(object, "segment_name");
    if (!name.is_string()) {
        fail(json::error::not_string);
    }
    record.segment_name = std::string(name.get_string());
    record.size = number_of(member(object, "size"));
    // Narrowing through uint32 keeps the low 32 bits, so a stored -1 comes back as -1.
    record.num_records =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(number_of(member(object, "num_records"))));
    record.start_rowid = number_of(member(object, "start_rowid"));
    record.end_rowid = number_of(member(object, "end_rowid"));
    const auto& bloom = member(object, "bloom");
    if (!bloom.is_array()) {
        fail(json::error::not_array);
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(bloom.get_array().size());
    for (const auto& element : bloom.get_array()) {
        bytes.push_back(byte_of(element));
    }
    unpack_bloom(bytes, record);
    return record;
}

// r must lie between 1 and 31, as a shift by 32 is undefined. The calls here use 13 and 15.
std::uint32_t rotl32(std::uint32_t x, int r) noexcept
{
    return (x << r) | (x >> (32 - r));
}

} // namespace

inverted_segment_list parse_inverted_index_metadata(const char* data, std::size_t length)
{
    json::error_code error;
    const json::value document = json::parse(json::string_view(data, length), error);
    if (error) {
        throw exception(error.message());
    }
    inverted_segment_list list;
    if (document.is_object()) {
        for (const auto& entry : document.get_object()) {
            list.push_back(record_of(entry.value()));
        }
    } else if (document.is_array()) {
        for (const auto& element : document.get_array()) {
            list.push_back(record_of(element));
        }
    }
    return list;
}

std::vector<std::uint8_t> pack_bloom(std::span<const std::uint8_t> bits, std::uint64_t hash_count)
{
    // The vector starts zeroed, so clear bits and the unused high bits of the last byte need no
    // writing.
    std::vector<std::uint8_t> bytes(16 + (bits.size() + 7) / 8, 0);
    const std::uint64_t n = bits.size();
    std::memcpy(bytes.data(), &n, 8);
    std::memcpy(bytes.data() + 8, &hash_count, 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] != 0) {
            bytes[16 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
    }
    return bytes;
}

std::uint32_t murmur3_x86_32(const void* data, std::uint32_t length, std::uint32_t seed) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t blocks = length / 4;
    std::uint32_t h = seed;
    constexpr std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        std::uint32_t k;
        std::memcpy(&k, bytes + 4 * i, 4);
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const std::uint8_t* tail = bytes + 4 * blocks;
    std::uint32_t k = 0;
    // The one to three bytes left after the 4-byte blocks are gathered into k and mixed once, at
    // case 1. A 7-byte term has one block and enters at case 3; a multiple of 4 skips the switch.
    switch (length & 3) {
    case 3: k ^= static_cast<std::uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<std::uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
    }
    h ^= length;
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

bool bloom_may_hold(const inverted_index_metadata& record, std::string_view term) noexcept
{
    const std::uint64_t n = record.bloom_bits.size();
    // Without a usable filter nothing rules the term out: the segment is
    // searched rather than skipped, so no row that holds the term is lost.
    if (n == 0) {
        return true;
    }
    // Seeds are 32 bits wide, so probes past 2^32 repeat earlier ones.
    const std::uint64_t probes = std::min<std::uint64_t>(record.bloom_hash_count, std::uint64_t{1} << 32);
    for (std::uint64_t i = 0; i < probes; ++i) {
        const std::uint32_t h =
            murmur3_x86_32(term.data(), static_cast<std::uint32_t>(term.size()), static_cast<std::uint32_t>(i));
        // One clear bit proves the term was not added to the filter. The reverse does not hold:
        // other terms may have set all the probed bits, so true means only that the segment must
        // be searched.
        if (record.bloom_bits[h % n] == 0) {
            return false;
        }
    }
    return true;
}

icm::vector<std::string> select_segments(std::span<const inverted_index_metadata> list,
                                         std::span<const std::string> terms)
{
    icm::vector<std::string> lowered;
    lowered.reserve(terms.size());
    for (const auto& term : terms) {
        std::string low = term;
        for (char& c : low) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        lowered.push_back(std::move(low));
    }
    icm::vector<std::string> names;
    for (const auto& record : list) {
        for (const auto& term : lowered) {
            if (bloom_may_hold(record, term)) {
                names.push_back(record.segment_name);
                // One admitted term is enough. Going on would add the same record's name again for
                // each further match.
                break;
            }
        }
    }
    return names;
}

} // namespace vdb_v3::impl
