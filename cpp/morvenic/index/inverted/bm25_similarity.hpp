#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/vector.hpp>

#include "async/promise.hpp"
#include "base/mimalloc_allocator.hpp"
#include "morvenic/index/index_holder.hpp"
#include "query_core/query_result.hpp"

// Okapi BM25 over the postings of an inverted text index: the statistics of
// each query token, the inverse document frequency, the per-token scores and
// their sum per row. All arithmetic is float32 and int32 as the ranking's
// stored answers expect, except the sums of document lengths, which are
// 64-bit so that no column overflows them.
namespace morvenic::impl {

template <typename T>
using bm25_vector = boost::container::vector<T, base::mimalloc_allocator<T>>;

// int32 values one after another in bytes that need not be aligned for
// int32 (a datafile's values after a header of any length): each value is
// read by copying its four bytes. Views what it was made from.
class bm25_stored_int32s {
public:
    bm25_stored_int32s() noexcept = default;
    template <std::ranges::contiguous_range R>
        requires std::same_as<std::ranges::range_value_t<R>, std::int32_t>
    bm25_stored_int32s(const R& values) noexcept // NOLINT(google-explicit-constructor)
        : bytes_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(values)))
        , count_(std::ranges::size(values))
    {
    }
    // The whole values `bytes` holds.
    [[nodiscard]] static bm25_stored_int32s of_bytes(std::span<const std::uint8_t> bytes) noexcept
    {
        bm25_stored_int32s out;
        out.bytes_ = bytes.data();
        out.count_ = bytes.size() / sizeof(std::int32_t);
        return out;
    }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] std::int32_t operator[](std::size_t i) const noexcept
    {
        std::int32_t value = 0;
        std::memcpy(&value, bytes_ + i * sizeof(std::int32_t), sizeof(value));
        return value;
    }
    // Values [first, first + count), which the caller keeps inside these.
    [[nodiscard]] bm25_stored_int32s subrange(std::size_t first, std::size_t count) const noexcept
    {
        bm25_stored_int32s out;
        out.bytes_ = bytes_ + first * sizeof(std::int32_t);
        out.count_ = count;
        return out;
    }

private:
    const std::uint8_t* bytes_ = nullptr;
    std::size_t count_ = 0;
};

// The fixed constants; they are not configurable.
struct bm25_constants {
    static constexpr float b = 0.75f;
    static constexpr float k1 = 1.5f;
    static constexpr float k1_plus_1 = 2.5f;
    static constexpr float epsilon = 0.25f;
};

// One query token occurrence: its postings (row positions ascending, with
// the term frequency and the document length of each row), the document
// count N and the average document length of the rows it was counted over.
struct bm25_token_statistics {
    std::string token;
    bm25_vector<std::int32_t> row_positions;
    bm25_vector<std::int32_t> term_frequencies;
    bm25_vector<std::int32_t> document_lengths;
    std::int32_t document_count = 0;
    float average_document_length = 0;
};

// N and the average document length of a set of rows.
struct bm25_document_statistics {
    std::int32_t document_count = 0;
    float average_document_length = 0;
};

// One block's share of the statistics: its row count and its stored average
// document length.
struct bm25_block_summary {
    std::uint64_t rows = 0;
    double average_document_length = 0;
};

// N = the blocks' rows (saturated at the int32 maximum), the average the
// plain mean of the blocks' stored averages, not weighted by their rows. No
// blocks give N = 0 and an average of 0.
[[nodiscard]] bm25_document_statistics bm25_blocks_statistics(std::span<const bm25_block_summary> blocks);
// The same over a holder's blocks, whose payloads are inverted blocks.
[[nodiscard]] bm25_document_statistics bm25_blocks_statistics(const std::vector<indexed_block>& blocks);

// The average of document lengths summed in 64 bits; 0 for none.
[[nodiscard]] float bm25_average_length(std::span<const std::int32_t> lengths);

// The kept postings of one token in one block: row positions and term
// frequencies, the block-local row index of each, and the document lengths:
// the block's (indexed by block-local row), or, with `lengths_per_posting`,
// the length of each posting's row in posting order.
struct bm25_block_postings {
    bm25_vector<std::int32_t> row_positions;
    bm25_vector<std::int32_t> term_frequencies;
    bm25_vector<std::int32_t> local_rows;
    bm25_stored_int32s document_lengths;
    bool lengths_per_posting = false;
};

// The token's record from its blocks, in block order; every posting takes
// its document length from its own block. A local row outside its block's
// lengths, or misaligned posting lists, fail with morvenic::exception
// "Index data is corrupt: ...".
[[nodiscard]] bm25_token_statistics bm25_gather_block_postings(std::string token,
                                                               std::vector<bm25_block_postings> blocks,
                                                               bm25_document_statistics block_statistics);

// The postings of the rows no block covers yet, with their statistics.
struct bm25_unindexed_part {
    bm25_vector<std::int32_t> row_positions;
    bm25_vector<std::int32_t> term_frequencies;
    bm25_vector<std::int32_t> document_lengths;
    bm25_document_statistics statistics;
};

// Appends the unindexed postings after the block ones; N adds up and the
// average is the row-weighted mean of the two (the unindexed one alone when
// no block row is counted, the blocks' one when no unindexed row is).
[[nodiscard]] bm25_token_statistics bm25_merge_unindexed_statistics(bm25_token_statistics blocks,
                                                                    bm25_unindexed_part unindexed);

// logf((float(N - n) + 0.5) / (float(n) + 0.5) + 1).
[[nodiscard]] float bm25_idf(std::int32_t document_count, std::int32_t postings);

// The state of one query's scoring, immutable once made and shared by the
// scoring tasks.
struct bm25_scorer {
    std::map<std::string, float> idf_by_token;
    float average_document_length = 0;
    float k1_plus_1 = bm25_constants::k1_plus_1;
    float k1 = bm25_constants::k1;
    float b = bm25_constants::b;
};

// The scorer of the query's token records and the record of each distinct
// token, ascending byte-wise; a repeated token keeps its last record. A
// token whose idf is below 0 gets epsilon times the mean idf of all
// distinct tokens (the negative ones included).
struct bm25_prepared_query {
    std::shared_ptr<const bm25_scorer> scorer;
    std::vector<bm25_token_statistics> distinct_tokens;
};
[[nodiscard]] bm25_prepared_query bm25_prepare(std::vector<bm25_token_statistics> records);

// (row position, score), ascending by row position.
using bm25_score_list = std::vector<std::pair<std::int32_t, float>>;

// The scores of one token's postings, in posting order.
[[nodiscard]] bm25_score_list bm25_score_token(const std::string& token, std::span<const std::int32_t> row_positions,
                                               std::span<const std::int32_t> term_frequencies,
                                               std::span<const std::int32_t> document_lengths,
                                               const bm25_scorer& scorer);

// Every row of at least one list with the sum of its scores, added in list
// order from 0; ascending by row position.
[[nodiscard]] bm25_score_list bm25_add_scores(std::vector<bm25_score_list> lists);

// The k best rows, highest score first (NaN last, ties by row position);
// k of 0 or less gives an empty result. Scores are float32, rows positions.
[[nodiscard]] query_core::query_result bm25_select_top_k(const bm25_score_list& scores, std::int32_t k);

// The whole scoring of one query from its token records: one background
// task per distinct token, their lists added and the k best selected on the
// main queue. A failure of a task fails the result.
async::promise<query_core::query_result> bm25_score_query(std::vector<bm25_token_statistics> records, std::int32_t k);

} // namespace morvenic::impl
