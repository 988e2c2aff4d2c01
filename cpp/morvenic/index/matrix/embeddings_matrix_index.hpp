#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvenic/index/index_holder.hpp"
#include "nd/values/array.hpp"

// The embedding-matrix index: for every row of token vectors [tokens, dim]
// (float32 or float16) a pooled form of at most 32 vectors and a form of one
// sign bit per value, stored per block of 2000 rows, and the MAXSIM search
// that narrows all rows to k through both forms and the rows themselves.
namespace morvenic::impl {

class embeddings_matrix_index_holder : public index_holder {
public:
    // The search keeps this many times k rows after its coarse pass and
    // after its bit pass; the exact pass keeps k.
    static constexpr float coarse_multiplier = 100.0f;
    static constexpr float bit_multiplier = 10.0f;
    static constexpr std::uint64_t block_rows_count = 2000;

    explicit embeddings_matrix_index_holder(std::weak_ptr<morvenic::column_view> column);
    ~embeddings_matrix_index_holder() override;
    // The copy shares the loaded blocks.
    [[nodiscard]] std::shared_ptr<index_holder>
    copy_for(const std::shared_ptr<morvenic::column_view>& column) const override;

    // (pooled_quantized, embeddings_matrix).
    [[nodiscard]] icm::vector<morvenic_core::index_type> index_types() const override;
    [[nodiscard]] std::string index_type_name() const override;
    [[nodiscard]] std::uint64_t rows_per_block() const override { return block_rows_count; }
    [[nodiscard]] bool prefers_full_blocks() const override { return false; }

    [[nodiscard]] bool accepts_block(const add_indexed_block_op& op) const override;
    // A row whose number of values is not a multiple of 8 cannot be
    // quantized: nd::invalid_operation.
    void check_rows(const nd::array& values, bool one_row) const override;
    // The block of `range` from the column's values of its rows (one entry
    // per row): both forms written as datafiles of the column, or no
    // operation when a row is null. Errors of the rows (a row whose value
    // count is not a multiple of 8 among them) are thrown before anything is
    // written.
    async::promise<std::unique_ptr<add_indexed_block_op>> build_block(const block_range& range,
                                                                      nd::array values) override;

    // ORDER BY MAXSIM(<column>, <query>) [ASC|DESC] LIMIT k, once the
    // blocks cover every row of the column (and updates since have not
    // replaced more rows than a scan would read sooner).
    [[nodiscard]] bool can_order_by(const query_core::top_k_request& request) const override;
    // One result per parameter row of the request (one without parameters),
    // each the search below with the request's limit and direction. A query
    // value that is not two-dimensional throws morvenic::dimensions_missmatch.
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;

    // One query [tokens, dim]: at most k rows, ordered by their exact MAXSIM
    // score (highest first when `descending`), among the rows the blocks
    // cover that are still in the container and, with `allowed_rows`, among
    // those rows (positions). Rows an update replaced since their block was
    // built are scored by their current values in the exact pass.
    async::promise<query_core::query_result> search(nd::array query, std::int32_t k, bool descending,
                                                    std::shared_ptr<const icm::roaring> allowed_rows);

    // No text search: an empty result, at once, reading no block.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    using index_holder::run_query;

    // The in-memory forms of the blocks' rows, as one search uses them.
    struct matrix_cache {
        // The payloads of the blocks loaded, in block order: the cache serves
        // exactly these blocks.
        std::vector<std::shared_ptr<const void>> blocks;
        // Entry i: the pooled form, the sign bits and the row id of one row.
        std::vector<nd::array> pooled;
        std::vector<nd::array> quantized;
        std::vector<std::uint64_t> row_ids;
    };

private:
    [[nodiscard]] std::shared_ptr<embeddings_matrix_index_holder> self()
    {
        return std::static_pointer_cast<embeddings_matrix_index_holder>(shared_from_this());
    }
    // The cache of exactly `blocks`: the one held, or a new load.
    async::promise<std::shared_ptr<const matrix_cache>> cache_for(std::vector<indexed_block> blocks);

    mutable std::mutex cache_mutex_;
    std::shared_ptr<const matrix_cache> cache_;
};

} // namespace morvenic::impl
