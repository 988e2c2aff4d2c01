#include "vdb_v3/inverted_index.hpp"

#include <cstring>

#include "vdb_v3/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

void put_u64(std::string& out, std::uint64_t value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A JSON string literal of `text`: quotes, backslashes and control bytes are
// escaped, every other byte is kept.
void put_json_string(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// m and k as u64, then the bits packed least significant first.
std::vector<std::uint8_t> bloom_bytes(const inverted_index_metadata& entry)
{
    std::vector<std::uint8_t> bytes(16 + (entry.bloom.size() + 7) / 8, 0);
    const std::uint64_t m = entry.bloom.size();
    std::memcpy(bytes.data(), &m, 8);
    std::memcpy(bytes.data() + 8, &entry.hash_count, 8);
    for (std::size_t j = 0; j < entry.bloom.size(); ++j)
        if (entry.bloom[j] != 0)
            bytes[16 + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
    return bytes;
}

bool bloom_admits(const inverted_index_metadata& entry, std::string_view token)
{
    const std::uint64_t m = entry.bloom.size();
    if (m == 0)
        return false;
    for (std::uint64_t j = 0; j < entry.hash_count; ++j) {
        const std::uint32_t h =
            murmur3_x86_32(token.data(), static_cast<std::uint32_t>(token.size()), static_cast<std::uint32_t>(j));
        if (entry.bloom[h % m] == 0)
            return false;
    }
    return true;
}

std::uint32_t rotl32(std::uint32_t x, int r) noexcept
{
    return (x << r) | (x >> (32 - r));
}

} // namespace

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

inverted_segment load_segment(std::string name, const base::read_buffer& buffer)
{
    return {std::move(name), read_segment_data({buffer.data(), buffer.size()})};
}

std::vector<std::string> text_tokens(std::string_view text)
{
    std::vector<std::string> tokens;
    std::string current;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            if (!current.empty())
                tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += lower_ascii(c);
        }
    }
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

inverted_index::inverted_index(const std::vector<std::pair<std::string, base::read_buffer>>& segments,
                               std::int32_t index_kind, const std::vector<inverted_index_metadata>& metadata)
{
    if (index_kind != 1)
        throw invalid_operation("HNSW index does not support loading from inverted index.");
    for (const auto& entry : metadata)
        metadata_[entry.segment_name] = entry;
    for (const auto& [name, buffer] : segments)
        segments_.push_back(load_segment(name, buffer));
}

std::string inverted_index::serialize() const
{
    std::string json = "{";
    bool first = true;
    for (const auto& [name, entry] : metadata_) {
        if (!first)
            json += ',';
        first = false;
        put_json_string(json, name);
        json += ":{\"segment_name\":";
        put_json_string(json, entry.segment_name);
        json += ",\"size\":" + std::to_string(entry.size);
        json += ",\"num_records\":" + std::to_string(entry.num_records);
        json += ",\"start_rowid\":" + std::to_string(entry.start_rowid);
        json += ",\"end_rowid\":" + std::to_string(entry.end_rowid);
        json += ",\"bloom\":[";
        const auto bytes = bloom_bytes(entry);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i != 0)
                json += ',';
            json += std::to_string(bytes[i]);
        }
        json += "]}";
    }
    json += '}';
    std::string out;
    put_u64(out, json.size());
    out += json;
    put_u64(out, pending_segment_names_.size());
    for (const auto& name : pending_segment_names_) {
        out += name;
        out += '\n';
    }
    return out;
}

std::vector<icm::roaring> inverted_index::search(const std::vector<std::vector<std::string>>& token_lists) const
{
    std::vector<icm::roaring> result;
    if (segments_.empty())
        return result;
    for (const auto& list : token_lists) {
        icm::roaring rows;
        // A list without a string asks for no word.
        const std::vector<std::string> tokens = list.empty() ? std::vector<std::string>{} : text_tokens(list.front());
        for (const auto& token : tokens) {
            for (const auto& segment : segments_) {
                const auto found = metadata_.find(segment.name);
                if (found == metadata_.end())
                    throw exception("Segment metadata not found: " + segment.name);
                if (!bloom_admits(found->second, token))
                    continue;
                for (const std::uint32_t row : segment.data.rows_of(token))
                    rows.add(row);
            }
        }
        result.push_back(std::move(rows));
    }
    return result;
}

} // namespace vdb_v3::impl
