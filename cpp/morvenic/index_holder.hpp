#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "morvenic/branch_settings.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "query_core/index_holder.hpp"

namespace morvenic {
class column_view;
}

namespace morvenic::impl {

// The in-memory index of one column: the index blocks applied to it so far
// and the answers the query engine asks of it. The column owns its holder;
// the holder reaches its column only through a weak reference.
//
// The base answers every search question with "cannot" and builds no
// blocks; the holder classes override what their index supports.
class index_holder : public query_core::index_holder {
public:
    // A run of rows to index: the row id of its first row and its length.
    struct block_range {
        std::uint64_t first_row_id = 0;
        std::uint64_t rows = 0;

        friend bool operator==(const block_range&, const block_range&) = default;
    };
    using block_list = std::vector<std::unique_ptr<add_indexed_block_op>>;
    // Receives the finished fraction of a build, from 0 to 1.
    using progress_callback = std::function<void(double)>;

    // `cache_budget`: the byte budget of the holder's datafile reader cache,
    // for its readers and its buffer segments alike.
    index_holder(std::weak_ptr<morvenic::column_view> column, std::uint64_t cache_budget);
    ~index_holder() override;

    // The column, or null once it is gone.
    [[nodiscard]] std::shared_ptr<morvenic::column_view> column() const { return column_.lock(); }
    [[nodiscard]] std::uint64_t cache_budget() const noexcept { return cache_budget_; }

    // The number of rows one block should hold; 0 when the holder cannot
    // build blocks.
    [[nodiscard]] virtual std::uint64_t rows_per_block() const { return 0; }
    // Whether, under the Automatic indexing mode, the holder would rather
    // wait for full blocks than build blocks far from rows_per_block.
    [[nodiscard]] virtual bool prefers_full_blocks() const { return false; }

    // The rows the applied blocks cover.
    [[nodiscard]] std::uint64_t covered_rows() const;
    [[nodiscard]] std::size_t block_count() const;

    // Keeps a copy of the block and counts its rows as covered.
    virtual void apply_block(const add_indexed_block_op& op);
    // Builds one block per range, in range order. By default fails with
    // morvenic::exception "Index building is not available for <index name>".
    virtual async::promise<block_list> build_blocks(std::vector<block_range> ranges, progress_callback progress);

    // query_core::index_holder
    void clear() override;
    [[nodiscard]] bool can_order_by(const query_core::top_k_request& request) const override;
    [[nodiscard]] bool supports_text_search(const query_core::text_search_info& info) const override;
    [[nodiscard]] bool supports_inverted_search() const override;
    async::promise<icm::vector<query_core::query_result>> top_k(
        const query_core::top_k_request& request, const query_core::bound_values& values,
        std::shared_ptr<const icm::roaring> allowed_rows) override;
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override;

protected:
    // The rows one block operation covers. Block operations carry no row
    // count of their own yet, so the base counts none; holders that build
    // blocks answer for their block kinds.
    [[nodiscard]] virtual std::uint64_t block_rows(const add_indexed_block_op& op) const;

private:
    std::weak_ptr<morvenic::column_view> column_;
    std::uint64_t cache_budget_;
    mutable std::mutex blocks_mutex_;
    block_list blocks_;
    std::uint64_t covered_rows_ = 0;
};

// The ranges of rows the holder still has to index, in row order, for a
// container of `container_rows` rows under `mode`. The uncovered rows are split into blocks near the
// holder's rows_per_block; under Off, or Automatic with a holder that
// prefers full blocks, a split whose first or last block is more than an
// eighth away from rows_per_block becomes full blocks only, and the rest
// waits. `row_id_at` gives the row id at a row position.
std::vector<index_holder::block_range> pending_block_ranges(
    const index_holder& holder, std::uint64_t container_rows, indexing_mode mode,
    const std::function<std::uint64_t(std::uint64_t)>& row_id_at);

// The block sizes `rows` uncovered rows split into for blocks of about
// `rows_per_block` rows, before the full-block rule; empty for no rows or
// a block size of 0.
std::vector<std::uint64_t> split_rows_evenly(std::uint64_t rows, std::uint64_t rows_per_block);

// What a build step yields for a block that produces no index operation: a
// promise already fulfilled with an empty pointer.
async::promise<std::unique_ptr<add_indexed_block_op>> no_indexed_block_op();

} // namespace morvenic::impl
