/*
 * Resolves the texts of a text search to row ids. Each text is reduced to one term, blocks whose
 * token range does not cover the term are passed over, and in the others a binary search picks the
 * single segment that can hold it. That segment is fetched and its loaded arrays are searched for
 * an equal key on a background queue. The result has one inner list per query group, in group
 * order, with one promise per segment fetched.
 */
#include "morvenic/index/inverted/posting/block_lookup.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"

namespace morvenic::impl {

namespace {

// The returned string copies the bytes, so it outlives the local element it was read from.
std::string key_text(const nd::array& a)
{
    const nd::array element = a.ndim() == 0 ? a : a[0];
    const auto d = element.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Both ends are inclusive and compared byte by byte: "cat" to "dog" takes "cat", "cow" and "dog"
// but not "dogs".
bool in_range(const std::string& term, const nd::array& start, const nd::array& end)
{
    return key_text(start) <= term && term <= key_text(end);
}

} // namespace

std::vector<std::vector<row_ids_promise>> lookup_tokens(const indexed_block_list& blocks,
                                                        const query_core::text_search_info& search_info,
                                                        std::int32_t index_kind, const part_loader& fetch,
                                                        bool whole_value)
{
    const bool whole = whole_value || index_kind == morvenic_core::morvenic_index_type::exact_text;
    std::vector<std::vector<row_ids_promise>> out;
    out.reserve(search_info.query_texts.size());
    for (const auto& group : search_info.query_texts) {
        // Added before any term is formed, so a group that finds nothing still keeps its place as
        // an empty list.
        auto& promises = out.emplace_back();
        for (const std::string& text : group) {
            std::string term;
            if (whole) {
                term = text;
            } else {
                // Only the first word of a text is searched; a text without
                // words searches nothing and so matches no row.
                auto tokens = tokenize(text);
                if (tokens.empty()) {
                    continue;
                }
                term = std::move(tokens.front());
            }
            for (const posting_block& block : blocks) {
                if (!block.data || !in_range(term, block.data->startToken, block.data->endToken)) {
                    continue;
                }
                const auto& parts = block.data->invertedIndexData;
                // The one part that can hold the term: the first that does
                // not end below it.
                const auto part = std::partition_point(
                    parts.begin(), parts.end(), [&](const inverted_data_t& p) { return key_text(p.endToken) < term; });
                // The term can fall into a gap between segments: with a..c and f..h, the term d
                // lands on the second, which starts above it, and nothing is fetched.
                if (part == parts.end() || !in_range(term, part->startToken, part->endToken)) {
                    continue;
                }
                part_search_state<std::string> state{block.rows, {}, query_core::relational_operator::equal};
                state.values.push_back(term);
                promises.push_back(fetch(*part).then(
                    [state = std::move(state)](std::tuple<nd::array, nd::array>&& loaded) {
                        return lookup_in_part<std::string>(loaded, state);
                    },
                    async::targets::on_queue_or_here(async::general_bg_queue())));
            }
        }
    }
    return out;
}

} // namespace morvenic::impl
