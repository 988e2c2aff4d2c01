/*
 * Turns a finished posting map into sample arrays by consuming it from its smallest key upwards.
 * The block's lengths and outer tokens are taken first, then groups are cut off the front of the
 * map until it is empty. Within a group, position i of the tokens, doc ids and frequencies belongs
 * to the same key, so the three lists are filled in step.
 */
#include "morvenic/index/inverted/posting/posting_groups.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "morvenic/index/inverted/posting/chunk_hashmap.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"

namespace morvenic::impl {

namespace {

template <typename T>
nd::array key_scalar(const T& key)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return nd::make_string_array(key);
    } else {
        return nd::array(key);
    }
}

template <typename T>
using key_list = std::conditional_t<std::is_same_v<T, std::string>, nd::string_list, icm::vector<T>>;

template <typename T>
nd::array key_samples(key_list<T>&& keys)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return nd::make_string_vector_array(std::move(keys));
    } else {
        return nd::impl::make_vector_array(std::move(keys));
    }
}

// Takes the `count` smallest keys out of `map`; `count` must be from 1 to the map's size, as each
// step extracts the first node unchecked.
template <typename T>
posting_group_samples cut_group(chunk_map<T>& map, std::size_t count)
{
    posting_group_samples g;
    key_list<T> keys;
    keys.reserve(count);
    icm::vector<nd::array> doc_ids;
    icm::vector<nd::array> frequencies;
    doc_ids.reserve(count);
    frequencies.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Extracting hands over the node with a modifiable key, which can then be moved out, and
        // frees each node at the end of its step, so the map shrinks as the samples grow.
        auto node = map.extract(map.begin());
        icm::vector<std::int32_t> rows;
        icm::vector<std::int32_t> tf;
        rows.reserve(node.mapped().size());
        tf.reserve(node.mapped().size());
        for (const posting& p : node.mapped()) {
            rows.push_back(p.row);
            tf.push_back(p.frequency);
        }
        doc_ids.push_back(nd::impl::make_vector_array(std::move(rows)));
        frequencies.push_back(nd::impl::make_vector_array(std::move(tf)));
        // Both end tokens are read before the key is moved away below; in a group of one key they
        // are equal.
        if (k == 0) {
            g.start_token = key_scalar(node.key());
        }
        if (k + 1 == count) {
            g.end_token = key_scalar(node.key());
        }
        keys.push_back(std::move(node.key()));
    }
    g.tokens = key_samples<T>(std::move(keys));
    g.doc_ids = nd::impl::make_dynamic_array(std::move(doc_ids));
    g.term_frequencies = nd::impl::make_dynamic_array(std::move(frequencies));
    return g;
}

} // namespace

// The floor of 1000 holds up to 10,000 rows; 250,000 rows give 5000 keys and 1,000,000 give
// 10,000.
std::int32_t posting_group_size(std::uint64_t rows)
{
    const double scaled = 10.0 * std::sqrt(static_cast<double>(rows));
    return std::max<std::int32_t>(1000, static_cast<std::int32_t>(std::trunc(scaled)));
}

template <typename T>
block_posting_samples cut_block_postings(build_hashmap_result<T>& result, std::uint64_t rows)
{
    block_posting_samples out;
    out.average_document_length = result.average_document_length;
    out.document_lengths = nd::impl::make_vector_array(std::move(result.document_lengths));
    // A moved-from container has no guaranteed content, so it is emptied explicitly, as is the map
    // below.
    result.document_lengths = {};
    chunk_map<T> map = std::move(result.hashmap);
    result.hashmap.clear();
    // A block without keys still returns its document lengths and average.
    if (map.empty()) {
        return out;
    }
    // Read now, since the loop below empties the map.
    out.start_token = key_scalar(map.begin()->first);
    out.end_token = key_scalar(map.rbegin()->first);
    // The size follows from the row count, not the key count: 2500 keys at size 1000 make groups
    // of 1000, 1000 and 500.
    const auto size = static_cast<std::size_t>(posting_group_size(rows));
    out.groups.reserve((map.size() + size - 1) / size);
    while (!map.empty()) {
        out.groups.push_back(cut_group(map, std::min(size, map.size())));
    }
    return out;
}

#define MORVENIC_DEFINE_CUT_BLOCK_POSTINGS(T)                                                                          \
    template block_posting_samples cut_block_postings<T>(build_hashmap_result<T>&, std::uint64_t);
// The header declares these instantiations extern, so each key type listed there needs its
// definition here; std::string is not in the shared list and is added separately.
MORVENIC_POSTING_KEY_TYPES(MORVENIC_DEFINE_CUT_BLOCK_POSTINGS)
MORVENIC_DEFINE_CUT_BLOCK_POSTINGS(std::string)

} // namespace morvenic::impl
