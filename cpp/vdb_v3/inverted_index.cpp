/*
 * Loads named text segments, answers word searches over them and writes the metadata table out as
 * bytes. Segments sit in an immutable list behind a shared pointer: readers take a snapshot under
 * a mutex and work without it, and an append swaps in a longer copy. A search splits its text into
 * tokens, uses each segment's metadata to rule segments out, and gathers rows from the rest. The
 * metadata table is filled at construction and is not covered by that mutex.
 */
#include "vdb_v3/inverted_index.hpp"

#include <cstring>

#include "distance/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

// Appends the eight bytes in the machine's own byte order.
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
        // Where char is signed, bytes from 0x80 up would compare as negative and be taken for
        // control bytes without this cast.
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

} // namespace

inverted_segment load_segment(std::string name, const base::read_buffer& buffer)
{
    return {std::move(name), read_segment_data({buffer.data(), buffer.size()})};
}

// Splits on ASCII whitespace only, so punctuation stays in its token. In "new  york" the second
// space finds `current` empty and adds nothing, leaving two tokens.
std::vector<std::string> text_tokens(std::string_view text)
{
    std::vector<std::string> tokens;
    std::string current;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            if (!current.empty()) {
                tokens.push_back(std::move(current));
            }
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            current.clear();
        } else {
            current += lower_ascii(c);
        }
    }
    if (!current.empty()) {
        tokens.push_back(std::move(current));
    }
    return tokens;
}

inverted_index::inverted_index(const std::vector<named_segment>& segments, std::int32_t index_kind,
                               const std::vector<inverted_index_metadata>& metadata)
{
    if (index_kind != 1) {
        throw invalid_operation("HNSW index does not support loading from inverted index.");
    }
    for (const auto& entry : metadata) {
        // When two entries share a segment name, the later one replaces the earlier.
        metadata_[entry.segment_name] = entry;
    }
    auto loaded = std::make_shared<std::vector<std::shared_ptr<const inverted_segment>>>();
    for (const auto& [name, buffer] : segments) {
        loaded->push_back(std::make_shared<const inverted_segment>(load_segment(name, buffer)));
    }
    segments_ = std::move(loaded);
}

inverted_index::segment_snapshot inverted_index::segments() const
{
    // The lock covers only the copy of the pointer; the returned snapshot keeps its segments alive
    // after a later append.
    std::lock_guard lock(segments_mutex_);
    return segments_;
}

void inverted_index::add_segments(std::span<const named_segment> segments)
{
    for (const auto& [name, buffer] : segments) {
        // Read outside the lock: a search need not wait for a decode.
        auto segment = std::make_shared<const inverted_segment>(load_segment(name, buffer));
        std::lock_guard lock(segments_mutex_);
        // Copies pointers, not segment data, and leaves the old list untouched for searches still
        // holding it. Copying and replacing under one lock keeps concurrent appends from losing
        // each other's segment. Each segment is published separately, so if a later one fails to
        // load, the earlier ones stay.
        auto grown = std::make_shared<std::vector<std::shared_ptr<const inverted_segment>>>(*segments_);
        grown->push_back(std::move(segment));
        segments_ = std::move(grown);
    }
}

bool inverted_index::has_segments() const
{
    return !segments()->empty();
}

std::vector<std::string> inverted_index::segment_names() const
{
    // The snapshot is held for the loop: an append may replace it meanwhile.
    const auto held = segments();
    std::vector<std::string> names;
    for (const auto& segment : *held) {
        names.push_back(segment->name);
    }
    return names;
}

inverted_segment_list inverted_index::metadata_list() const
{
    inverted_segment_list list;
    for (const auto& [name, entry] : metadata_) {
        list.push_back(entry);
    }
    return list;
}

// Layout: JSON length, JSON object, count of pending names, then each name ended by a newline.
// Segment contents are not written. An empty metadata table gives "{}" and a length of 2.
std::string inverted_index::serialize() const
{
    std::string json = "{";
    bool first = true;
    for (const auto& [name, entry] : metadata_) {
        if (!first) {
            json += ',';
        }
        first = false;
        put_json_string(json, name);
        json += ":{\"segment_name\":";
        put_json_string(json, entry.segment_name);
        json += ",\"size\":" + std::to_string(entry.size);
        json += ",\"num_records\":" + std::to_string(entry.num_records);
        json += ",\"start_rowid\":" + std::to_string(entry.start_rowid);
        json += ",\"end_rowid\":" + std::to_string(entry.end_rowid);
        json += ",\"bloom\":[";
        const auto bytes = pack_bloom(entry.bloom_bits, entry.bloom_hash_count);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i != 0) {
                json += ',';
            }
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

// Tokens are combined as a union: a list starting with "red car" gets the rows holding either
// word. Only the first string of each list is read.
std::vector<icm::roaring> inverted_index::search(const std::vector<std::vector<std::string>>& token_lists) const
{
    std::vector<icm::roaring> result;
    const auto held = segments();
    if (held->empty()) {
        return result;
    }
    for (const auto& list : token_lists) {
        icm::roaring rows;
        // A list without a string asks for no word.
        const std::vector<std::string> tokens = list.empty() ? std::vector<std::string>{} : text_tokens(list.front());
        for (const auto& token : tokens) {
            for (const auto& segment : *held) {
                const auto found = metadata_.find(segment->name);
                // Each held segment needs a metadata entry under its own name; a missing one fails
                // the whole search once a token is tested.
                if (found == metadata_.end()) {
                    throw exception("Segment metadata not found: " + segment->name);
                }
                // A Bloom filter can report a word that is absent but does not miss one that was
                // added, so a negative answer skips the lookup and a positive one still needs it.
                if (!bloom_may_hold(found->second, token)) {
                    continue;
                }
                for (const std::uint32_t row : segment->data.rows_of(token)) {
                    rows.add(row);
                }
            }
        }
        // Lists without tokens add an empty bitmap too, so result i answers token list i whenever
        // there are segments.
        result.push_back(std::move(rows));
    }
    return result;
}

} // namespace vdb_v3::impl
