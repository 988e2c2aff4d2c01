/*
 * Turns the stored bytes of a text index segment into a term trie and a posting table, and looks
 * up the rows of a term in them. Reading goes front to back through field_reader, and the trie
 * section is parsed into a flat node array. A term's node value is an index into the posting
 * table. The lookup relies on read_segment_data having checked those indexes and the row counts
 * behind them.
 */
#include "vdb_v3/text_segment.hpp"

#include <cstring>
#include <deque>

#include "base/bounded_read.hpp"
#include "distance/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

// Reads fields one after the other, each checked against the buffer.
class field_reader {
public:
    explicit field_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <typename T>
    T number()
    {
        // The check comes before the copy, and the offset moves only after both. memcpy is used
        // because a field may start at an unaligned address.
        format::require_bytes(bytes_, offset_, sizeof(T));
        T value;
        std::memcpy(&value, bytes_.data() + offset_, sizeof value);
        offset_ += static_cast<std::int64_t>(sizeof(T));
        return value;
    }

    // Returns a view into the buffer, not a copy, so the buffer must outlive the result.
    std::span<const std::uint8_t> bytes(std::uint64_t n)
    {
        format::require_bytes(bytes_, offset_, n);
        const auto span = bytes_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(n));
        offset_ += static_cast<std::int64_t>(n);
        return span;
    }

    std::string text() { return text_of(bytes(number<std::uint64_t>())); }

    static std::string text_of(std::span<const std::uint8_t> span)
    {
        return {reinterpret_cast<const char*>(span.data()), span.size()};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::int64_t offset_ = 0;
};

} // namespace

// Uses the node array as its own queue: the loop visits nodes by index while children are appended
// at the end. Each node consumes at least five bytes, so a damaged section runs out of bytes and
// throws instead of looping on.
term_trie term_trie::parse(std::span<const std::uint8_t> section)
{
    term_trie trie;
    trie.nodes_.push_back({});
    std::uint64_t p = 0;
    std::int32_t checksum = 0;
    const auto at = [&](std::uint64_t offset, std::uint64_t n) {
        format::require_bytes(section, static_cast<std::int64_t>(offset), n);
        return section.data() + offset;
    };
    // Nodes are parsed in the order they were queued, which is their index.
    for (std::size_t next = 0; next < trie.nodes_.size(); ++next) {
        std::int32_t value;
        std::memcpy(&value, at(p, 4), 4);
        const std::uint8_t count = *at(p + 4, 1);
        checksum ^= value ^ count;
        trie.nodes_[next].value = value;
        trie.nodes_[next].child_count = count;
        // The children are appended next, so the first one lands at the current size. A root with
        // two children gets first_child 1 and puts them at 1 and 2; the children of node 1 then
        // start at 3.
        trie.nodes_[next].first_child = static_cast<std::uint32_t>(trie.nodes_.size());
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t label = *at(p + 5 + i, 1);
            // The label is sign-extended, so one of 0x80 or above also flips the upper 24 bits:
            // 0xE9 enters as -23.
            checksum ^= static_cast<std::int32_t>(static_cast<std::int8_t>(label));
            node child;
            child.label = label;
            // Appending may move the array, which is why nodes are addressed by index here and not
            // through a kept reference.
            trie.nodes_.push_back(child);
        }
        // Four bytes of value, one of count, then the labels: a node with two children takes 7.
        p += 5 + count;
    }
    std::int32_t stored;
    std::memcpy(&stored, at(p, 4), 4);
    if (stored != checksum) {
        throw exception("Trie Deserialization checksum mismatch");
    }
    return trie;
}

std::int32_t term_trie::find(std::string_view term) const noexcept
{
    // Node 0 is the root, which parse puts in first. An empty term takes no step and yields the
    // root's value.
    std::uint32_t current = 0;
    for (const char c : term) {
        const auto label = static_cast<std::uint8_t>(lower_ascii(c));
        const node& n = nodes_[current];
        bool found = false;
        for (std::uint32_t i = 0; i < n.child_count; ++i) {
            if (nodes_[n.first_child + i].label == label) {
                current = n.first_child + i;
                found = true;
                break;
            }
        }
        if (!found) {
            return -1;
        }
    }
    // A term that is only the beginning of longer ones reaches a node whose value is -1, the same
    // answer as for an unknown term.
    return nodes_[current].value;
}

std::span<const std::uint32_t> segment_data::rows_of(std::string_view term) const noexcept
{
    const std::int32_t v = terms.find(term);
    if (v < 0 || static_cast<std::uint64_t>(v) >= postings.size()) {
        return {};
    }
    // Element v is the count and the rows start right after it. With postings 2, 7, 9, 1, 4, value
    // 0 gives rows 7 and 9, and value 3 gives row 4. The span is valid only while postings is
    // unchanged.
    return {postings.data() + v + 1, postings[static_cast<std::size_t>(v)]};
}

segment_data read_segment_data(std::span<const std::uint8_t> bytes)
{
    field_reader reader(bytes);
    segment_data data;
    data.header.name = reader.text();
    data.header.size = reader.number<std::uint64_t>();
    data.header.count = reader.number<std::uint32_t>();
    data.header.first_text = reader.text();
    data.header.second_text = reader.text();
    for (auto& value : data.header.values) {
        value = reader.number<std::uint64_t>();
    }
    data.terms = term_trie::parse(reader.bytes(reader.number<std::uint64_t>()));
    // Steps over the reserved bytes, which must still be present.
    reader.bytes(100);

    // A reader of its own keeps posting reads inside their section.
    field_reader postings(reader.bytes(reader.number<std::uint64_t>()));
    const auto count = postings.number<std::uint32_t>();
    // Widened before multiplying: in 32 bits a count of 2^30 times 4 would wrap to 0. Taking the
    // bytes before the resize also makes a false count throw before memory is allocated for it.
    const auto elements = postings.bytes(static_cast<std::uint64_t>(count) * 4);
    data.postings.resize(count);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (count != 0) {
        std::memcpy(data.postings.data(), elements.data(), elements.size());
    }

    // Every term's list, count and rows, lies inside the table.
    for (const auto& node : data.terms.nodes()) {
        if (node.value == -1) {
            continue;
        }
        const auto v = static_cast<std::uint64_t>(static_cast<std::uint32_t>(node.value));
        // The order matters: v must be below count before it indexes postings and before count - v
        // - 1 is computed, which would otherwise wrap. In a table of 5 elements, a list at 3 may
        // hold at most 5 - 3 - 1 = 1 row.
        if (node.value < 0 || v >= count || data.postings[v] > count - v - 1) {
            throw exception("Text index segment '" + data.header.name + "' names posting list " +
                            std::to_string(node.value) + " outside its table of " + std::to_string(count) +
                            " elements");
        }
    }
    return data;
}

} // namespace vdb_v3::impl
