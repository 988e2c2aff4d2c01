/*
 * Parses the small files that describe a dataset's tensors, chunk sets and sequences, and checks
 * the names that later become paths. read_dataset_meta runs tensor keys through is_relative_key,
 * which applies is_plain_name to each part. The two encoder-style readers add to the container
 * they are given instead of replacing its contents.
 */
#include "vek/commit_files.hpp"

#include <algorithm>

#include "vek/byte_cursor.hpp"
#include "vek/errors.hpp"

namespace vek {

bool is_plain_name(std::string_view name) noexcept
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The key "a/b" passes as "a" and then "b". The keys "/a", "a//b" and "a/" all fail, because each
// yields an empty part, as does the empty key itself.
bool is_relative_key(std::string_view key) noexcept
{
    // Keys of grouped tensors hold '/' between their parts; each part must be
    // a plain name, so the key stays below its commit directory.
    while (true) {
        const auto slash = key.find('/');
        if (!is_plain_name(key.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        key = key.substr(slash + 1);
    }
}

dataset_meta read_dataset_meta(const icm::const_simd_json& value)
{
    dataset_meta meta;
    // A missing or empty description, or one without a tensor array, gives a dataset without
    // tensors and no error.
    if (!value.is_object() || value.size() == 0) {
        return meta;
    }
    const auto keys = value.find("tensors");
    if (!keys || !keys->is_array()) {
        return meta;
    }
    std::vector<std::string> hidden;
    if (const auto listed = value.find("hidden_tensors"); listed && !listed->is_null_or_empty_object()) {
        for (const auto& key : listed->elements()) {
            if (key.is_string()) {
                hidden.push_back(key.as_string());
            }
        }
    }
    const auto names = value.find("tensor_names");
    for (const auto& element : keys->elements()) {
        if (!element.is_string()) {
            continue;
        }
        std::string key = element.as_string();
        if (!is_relative_key(key)) {
            throw dataset_corrupted("tensor key is not a relative directory");
        }
        // The name falls back to the key. tensor_names maps names to keys, so it is searched by
        // value, and the first match wins.
        std::string name = key;
        if (names && names->is_object()) {
            for (const auto& [member, target] : names->members()) {
                if (target.is_string() && target.get_string() == key) {
                    name = std::string(member);
                    break;
                }
            }
        }
        // Hidden tensors are matched by key, not by display name, and each tensor lands in exactly
        // one of the two lists.
        auto& list = std::find(hidden.begin(), hidden.end(), key) != hidden.end() ? meta.hidden_tensors : meta.tensors;
        list.push_back({std::move(name), std::move(key)});
    }
    return meta;
}

// The parts are joined as they are, so commit_directory must be empty or already end in a slash.
std::string tensor_directory(const std::string& commit_directory, const std::string& key)
{
    return commit_directory + key + "/";
}

// Items are separated by commas and each reads name, name:commit or name:commit:key. The text
// "c1,c2:ab,c3:ab:img" gives c1 an empty home, c2 the commit "ab", and c3 the commit "ab" with the
// key "img".
void read_chunk_set(std::unordered_map<std::string, chunk_home>& set, std::string_view text)
{
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        const auto first = item.find(':');
        const std::string_view name = item.substr(0, first);
        chunk_home home;
        if (first != std::string_view::npos) {
            const std::string_view rest = item.substr(first + 1);
            const auto second = rest.find(':');
            home.commit_id = std::string(rest.substr(0, second));
            if (second != std::string_view::npos) {
                // Only the first two colons separate fields; further ones stay in the key.
                home.key = std::string(rest.substr(second + 1));
            }
        }
        // The first entry for a name is kept, including one that was in the set before the call.
        set.try_emplace(std::string(name), std::move(home));
    }
}

void read_sequence_encoder(sequence_encoder& encoder, std::span<const std::uint8_t> bytes)
{
    const impl::byte_cursor file(bytes);
    // An empty file clears the version but leaves the entries untouched.
    if (file.size() == 0) {
        encoder.version.clear();
        return;
    }
    const std::uint64_t start = 1 + std::uint64_t{file.u8(0)};
    if (start > file.size()) {
        throw dataset_corrupted("sequence index is truncated");
    }
    encoder.version.assign(reinterpret_cast<const char*>(file.at(1)), start - 1);
    // Each entry is a 64-bit value followed by a 32-bit one, 12 bytes in all. With a 5-byte
    // version, start is 6 and a 32-byte file gives 26 / 12 = 2 entries; the 2 bytes left over are
    // ignored.
    const std::uint64_t count = (file.size() - start) / 12;
    encoder.entries.reserve(encoder.entries.size() + count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t at = start + 12 * k;
        encoder.entries.push_back({file.u64(at), file.u32(at + 8)});
    }
}

} // namespace vek
