/*
 * Builds the byte images of a segmented word index from rows of text. index_of drives the work: it
 * cuts the rows into ranges, collects each range's words through words_of, then passes the word
 * map to segment_bytes and its keys to bloom_bytes. trie_section and posting_table walk the same
 * ordered map separately, so the offsets in the trie match the table only while both keep that
 * order and count one entry plus the rows per list. Integers are stored in the machine's own byte
 * order.
 */
#include "support/former/text_index_writer.hpp"

#include <cstring>
#include <deque>
#include <set>

#include "vdb_v3/inverted_index_metadata.hpp"

namespace former_text_index_writer {

namespace {

// Callers name T explicitly, because its size alone decides how many bytes reach the layout.
template <typename T>
void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_text(std::string& out, const std::string& text)
{
    put<std::uint64_t>(out, text.size());
    out += text;
}

// Escapes only quotes and backslashes; control characters pass through as they are, so names and
// ids must not contain them.
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::string current;
    // The added space ends the last word, so no separate flush is needed after the loop.
    for (const char c : text + " ") {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!current.empty()) {
                words.push_back(current);
            }
            current.clear();
        } else {
            // Lowers ASCII letters only; other bytes, a carriage return included, stay in the word
            // unchanged.
            current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return words;
}

// With "a" in rows 0 and 2 and "b" in row 1 the table is 2, 0, 2, 1, 1, so the lists start at 0
// and 3.
std::vector<std::uint32_t> posting_table(const term_rows& postings)
{
    std::vector<std::uint32_t> table;
    for (const auto& [term, rows] : postings) {
        table.push_back(static_cast<std::uint32_t>(rows.size()));
        table.insert(table.end(), rows.begin(), rows.end());
    }
    return table;
}

std::string trie_section(const term_rows& postings)
{
    struct node {
        // -1 marks a node where no term ends; 0 cannot, being the first list's offset.
        std::int32_t value = -1;
        std::map<char, int> children;
    };
    std::vector<node> nodes(1);
    std::int32_t list_at = 0;
    for (const auto& [term, rows] : postings) {
        int at = 0;
        for (const char c : term) {
            const auto found = nodes[at].children.find(c);
            if (found == nodes[at].children.end()) {
                const int created = static_cast<int>(nodes.size());
                // Children are linked by index because emplace_back may move the nodes.
                nodes[at].children[c] = created;
                nodes.emplace_back();
                at = created;
            } else {
                at = found->second;
            }
        }
        nodes[at].value = list_at;
        list_at += 1 + static_cast<std::int32_t>(rows.size());
    }
    std::string out;
    std::int32_t checksum = 0;
    std::deque<int> queue{0};
    while (!queue.empty()) {
        const node& n = nodes[queue.front()];
        queue.pop_front();
        put<std::int32_t>(out, n.value);
        // One byte holds the count, so a node may have at most 255 children.
        put<std::uint8_t>(out, static_cast<std::uint8_t>(n.children.size()));
        checksum ^= n.value ^ static_cast<std::int32_t>(n.children.size());
        for (const auto& [label, child] : n.children) {
            out += label;
            // The signed widening makes a label of 0xE9 enter as -23, whether or not plain char is
            // signed.
            checksum ^= static_cast<std::int32_t>(static_cast<std::int8_t>(label));
            // Queued in label order, the order the labels were just written, so a reader can pair
            // each later node with its parent from the counts alone.
            queue.push_back(child);
        }
    }
    put<std::int32_t>(out, checksum);
    return out;
}

std::string segment_bytes(const segment_header& header, const std::string& trie,
                          const std::vector<std::uint32_t>& table, char reserved)
{
    std::string out;
    put_text(out, header.name);
    put<std::uint64_t>(out, header.size);
    put<std::uint32_t>(out, header.count);
    put_text(out, header.first_text);
    put_text(out, header.second_text);
    for (const auto v : header.values) {
        put<std::uint64_t>(out, v);
    }
    put_text(out, trie);
    out.append(100, reserved);
    // The byte length covers the element count too: five elements give 24.
    put<std::uint64_t>(out, 4 + 4 * table.size());
    put<std::uint32_t>(out, static_cast<std::uint32_t>(table.size()));
    for (const auto v : table) {
        put<std::uint32_t>(out, v);
    }
    return out;
}

std::string segment_bytes(const std::string& name, const term_rows& postings)
{
    segment_header header;
    header.name = name;
    // Counts distinct terms, not rows.
    header.count = static_cast<std::uint32_t>(postings.size());
    return segment_bytes(header, trie_section(postings), posting_table(postings));
}

// `bits` must not be zero, since each hash is reduced modulo it.
std::vector<std::uint8_t> bloom_bytes(const std::vector<std::string>& terms, std::uint64_t bits, std::uint64_t k)
{
    std::vector<std::uint8_t> out(16 + (bits + 7) / 8, 0);
    std::memcpy(out.data(), &bits, 8);
    std::memcpy(out.data() + 8, &k, 8);
    for (const auto& term : terms) {
        for (std::uint64_t seed = 0; seed < k; ++seed) {
            const auto bit = vdb_v3::impl::murmur3_x86_32(term.data(), static_cast<std::uint32_t>(term.size()),
                                                          static_cast<std::uint32_t>(seed)) %
                             bits;
            // Bit 13 lands in the second byte after the 16-byte header, with mask 32.
            out[16 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    return out;
}

std::string metadata_document(const std::vector<segment_record>& records)
{
    std::string out = "{";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (i != 0) {
            out += ",";
        }
        out += json_string(r.name) + ":{\"segment_name\":" + json_string(r.name) +
               ",\"size\":100,\"num_records\":" + std::to_string(r.records) +
               ",\"start_rowid\":" + std::to_string(r.start_row) + ",\"end_rowid\":" + std::to_string(r.end_row) +
               ",\"bloom\":[";
        for (std::size_t b = 0; b < r.bloom.size(); ++b) {
            // to_string promotes the byte to int, so it prints as a decimal number.
            out += (b ? "," : "") + std::to_string(r.bloom[b]);
        }
        out += "]}";
    }
    return out + "}";
}

std::string text_tensor_meta(std::int64_t length, const std::vector<std::string>& inverted_ids,
                             const std::vector<std::string>& hnsw_ids)
{
    std::string indexes;
    for (const auto& id : inverted_ids) {
        // Both loops test the shared string, so the comma is right even when either list is empty.
        indexes += (indexes.empty() ? "" : ",") + std::string("{\"id\":") + json_string(id) +
                   ",\"type\":\"inverted_index\",\"additional_params\":{\"bloom_filter_size\":4096}}";
    }
    for (const auto& id : hnsw_ids) {
        indexes += (indexes.empty() ? "" : ",") + std::string("{\"id\":") + json_string(id) +
                   ",\"type\":\"hnsw\",\"distance\":\"cosine_similarity\"}";
    }
    return "{\"htype\":\"text\",\"dtype\":\"str\",\"length\":" + std::to_string(length) +
           ",\"min_shape\":[1],\"max_shape\":[1],\"sample_compression\":null,\"chunk_compression\":null,"
           "\"is_link\":false,\"is_sequence\":false,\"links\":{},\"vdb_indexes\":[" +
           indexes + "]}";
}

// `rows_per_segment` must be positive or the loop never advances. Five rows in segments of two
// give [0,2), [2,4) and [4,5); no texts give no segments.
written_index index_of(const std::vector<std::string>& texts, std::uint64_t rows_per_segment, std::uint64_t bloom_bits,
                       std::uint64_t k)
{
    written_index written;
    for (std::uint64_t start = 0; start < texts.size(); start += rows_per_segment) {
        const auto end = std::min<std::uint64_t>(start + rows_per_segment, texts.size());
        std::map<std::string, std::vector<std::uint32_t>> postings;
        for (std::uint64_t row = start; row < end; ++row) {
            std::set<std::string> seen;
            for (const auto& word : words_of(texts[row])) {
                // A word repeated within a row is posted once, and rows stay ascending in each
                // list. Row numbers count from the first text, not from the segment's start.
                if (seen.insert(word).second) {
                    postings[word].push_back(static_cast<std::uint32_t>(row));
                }
            }
        }
        std::vector<std::string> terms;
        for (const auto& [term, rows] : postings) {
            terms.push_back(term);
        }
        segment_record record;
        record.name = "seg" + std::to_string(written.records.size());
        record.start_row = start;
        record.end_row = end;
        record.records = static_cast<std::int32_t>(end - start);
        record.bloom = bloom_bytes(terms, bloom_bits, k);
        // Must come before the move below, which empties the record's name.
        written.segments[record.name] = segment_bytes(record.name, postings);
        written.records.push_back(std::move(record));
    }
    return written;
}

} // namespace former_text_index_writer
