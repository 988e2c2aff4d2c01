/*
 * Ranks rows against a query with BM25, starting from posting lists that come from index blocks
 * and from an unindexed part. Gathering joins the blocks' postings into one record per token, and
 * merging adds the unindexed postings and blends both sets of statistics. Scoring a query then
 * prepares one shared scorer with an IDF per distinct token, scores each token's postings
 * separately, sums the scores by row and keeps the best k. The arrays of a record are parallel, so
 * entry i of rows, frequencies and lengths describes the same posting, and a size mismatch is
 * reported as corrupt data.
 */
#include "morvenic/index/inverted/bm25_similarity.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "icm/vector.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/vector_array.hpp"

namespace morvenic::impl {

namespace {

// Caps at 2147483647, because a plain cast of a larger count could come out negative and upset the
// IDF and the averages.
std::int32_t saturated_int32(std::uint64_t n) noexcept
{
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

[[noreturn]] void corrupt(std::string_view what)
{
    throw morvenic::exception(fmt::format("Index data is corrupt: {}", what));
}

// Postings of one query up to which they are scored on the calling thread.
constexpr std::size_t inline_scored_postings = std::size_t{1} << 16;

} // namespace

// Adds up the rows and takes the plain mean of the block averages, so each block weighs the same
// whatever its row count: averages 4 and 10 give 7. No blocks give a value-initialised result,
// which also avoids dividing by zero.
bm25_document_statistics bm25_blocks_statistics(std::span<const bm25_block_summary> blocks)
{
    if (blocks.empty()) {
        return {};
    }
    std::uint64_t rows = 0;
    float sum = 0;
    for (const auto& block : blocks) {
        rows += block.rows;
        // The addition is done in double but rounded back to float after each block, so the result
        // can depend on the order of the blocks.
        sum = static_cast<float>(static_cast<double>(sum) + block.average_document_length);
    }
    return {saturated_int32(rows), sum / static_cast<float>(blocks.size())};
}

bm25_document_statistics bm25_blocks_statistics(const std::vector<indexed_block>& blocks)
{
    std::vector<bm25_block_summary> summaries;
    summaries.reserve(blocks.size());
    for (const auto& block : blocks) {
        const auto* data = block.payload<inverted_hmaps_t>();
        // A block without inverted-index data still counts: its rows enter the total and its
        // average enters the mean as 0.
        summaries.push_back({block.rows.size(), data == nullptr ? 0.0 : data->avgDocLength});
    }
    return bm25_blocks_statistics(summaries);
}

// Sums in 64 bits, since many int32 lengths can exceed the int32 range, and rounds to float only
// once, after the division. Lengths 3 and 4 give 3.5, and an empty span gives 0.
float bm25_average_length(std::span<const std::int32_t> lengths)
{
    if (lengths.empty()) {
        return 0;
    }
    const std::int64_t sum = std::accumulate(lengths.begin(), lengths.end(), std::int64_t{0});
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(lengths.size()));
}

// Joins the postings in block order and resolves a document length for each one. The counts and
// the average are taken from block_statistics as given, not recomputed from the blocks, so an
// empty block list still yields a record with those statistics and no postings.
bm25_token_statistics bm25_gather_block_postings(std::string token, std::vector<bm25_block_postings> blocks,
                                                 bm25_document_statistics block_statistics)
{
    bm25_token_statistics record;
    record.token = std::move(token);
    record.document_count = block_statistics.document_count;
    record.average_document_length = block_statistics.average_document_length;
    std::size_t total = 0;
    for (const auto& block : blocks) {
        // This has to run before the moves below, since a lone block's lists can no longer be
        // compared once two of them have been moved out.
        if (block.term_frequencies.size() != block.row_positions.size() ||
            block.local_rows.size() != block.row_positions.size()) {
            corrupt("posting lists of different lengths");
        }
        total += block.row_positions.size();
    }
    record.document_lengths.reserve(total);
    // A single block hands over its two arrays without copying. The loop below still runs for it,
    // because the lengths are built from local_rows and document_lengths, which these moves leave
    // untouched.
    if (blocks.size() == 1) {
        record.row_positions = std::move(blocks.front().row_positions);
        record.term_frequencies = std::move(blocks.front().term_frequencies);
    } else {
        record.row_positions.reserve(total);
        record.term_frequencies.reserve(total);
    }
    for (const auto& block : blocks) {
        if (blocks.size() != 1) {
            record.row_positions.insert(record.row_positions.end(), block.row_positions.begin(),
                                        block.row_positions.end());
            record.term_frequencies.insert(record.term_frequencies.end(), block.term_frequencies.begin(),
                                           block.term_frequencies.end());
        }
        // Lengths come in two layouts. Here document_lengths is parallel to the postings and is
        // copied straight through.
        if (block.lengths_per_posting) {
            if (block.document_lengths.size() != block.local_rows.size()) {
                corrupt("posting lists of different lengths");
            }
            for (std::size_t i = 0; i < block.document_lengths.size(); ++i) {
                record.document_lengths.push_back(block.document_lengths[i]);
            }
            continue;
        }
        // Otherwise document_lengths is indexed by the row within the block: local rows {2, 0}
        // with lengths {5, 9, 7} yield 7, then 5. A row outside that array throws instead of
        // reading past its end.
        for (const auto local : block.local_rows) {
            if (local < 0 || static_cast<std::size_t>(local) >= block.document_lengths.size()) {
                corrupt(fmt::format("row {} outside a block of {} rows", local, block.document_lengths.size()));
            }
            record.document_lengths.push_back(block.document_lengths[static_cast<std::size_t>(local)]);
        }
    }
    return record;
}

// Appends the unindexed postings after those of the blocks, in the same order for all three arrays
// so that they stay parallel. The row positions are joined as they are, so both parts must already
// number rows in the same way.
bm25_token_statistics bm25_merge_unindexed_statistics(bm25_token_statistics blocks, bm25_unindexed_part unindexed)
{
    const std::int32_t n_blocks = blocks.document_count;
    const std::int32_t n_unindexed = unindexed.statistics.document_count;
    const float avg_blocks = blocks.average_document_length;
    const float avg_unindexed = unindexed.statistics.average_document_length;
    blocks.row_positions.insert(blocks.row_positions.end(), unindexed.row_positions.begin(),
                                unindexed.row_positions.end());
    blocks.term_frequencies.insert(blocks.term_frequencies.end(), unindexed.term_frequencies.begin(),
                                   unindexed.term_frequencies.end());
    blocks.document_lengths.insert(blocks.document_lengths.end(), unindexed.document_lengths.begin(),
                                   unindexed.document_lengths.end());
    const auto total = saturated_int32(static_cast<std::uint64_t>(std::max(n_blocks, 0)) +
                                       static_cast<std::uint64_t>(std::max(n_unindexed, 0)));
    blocks.document_count = total;
    // When one side has no documents, the other side's average is used unchanged. With both counts
    // at zero this branch also keeps the weighted formula from dividing by zero.
    if (n_blocks == 0) {
        blocks.average_document_length = avg_unindexed;
    } else if (n_unindexed <= 0) {
        blocks.average_document_length = avg_blocks;
    } else {
        // Mean weighted by document count: 3 documents averaging 10 and 1 averaging 2 give (30 +
        // 2) / 4 = 8.
        blocks.average_document_length =
            (avg_blocks * static_cast<float>(n_blocks) + static_cast<float>(n_unindexed) * avg_unindexed) /
            static_cast<float>(total);
    }
    return blocks;
}

// The + 1 inside the logarithm keeps the result positive as long as postings do not exceed
// documents. With 2 documents and 5 postings the argument is -2.5 / 5.5 + 1, about 0.545, and the
// IDF is about -0.61; bm25_prepare replaces such negative values.
float bm25_idf(std::int32_t document_count, std::int32_t postings)
{
    // N - n in 64 bits: an n above N gives the negative count the formula
    // expects instead of a wrapped one.
    const auto rest = static_cast<float>(static_cast<std::int64_t>(document_count) - postings);
    return std::log((rest + 0.5f) / (static_cast<float>(postings) + 0.5f) + 1.0f);
}

// Turns the records into distinct tokens plus a scorer that holds their IDFs. The document count
// and average are read from the last record and applied to all tokens, so the records of one query
// must share the same statistics.
bm25_prepared_query bm25_prepare(std::vector<bm25_token_statistics> records)
{
    auto scorer = std::make_shared<bm25_scorer>();
    std::int32_t document_count = 0;
    if (!records.empty()) {
        document_count = records.back().document_count;
        scorer->average_document_length = records.back().average_document_length;
    }
    // Equal tokens carry equal records: the last one stands for them all.
    std::map<std::string, bm25_token_statistics> by_token;
    for (auto& record : records) {
        // The key is a separate copy because the record, including its own token, is moved in the
        // same call.
        auto token = record.token;
        by_token.insert_or_assign(std::move(token), std::move(record));
    }
    // The IDF depends only on the posting count here, since the document count is fixed, so tokens
    // with equal counts share one computation.
    std::unordered_map<std::int32_t, float> idf_of_count;
    std::vector<const std::string*> negative;
    float sum = 0;
    for (const auto& [token, record] : by_token) {
        const auto n = saturated_int32(record.row_positions.size());
        auto [memo, fresh] = idf_of_count.try_emplace(n, 0.0f);
        if (fresh) {
            memo->second = bm25_idf(document_count, n);
        }
        sum += memo->second;
        scorer->idf_by_token.emplace(token, memo->second);
        if (memo->second < 0) {
            // Pointers to the keys stay valid because map nodes do not move and nothing is erased
            // from by_token.
            negative.push_back(&token);
        }
    }
    if (!by_token.empty()) {
        // Negative IDFs are replaced by a fraction of the mean IDF, and that mean includes the
        // negative ones. IDFs of 2.0 and -0.5 average 0.75, so the second becomes 0.75 * epsilon.
        // The replacement must wait until the sum over all tokens is complete.
        const float eps = sum / static_cast<float>(by_token.size()) * bm25_constants::epsilon;
        for (const auto* token : negative) {
            scorer->idf_by_token[*token] = eps;
        }
    }
    bm25_prepared_query prepared;
    prepared.distinct_tokens.reserve(by_token.size());
    for (auto& [token, record] : by_token) {
        prepared.distinct_tokens.push_back(std::move(record));
    }
    prepared.scorer = std::move(scorer);
    return prepared;
}

// Scores one token's postings and returns them in posting order. It only reads the scorer, so
// several tasks can share one. The token must have an entry in idf_by_token, otherwise at()
// throws.
bm25_score_list bm25_score_token(const std::string& token, std::span<const std::int32_t> row_positions,
                                 std::span<const std::int32_t> term_frequencies,
                                 std::span<const std::int32_t> document_lengths, const bm25_scorer& scorer)
{
    if (term_frequencies.size() != row_positions.size() || document_lengths.size() != row_positions.size()) {
        corrupt("posting lists of different lengths");
    }
    const float idf = scorer.idf_by_token.at(token);
    const float one_minus_b = 1.0f - scorer.b;
    bm25_score_list scores;
    scores.reserve(row_positions.size());
    for (std::size_t i = 0; i < row_positions.size(); ++i) {
        const auto tf = static_cast<float>(term_frequencies[i]);
        const auto len = static_cast<float>(document_lengths[i]);
        // Frequency raises the score with diminishing effect, while length relative to the average
        // scales the k1 term. For a document of exactly average length the factor is b + (1 - b) =
        // 1, leaving idf * k1_plus_1 * tf / (k1 + tf).
        const float score = ((scorer.k1_plus_1 * tf) /
                             (((len / scorer.average_document_length) * scorer.b + one_minus_b) * scorer.k1 + tf)) *
                            idf;
        scores.emplace_back(row_positions[i], score);
    }
    return scores;
}

// Sums the scores of equal rows and returns them by ascending row: {(1, 0.5), (3, 0.2)} and {(1,
// 0.25)} become {(1, 0.75), (3, 0.2)}. Float addition depends on order, which is why both paths
// below keep the lists' order within a row.
bm25_score_list bm25_add_scores(std::vector<bm25_score_list> lists)
{
    std::size_t total = 0;
    for (const auto& list : lists) {
        total += list.size();
    }
    const auto by_row = [](const auto& a, const auto& b) { return a.first < b.first; };
    bm25_score_list all;
    all.reserve(total);
    // Within one row the scores are added in the lists' order. Lists sorted
    // by row (as every token's postings are) are merged, which keeps that
    // order: a merge takes the earlier list's entry first on a tie.
    const bool sorted = std::all_of(lists.begin(), lists.end(),
                                    [&](const auto& list) { return std::is_sorted(list.begin(), list.end(), by_row); });
    if (sorted) {
        bm25_score_list merged;
        merged.reserve(total);
        for (auto& list : lists) {
            merged.clear();
            // The accumulated entries must be the first range, as they come from earlier lists and
            // have to win ties. Both buffers are reserved to the full total, so swapping them
            // avoids reallocating for each list.
            std::merge(all.begin(), all.end(), list.begin(), list.end(), std::back_inserter(merged), by_row);
            all.swap(merged);
        }
    } else {
        for (auto& list : lists) {
            all.insert(all.end(), list.begin(), list.end());
        }
        // The sort must be stable, or equal rows would lose the list order in which their scores
        // are added.
        std::stable_sort(all.begin(), all.end(), by_row);
    }
    bm25_score_list summed;
    for (const auto& [row, score] : all) {
        // Equal rows are adjacent by now, so comparing with the last result is enough. Starting
        // from 0.0f also turns a score of -0.0 into +0.0.
        if (summed.empty() || summed.back().first != row) {
            summed.emplace_back(row, 0.0f + score);
        } else {
            summed.back().second += score;
        }
    }
    return summed;
}

query_core::query_result bm25_select_top_k(const bm25_score_list& scores, std::int32_t k)
{
    // The test for k <= 0 comes before the cast, which would turn a negative k into a huge size.
    const auto kept = k <= 0 ? std::size_t{0} : std::min(scores.size(), static_cast<std::size_t>(k));
    // Highest first; a NaN never compares, so it goes last explicitly.
    auto better = [](const std::pair<std::int32_t, float>& a, const std::pair<std::int32_t, float>& b) {
        const bool a_nan = std::isnan(a.second);
        const bool b_nan = std::isnan(b.second);
        if (a_nan != b_nan) {
            return b_nan;
        }
        if (!a_nan && a.second != b.second) {
            return a.second > b.second;
        }
        // Equal scores, or two NaNs, are ordered by the smaller row, which makes the result
        // deterministic. For (4, 1.0), (2, 1.0) and (7, NaN) with k = 2, the rows returned are 2
        // and 4.
        return a.first < b.first;
    };
    // The k best through a bounded heap: no copy of every score.
    bm25_score_list best(kept);
    std::partial_sort_copy(scores.begin(), scores.end(), best.begin(), best.end(), better);
    icm::vector<float> values;
    icm::vector<long> rows;
    values.reserve(kept);
    rows.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        rows.push_back(best[i].first);
        values.push_back(best[i].second);
    }
    query_core::query_result result;
    result.scores = nd::impl::make_vector_array(std::move(values));
    result.rows = icm::index_mapping_t<long>::list(std::move(rows));
    return result;
}

