/*
 * Keeps the blocks of an index with the number of rows they cover, and works out which rows still
 * need blocks. Blocks and row count change together under one mutex, and the planning at the end
 * starts from that count: rows before it are taken as indexed, and the rest are cut into ranges.
 * Operations the base does not support fail through the returned promise rather than by throwing.
 */
#include "morvenic/index_holder.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "morvenic/column.hpp"
#include "morvenic/exceptions.hpp"

namespace morvenic::impl {

namespace {

template <typename T>
async::promise<T> not_available(std::string_view what, const index_holder& holder)
{
    return async::make_error_promise<T>(
        std::make_exception_ptr(morvenic::exception(fmt::format("{} is not available for {}", what,
                                                                holder.index_type_name()))));
}

// Subtracts the smaller from the larger, because an unsigned difference would otherwise wrap.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

} // namespace

index_holder::index_holder(std::weak_ptr<morvenic::column_view> column, std::uint64_t cache_budget)
    : column_(std::move(column)), cache_budget_(cache_budget)
{
}

index_holder::~index_holder() = default;

std::uint64_t index_holder::covered_rows() const
{
    std::lock_guard lock(blocks_mutex_);
    return covered_rows_;
}

std::size_t index_holder::block_count() const
{
    std::lock_guard lock(blocks_mutex_);
    return blocks_.size();
}

std::uint64_t index_holder::block_rows(const add_indexed_block_op&) const { return 0; }

void index_holder::apply_block(const add_indexed_block_op& op)
{
    auto copy = op.clone();
    auto* block = dynamic_cast<add_indexed_block_op*>(copy.get());
    if (block == nullptr) {
        throw std::logic_error("An index block copies as another kind of operation");
    }
    // Ownership passes to the typed pointer only after the cast has succeeded, so the throw above
    // still frees the clone.
    copy.release();
    std::unique_ptr<add_indexed_block_op> owned(block);
    // Called before the lock is taken: the mutex is not recursive, so an override that asks for
    // covered_rows() would deadlock under it.
    const auto rows = block_rows(*owned);
    std::lock_guard lock(blocks_mutex_);
    blocks_.push_back(std::move(owned));
    covered_rows_ += rows;
}

async::promise<index_holder::block_list> index_holder::build_blocks(std::vector<block_range>, progress_callback)
{
    return not_available<block_list>("Index building", *this);
}

void index_holder::clear()
{
    // Declared outside the locked scope, so the blocks are destroyed after the mutex is released.
    block_list dropped;
    {
        std::lock_guard lock(blocks_mutex_);
        dropped.swap(blocks_);
        covered_rows_ = 0;
    }
}

bool index_holder::can_order_by(const query_core::top_k_request&) const { return false; }

bool index_holder::supports_text_search(const query_core::text_search_info&) const { return false; }

bool index_holder::supports_inverted_search() const { return false; }

async::promise<icm::vector<query_core::query_result>> index_holder::top_k(const query_core::top_k_request&,
                                                                          const query_core::bound_values&,
                                                                          std::shared_ptr<const icm::roaring>)
{
    return not_available<icm::vector<query_core::query_result>>("Top-k search", *this);
}

async::promise<icm::vector<icm::roaring>> index_holder::run_query(const query_core::text_search_info&)
{
    return not_available<icm::vector<icm::roaring>>("Text search", *this);
}

async::promise<icm::vector<icm::roaring>> index_holder::run_query(const query_core::inverted_index_search_info&)
{
    return not_available<icm::vector<icm::roaring>>("Inverted index search", *this);
}

async::promise<std::unique_ptr<add_indexed_block_op>> no_indexed_block_op()
{
    return async::make_fulfilled_promise(std::unique_ptr<add_indexed_block_op>());
}

std::vector<std::uint64_t> split_rows_evenly(std::uint64_t n, std::uint64_t d)
{
    if (n == 0 || d == 0) {
        return {};
    }
    if (d >= n) {
        return {n};
    }
    if (n % d == 0) {
        return std::vector<std::uint64_t>(n / d, d);
    }
    // c blocks are all at least d rows long, c + 1 blocks all shorter than
    // d: take whichever strays less from d, c on a tie.
    const std::uint64_t c = n / d;
    // Neither subtraction below can wrap: c + 1 blocks average less than d rows and c blocks more
    // than d.
    const std::uint64_t shortest_of_more = n / (c + 1);
    const std::uint64_t longest_of_fewer = n / c + (n % c != 0 ? 1 : 0);
    // For n = 11, d = 4: c = 2, three blocks have at least 3 rows (1 short), two have up to 6 (2
    // over), so k = 3 and the sizes are 4, 4, 3. For n = 10 both stray by 1, and the tie gives 5,
    // 5.
    const std::uint64_t k = (d - shortest_of_more < longest_of_fewer - d) ? c + 1 : c;
    const std::uint64_t q = n / k;
    const std::uint64_t r = n % k;
    // The longer blocks come first.
    std::vector<std::uint64_t> sizes(r, q + 1);
    sizes.insert(sizes.end(), k - r, q);
    return sizes;
}

std::vector<index_holder::block_range> pending_block_ranges(
    const index_holder& holder, std::uint64_t container_rows, indexing_mode mode,
    const std::function<std::uint64_t(std::uint64_t)>& row_id_at)
{
    const std::uint64_t covered = holder.covered_rows();
    // Also keeps the unsigned subtraction below from wrapping when more rows are covered than the
    // container has.
    if (covered >= container_rows) {
        return {};
    }
    const std::uint64_t n = container_rows - covered;
    const std::uint64_t d = holder.rows_per_block();
    auto sizes = split_rows_evenly(n, d);
    const bool full_blocks_only =
        mode == indexing_mode::off || (mode == indexing_mode::automatic && holder.prefers_full_blocks());
    // A block size of 0 gives no sizes, so this test also guards the division by d below.
    if (full_blocks_only && !sizes.empty()) {
        // Longer blocks come first, so the first and last sizes are the extremes and no other
        // needs checking.
        const std::uint64_t deviation = std::max(distance(sizes.front(), d), distance(sizes.back(), d));
        if (deviation > d / 8) {
            // For n = 250, d = 100 the split is 84, 83, 83; the deviation of 17 exceeds 12, so it
            // becomes 100, 100 and 50 rows wait. With n below d this leaves no blocks at all.
            sizes.assign(n / d, d);
        }
    }
    std::vector<index_holder::block_range> ranges;
    ranges.reserve(sizes.size());
    std::uint64_t position = covered;
    for (const auto rows : sizes) {
        ranges.push_back({row_id_at(position), rows});
        position += rows;
    }
    return ranges;
}

} // namespace morvenic::impl
