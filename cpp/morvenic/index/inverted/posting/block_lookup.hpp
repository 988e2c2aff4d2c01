#pragma once

// Lookups over the stored blocks of an inverted or JSON index: which stored
// parts can hold a match is decided from key ranges alone; the chosen parts
// are loaded through the caller's loader and searched on the general
// background pool. The lookups return at once with one promise of row ids
// per loaded part (unsorted, not de-duplicated) and leave joining to the
// caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/array.hpp"
#include "query_core/search_requests.hpp"

namespace morvenic::impl {

// One applied block as the lookups read it: its row mapping (position within
// the block to dataset row id) and its stored index data, shared with the
// block operation. The caller keeps the list unchanged during a lookup; the
// searches keep copies of what they need.
struct posting_block {
    icm::index_mapping_t<std::uint64_t> rows;
    std::shared_ptr<const inverted_hmaps_t> data;
};

using indexed_block_list = std::vector<posting_block>;
using row_ids = icm::vector<std::uint64_t>;
using row_ids_promise = async::promise<row_ids>;

// A part's keys as a table over its block's positions: element p is 1 + the
// index of the key position p holds, 0 where the part holds none of its
// keys. A search over many of the part's keys then reads one byte per row
// instead of writing a bit per stored position. Empty when the part cannot
// have one: more than `part_ranks::most_keys` keys, or a position under two
// keys (a row of several elements).
struct part_ranks {
    static constexpr std::uint64_t most_keys = 255;
    std::vector<std::uint8_t> ranks;
    // Element k: how many positions the lists of keys below k hold (one
    // more element than keys), so that a search sizes itself without
    // reading the lists.
    std::vector<std::uint64_t> key_starts;
};

// What one part search found, in one of four forms. Any block's matches can
// be given as row ids; a block of consecutive row ids (whose position 0 is
// row id `first_id`, `block_rows` positions in all) gives the block
// positions of its matches instead: as bits when they are many, as a range
// of its part's rank table when the part has one, else as the stored
// position lists themselves.

// The row ids of the matches, unsorted and not de-duplicated.
struct id_matches {
    row_ids ids;
};

// Bit p set for a match at block position p.
struct bit_matches {
    std::uint64_t first_id = 0;
    std::uint64_t block_rows = 0;
    std::vector<std::uint64_t> bits;
};

// The positions p with `ranks->ranks[p]` in [first, first + count), marked
// only when the row set is made. The table is shared with whoever keeps it.
struct rank_matches {
    std::uint64_t first_id = 0;
    std::uint64_t block_rows = 0;
    std::shared_ptr<const part_ranks> ranks;
    std::uint8_t first = 0;
    std::uint8_t count = 0;
};

// The stored position lists (views of the loaded part, checked against the
// block), `count` positions in all.
struct listed_matches {
    std::uint64_t first_id = 0;
    std::uint64_t block_rows = 0;
    std::vector<nd::array> lists;
    std::uint64_t count = 0;
    // Whether the listed positions, read list after list, strictly ascend.
    bool ascending = false;
};

// A default part_matches holds no row ids: nothing found.
using part_matches = std::variant<id_matches, bit_matches, rank_matches, listed_matches>;

// Calls `f(p)` for every position p of the lists, in stored order: lists of
// int32 laid out in memory are read in place (from an aligned copy when they
// lie off int32's alignment), others element by element.
template <typename F>
void for_each_listed_position(const std::vector<nd::array>& lists, F&& f)
{
    icm::vector<std::int32_t> copy;
    for (const nd::array& positions : lists) {
        const std::uint64_t count = positions.ndim() == 0 ? 1 : positions.size();
        if (positions.ndim() == 1 && positions.dtype() == nd::dtype::int32 && positions.is_contiguous() &&
            !positions.is_null_value() && positions.data().size() == count * sizeof(std::int32_t)) {
            for (const std::int32_t p : nd::aligned_elements(positions, copy)) {
                f(static_cast<std::uint32_t>(p));
            }
            continue;
        }
        for (std::uint64_t j = 0; j < count; ++j) {
            f(static_cast<std::uint32_t>(positions.template value<std::int32_t>(j)));
        }
    }
}
using part_matches_promise = async::promise<part_matches>;

// Loads one stored part: its keys (invertedTokenFile) and its doc ids
// (invertedDocidsFile, element i the positions holding key i), keys first.
using part_loader = std::function<async::promise<std::tuple<nd::array, nd::array>>(const inverted_data_t&)>;

// The rank table of the part whose doc ids are `doc_ids`, over a block of
// `block_rows` positions. A position outside the block throws
// morvenic::exception, as a search of the part does.
[[nodiscard]] part_ranks make_part_ranks(const nd::array& doc_ids, std::uint64_t block_rows);

// How a rank table is compared: with the widest instructions the processor
// has, or sixteen bytes at a time as every x86-64 processor can (so that
// tests reach both on any machine).
enum class rank_compare { widest, baseline };

// Sets bit p of `bits` (resized to the table's rows) exactly for the
// positions p whose rank lies in [first, first + count).
void mark_ranked(std::vector<std::uint64_t>& bits, const std::vector<std::uint8_t>& ranks, std::uint8_t first,
                 std::uint8_t count, rank_compare how = rank_compare::widest);

// ORs into words[w], for w in [0, count), the bits of the 64 ranks from
// r + 64 * w on: bit i set when r[64 * w + i] lies in [first, first + n).
void or_ranked_words(std::uint64_t* words, const std::uint8_t* r, std::size_t count, std::uint8_t first, std::uint8_t n,
                     rank_compare how = rank_compare::widest) noexcept;

// The same, storing the bits into words[w] instead of ORing them; returns
// how many bits it set.
std::uint32_t set_ranked_words(std::uint64_t* words, const std::uint8_t* r, std::size_t count, std::uint8_t first,
                               std::uint8_t n, rank_compare how = rank_compare::widest) noexcept;

// The block position bits of a search given as bits or as a rank range
// (bit p for a match at position p, over the block's rows); empty for the
// other forms.
[[nodiscard]] std::vector<std::uint64_t> match_bits(const part_matches& m);

// The rank table of `part` (its doc ids loaded), kept by the caller; null
// when the caller keeps none. With `make` false only a table already kept
// is given, else one is made and kept.
using part_rank_source = std::function<std::shared_ptr<const part_ranks>(
    const inverted_data_t& part, const nd::array& doc_ids, std::uint64_t block_rows, bool make)>;

// What one part search needs, copied so it outlives the lookup.
template <typename T>
struct part_search_state {
    icm::index_mapping_t<std::uint64_t> block_rows;
    // The operand; the upper bound second for between.
    icm::vector<T> values;
    query_core::relational_operator op = query_core::relational_operator::equal;
    // The part searched and where its rank table comes from; a search
    // without them marks the stored positions one by one. The part is held
    // through its block's shared data, so that a search finishing on a
    // worker reads it even when the caller's block list is gone.
    std::shared_ptr<const inverted_data_t> part{};
    part_rank_source ranks{};
};

// The row ids of the loaded part whose keys satisfy `op` against the state's
// values, key by key in key order, within a key in stored order. Positions
// are checked against the block's row mapping: a damaged part throws
// morvenic::exception instead of reading past the mapping.
template <typename T>
row_ids lookup_in_part(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state);

// The same search, giving block positions when the block's rows are
// consecutive row ids: bits when at least one row in 32 matches, else a list.
template <typename T>
part_matches match_in_part(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state);

// Whether a key range [start, end] can hold a key satisfying `op` against
// values (first value x, second y for between).
template <typename T>
using relevance_predicate = bool (*)(const icm::vector<T>& values, const T& start, const T& end);

template <typename T>
relevance_predicate<T> generate_relevance_predicate(query_core::relational_operator op);

// Starts the searches of every part of `blocks` that can hold a key
// satisfying `op` against `values`, in block order and part order.
// No lookup (an empty result) for: an empty value list, between with fewer
// than two values or a lower bound above the upper, two values with another
// operator, a NaN value, or an operator outside 0 to 5.
template <typename T>
std::vector<row_ids_promise> lookup_relational(const indexed_block_list& blocks, const icm::vector<T>& values,
                                               query_core::relational_operator op, const part_loader& fetch);

// The same searches, each giving its part_matches; a search of many of a
// part's keys reads them from the part's rank table when `ranks` gives one.
template <typename T>
std::vector<part_matches_promise>
lookup_relational_matches(const indexed_block_list& blocks, const icm::vector<T>& values,
                          query_core::relational_operator op, const part_loader& fetch,
                          const part_rank_source& ranks = {});

// Per term group, the searches of the term of each of its strings: the
// string itself for exact-text indexes or `whole_value`, else its first
// token (a string without tokens searches nothing). At most one part per
// block is searched for a term.
std::vector<std::vector<row_ids_promise>> lookup_tokens(const indexed_block_list& blocks,
                                                        const query_core::text_search_info& search_info,
                                                        std::int32_t index_kind, const part_loader& fetch,
                                                        bool whole_value);

} // namespace morvenic::impl