// Both paths below run the same scoring, summing and selection; they differ in where the tokens
// are scored. Postings are counted after preparation, so a repeated query token counts once.
async::promise<query_core::query_result> bm25_score_query(std::vector<bm25_token_statistics> records, std::int32_t k)
{
    auto prepared = bm25_prepare(std::move(records));
    std::size_t postings = 0;
    for (const auto& record : prepared.distinct_tokens) {
        postings += record.row_positions.size();
    }
    // Few postings are scored here: handing them to the workers and waiting
    // for them costs more than scoring them.
    if (postings <= inline_scored_postings) {
        try {
            std::vector<bm25_score_list> lists;
            lists.reserve(prepared.distinct_tokens.size());
            for (const auto& record : prepared.distinct_tokens) {
                lists.push_back(bm25_score_token(record.token, record.row_positions, record.term_frequencies,
                                                 record.document_lengths, *prepared.scorer));
            }
            return async::make_fulfilled_promise(bm25_select_top_k(bm25_add_scores(std::move(lists)), k));
        } catch (...) {
            // An exception from scoring or selection becomes a failed promise, so the caller
            // receives it through the returned promise.
            return async::make_error_promise<query_core::query_result>(std::current_exception());
        }
    }
    std::vector<async::promise<bm25_score_list>> tasks;
    tasks.reserve(prepared.distinct_tokens.size());
    for (auto& record : prepared.distinct_tokens) {
        // Each task owns its record and a shared reference to the scorer, because the tasks may
        // still be running after this function has returned and prepared is gone.
        tasks.push_back(
            async::run_on_bg_queue(async::general_bg_queue(), [scorer = prepared.scorer, record = std::move(record)] {
                return bm25_score_token(record.token, record.row_positions, record.term_frequencies,
                                        record.document_lengths, *scorer);
            }));
    }
    // Summing needs the lists of all tokens, so it starts only after the tasks are done, in a
    // continuation directed to the main target.
    return async::when_all(std::move(tasks))
        .then(
            [k](std::vector<bm25_score_list> lists) { return bm25_select_top_k(bm25_add_scores(std::move(lists)), k); },
            async::continuation_target::main());
}

} // namespace morvenic::impl
