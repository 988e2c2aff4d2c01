/*
 * Keeps the ordered list of index blocks applied to one column, admits a block only where it
 * continues the covered prefix of rows, and drives the building of further blocks. A build goes
 * from pending_block_ranges through build_blocks, which reads and builds one range at a time and
 * hands back operations; they count as coverage only once apply_block accepts them. Coverage is
 * not stored but worked out from the blocks and the container's current row ids at each call, so
 * deletions show up in it. Methods that take a row_id_index rely on the caller holding the
 * container's state lock, while blocks_mutex_ guards the list itself.
 */
#include "morvenic/index/index_holder.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "base/system_resources.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

namespace {

// The error is delivered through the promise rather than thrown, so callers of the asynchronous
// methods meet it where they handle other failures.
template <typename T>
async::promise<T> not_available(std::string_view what, const index_holder& holder)
{
    return async::make_error_promise<T>(std::make_exception_ptr(
        morvenic::exception(fmt::format("{} is not available for {}", what, holder.index_type_name()))));
}

// Subtracts the smaller from the larger because an unsigned difference below zero would wrap to a
// huge number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept
{
    return a > b ? a - b : b - a;
}

} // namespace

index_holder::index_holder(std::weak_ptr<morvenic::column_view> column, std::uint64_t cache_budget)
    : column_(std::move(column))
    // Two caches of this budget each may fill, beside the dataset's own:
    // under an address-space limit they take at most a quarter of it.
    , cache_budget_(std::min(cache_budget, base::address_space_limit() / 8))
{
}

index_holder::~index_holder() = default;

std::shared_ptr<index_holder> index_holder::copy_for(const std::shared_ptr<morvenic::column_view>&) const
{
    return nullptr;
}

// blocks() takes and releases this holder's lock before the copy's lock is taken. The two are not
// held together, so copies between holders cannot deadlock. The payloads are shared, not
// duplicated.
void index_holder::copy_blocks_to(index_holder& copy) const
{
    auto held = blocks();
    const std::lock_guard lock(copy.blocks_mutex_);
    copy.blocks_ = std::move(held);
}

// The returned pointer keeps the column alive for as long as the caller holds it; the holder
// itself has only the weak one.
std::shared_ptr<morvenic::column_view> index_holder::locked_column() const
{
    auto held = column_.lock();
    if (!held) {
        throw morvenic::exception("The indexed column is no longer available");
    }
    return held;
}

std::shared_ptr<data_container_base> index_holder::owner_state() const
{
    auto owner = locked_column()->lock_container();
    if (!owner) {
        throw morvenic::exception("The indexed column is no longer available");
    }
    return owner;
}

std::vector<indexed_block> index_holder::blocks() const
{
    std::lock_guard lock(blocks_mutex_);
    return blocks_;
}

// The search needs ascending ids, which `ids` does not promise since it follows position order.
bool replaced_rows::holds(std::uint64_t row_id) const noexcept
{
    return std::binary_search(sorted_ids.begin(), sorted_ids.end(), row_id);
}

namespace {

// Adds (position, row id) of the live rows among the row ids
// [first, first + count) that lie before position `covered`.
void add_covered_live_rows(const row_id_index& ids, std::uint64_t first, std::uint64_t count, std::uint64_t covered,
                           std::vector<std::pair<std::int64_t, std::uint64_t>>& out)
{
    // Gone ids are skipped first because position_of would give such an id the position of a later
    // row, and that row would be listed by mistake.
    for (std::uint64_t id = first; id < first + count; ++id) {
        if (!ids.contains(id)) {
            continue;
        }
        const std::uint64_t position = ids.position_of(id);
        if (position < covered) {
            out.emplace_back(static_cast<std::int64_t>(position), id);
        }
    }
}

} // namespace

// Gathers candidates from two sources, the rewritten runs and the pending updates, then sorts them
// by position and splits the pairs into parallel lists. The early returns avoid computing coverage
// when there is nothing to gather.
replaced_rows index_holder::replaced_rows_of(const std::vector<indexed_block>& blocks, const row_id_index& ids) const
{
    replaced_rows out;
    const auto column = this->column();
    if (!column || blocks.empty()) {
        return out;
    }
    // Pending updates exist only on a writable column; for another kind of view the cast gives
    // null and just the rewritten runs count.
    const auto* writable = dynamic_cast<const morvenic::column*>(column.get());
    const bool pending = writable != nullptr && writable->has_pending_updates();
    const auto& rewritten = column->datafile_index().rewritten;
    if (rewritten.runs.empty() && !pending) {
        return out;
    }
    const std::uint64_t covered = covered_rows(blocks, ids);
    std::vector<std::pair<std::int64_t, std::uint64_t>> found;
    // A run stands for consecutive row ids from its key, one per location, so its length is the
    // number of locations.
    for (const auto& [first, locations] : rewritten.runs) {
        add_covered_live_rows(ids, first, locations.size(), covered, found);
    }
    if (pending) {
        for (const auto& entry : writable->pending_updates()) {
            add_covered_live_rows(ids, entry.first, 1, covered, found);
        }
    }
    // A row rewritten and updated again since is listed once.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    out.ids.reserve(found.size());
    out.positions.reserve(found.size());
    for (const auto& [position, id] : found) {
        out.positions.push_back(position);
        out.ids.push_back(id);
    }
    // Sorting a copy leaves `ids` aligned with `positions`, element by element.
    out.sorted_ids = out.ids;
    std::sort(out.sorted_ids.begin(), out.sorted_ids.end());
    return out;
}

async::promise<nd::array> index_holder::read_replaced_rows(const replaced_rows& rows) const
{
    // A view into rows.positions, not a copy: the list has to stay alive while the request reads
    // it.
    const std::span<const std::int64_t> positions(rows.positions.data(), rows.positions.size());
    return locked_column()
        ->request_rows(positions, read_kind::value)
        .then(
            [](nd::array values) {
                // When the values cannot be evaluated into one array, they are passed on as they
                // came instead of failing the read.
                auto [whole, ok] = nd::try_eval(values);
                return ok ? std::move(whole) : std::move(values);
            },
            async::continuation_target::any_thread());
}

std::uint64_t index_holder::answered_rows(const row_id_index& ids) const
{
    // Both counts use this one copy, so a block applied meanwhile cannot make them disagree. The
    // replaced rows are distinct and lie below the covered count, so the subtraction cannot wrap:
    // 1000 covered rows with 30 replaced give 970.
    const auto all = blocks();
    return covered_rows(all, ids) - replaced_rows_of(all, ids).ids.size();
}

bool updates_leave_a_long_tail(const index_holder& holder)
{
    const auto column = holder.column();
    const auto owner = column ? column->lock_container() : nullptr;
    if (!owner) {
        return false;
    }
    return owner->with_state([&] {
        // The state lock keeps the row ids and the updates steady across the counts. The first
        // test requires that updates took rows away from the blocks; a tail made only of rows not
        // yet indexed answers false, however long it is.
        const auto& ids = owner->row_ids();
        const auto current = holder.answered_rows(ids);
        return current < holder.indexed_rows(ids) &&
               !query_core::index_coverage_serves_order(static_cast<std::int64_t>(ids.size()),
                                                        static_cast<std::int64_t>(current));
    });
}

std::size_t index_holder::block_count() const
{
    std::lock_guard lock(blocks_mutex_);
    return blocks_.size();
}

std::uint64_t index_holder::indexed_rows(const row_id_index& ids) const
{
    std::lock_guard lock(blocks_mutex_);
    return indexed_rows_locked(ids);
}

// Exists for callers that already hold blocks_mutex_, which is not recursive: calling indexed_rows
// from them would lock it twice.
std::uint64_t index_holder::indexed_rows_locked(const row_id_index& ids) const
{
    return covered_rows(blocks_, ids);
}

// Only the last block with rows is looked at, because apply_block admits blocks in contiguous
// order and the earlier ones lie before it. If its last row is live at position 999, 1000 rows are
// covered; if that row was deleted, position_of gives 999 for the row that took its place, and 999
// are covered.
std::uint64_t covered_rows(const std::vector<indexed_block>& blocks, const row_id_index& ids)
{
    // A last block without rows adds nothing to the prefix: the one before
    // it ends it. The planner never makes such blocks; stored ones may hold
    // them.
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
        const auto& rows = block->rows;
        if (rows.empty()) {
            continue;
        }
        const auto last = rows[rows.size() - 1];
        // Without a run to place the last id in, there is no position to count from, and the
        // prefix is taken as empty.
        if (ids.lower_bound(last) == nullptr) {
            return 0;
        }
        // A deleted last row gives the position of the row after it, which
        // the block does not cover.
        return std::min(ids.position_of(last) + (ids.contains(last) ? 1 : 0), ids.size());
    }
    return 0;
}

bool index_holder::is_stale(const row_id_index& ids) const
{
    return indexed_rows(ids) < ids.size();
}

std::optional<integrity_issue> index_holder::check_block_locked(std::uint64_t first_row_id,
                                                                const row_id_index& ids) const
{
    return block_refusal(first_row_id, indexed_rows_locked(ids), ids);
}

// Compares where the block starts with where the covered prefix ends. With 1000 rows covered, a
// block starting at position 1000 is accepted, one at 1200 is refused as discontinuous and one at
// 800 as a duplicate.
std::optional<integrity_issue> block_refusal(std::uint64_t first_row_id, std::uint64_t expected_position,
                                             const row_id_index& ids)
{
    // A segment compaction removed is refused before any position is
    // computed: its rows have none.
    if (!ids.has_segment(row_id_index::segment_of(first_row_id)) || ids.lower_bound(first_row_id) == nullptr) {
        return compacted_index_issue(first_row_id);
    }
    const auto position = ids.position_of(first_row_id);
    if (position > expected_position) {
        return discontinuous_index_issue(expected_position, position);
    }
    if (position < expected_position) {
        return duplicate_index_issue(first_row_id);
    }
    return std::nullopt;
}

// Runs the same checks in the same order as apply_block, so both report the same issue for a block
// that several would refuse. The two have to be changed together.
std::optional<integrity_issue> index_holder::check_block(const add_indexed_block_op& op, const row_id_index& ids) const
{
    const auto range = resolve_block_range(op, ids);
    std::lock_guard lock(blocks_mutex_);
    if (auto refused = check_block_locked(range.first_row_id, ids)) {
        return refused;
    }
    return block_span_refusal(op, ids);
}

bool index_holder::accepts_block(const add_indexed_block_op&) const
{
    return true;
}

void index_holder::check_rows(const nd::array&, bool) const {}

// The range and the payload are prepared before the lock, as the payload may need a clone of the
// operation. The checks and the append share one lock, so the prefix cannot move between them. A
// refusal returns before the list is touched.
std::optional<integrity_issue> index_holder::apply_block(const add_indexed_block_op& op, const row_id_index& ids)
{
    const auto range = resolve_block_range(op, ids);
    auto payload = indexed_block_payload(op);
    std::lock_guard lock(blocks_mutex_);
    if (auto refused = check_block_locked(range.first_row_id, ids)) {
        return refused;
    }
    if (auto refused = block_span_refusal(op, ids)) {
        return refused;
    }
    // Meaningful only after the checks above, which establish that the first row still has a
    // position. The covered ids are then taken from the container's present rows.
    const auto position = ids.position_of(range.first_row_id);
    blocks_.push_back({row_ids_at_positions(ids, position, range.rows), std::move(payload)});
    return std::nullopt;
}

namespace {

// One holder's build, shared by the steps of its loop.
struct build_loop {
    // Keeps the holder alive between steps. The column is not held here, so each step locks it
    // again and fails if it has gone.
    std::shared_ptr<index_holder> holder;
    std::vector<index_holder::block_range> ranges;
    index_holder::progress_callback progress;
    // Filled in range order and moved out once, by the step that ends the build.
    index_holder::block_list built;
};

// Handles range i and chains the next step from its continuation, so one range's values are read
// and built before the next is started. With three ranges, steps 0 to 2 build and step 3 delivers
// the list.
async::promise<index_holder::block_list> build_from(std::shared_ptr<build_loop> loop, std::size_t i)
{
    if (i == loop->ranges.size()) {
        return async::make_fulfilled_promise(std::move(loop->built));
    }
    const auto range = loop->ranges[i];
    const auto column = loop->holder->locked_column();
    const auto owner = loop->holder->owner_state();
    // The position is looked up anew for each range, under the state lock, because a range names
    // its first row by id and rows deleted since planning shift positions.
    const auto first = owner->with_state([&] {
        const auto& ids = owner->row_ids();
        if (!ids.has_segment(row_id_index::segment_of(range.first_row_id)) ||
            ids.lower_bound(range.first_row_id) == nullptr) {
            throw morvenic::exception("The rows of an index block are no longer in the dataset");
        }
        return ids.position_of(range.first_row_id);
    });
    // An override may throw before it returns a promise; catching that here turns it into a failed
    // promise like any other build failure.
    auto building = [&] {
        try {
            return loop->holder->read_and_build_block(range, column, first);
        } catch (...) {
            return async::make_error_promise<std::unique_ptr<add_indexed_block_op>>(std::current_exception());
        }
    }();
    return std::move(building).then([loop, i](std::unique_ptr<add_indexed_block_op> op) {
        // A null operation ends the build successfully with what was built so far. Skipping to the
        // next range would leave a hole that block_refusal rejects as discontinuous.
        if (!op) {
            return async::make_fulfilled_promise(std::move(loop->built));
        }
        loop->built.push_back(std::move(op));
        if (loop->progress) {
            // Reported after the operation is stored and before the next range starts: the first
            // of four ranges gives 0.25, the last 1.
            loop->progress(static_cast<double>(static_cast<float>(i + 1) / static_cast<float>(loop->ranges.size())));
        }
        return build_from(loop, i + 1);
    });
}

} // namespace

async::promise<index_holder::block_list> index_holder::build_blocks(std::vector<block_range> ranges,
                                                                    progress_callback progress)
{
    // Tested before the empty list, so a holder that cannot build fails even when there is nothing
    // to build.
    if (rows_per_block() == 0) {
        return not_available<block_list>("Index building", *this);
    }
    if (ranges.empty()) {
        return async::make_fulfilled_promise(block_list());
    }
    // Locking the weak pointer gives null for a holder no shared pointer owns, where
    // shared_from_this would throw.
    auto self = weak_from_this().lock();
    if (!self) {
        return async::make_error_promise<block_list>(
            std::make_exception_ptr(std::logic_error("An index holder builds only while a shared pointer owns it")));
    }
    auto loop = std::make_shared<build_loop>();
    loop->holder = std::move(self);
    loop->ranges = std::move(ranges);
    loop->progress = std::move(progress);
    // Catches what step 0 throws on the calling thread, such as a column that is gone, so the
    // caller gets a failed promise.
    try {
        return build_from(std::move(loop), 0);
    } catch (...) {
        return async::make_error_promise<block_list>(std::current_exception());
    }
}

async::promise<std::unique_ptr<add_indexed_block_op>>
index_holder::read_and_build_block(const block_range& range, const std::shared_ptr<morvenic::column_view>& column,
                                   std::uint64_t first)
{
    // Rows the copy table covers are copied out of their datafiles' mappings:
    // the block keeps a copy of its rows anyway, where a read through the
    // datafiles' readers would also leave each datafile it read decoded in
    // the reader cache after the build (for a clustered index over a whole
    // column of float32[128], 488 MB beside the column's 488 MB of mapped
    // datafiles).
    auto copied = column->read_range_now(first, first + range.rows);
    // An empty result from the direct copy means falling back to a request for the same positions,
    // end exclusive. Both branches yield a promise, so one continuation serves them.
    auto values = copied ? async::make_fulfilled_promise(std::move(*copied))
                         : column->request_range(static_cast<std::int64_t>(first),
                                                 static_cast<std::int64_t>(first + range.rows), {}, nullptr);
    // Captured by the continuation so that the holder outlives the read.
    auto self = shared_from_this();
    return std::move(values).then(
        [self, range](nd::array values) { return self->build_block(range, std::move(values)); });
}

async::promise<std::unique_ptr<add_indexed_block_op>> index_holder::build_block(const block_range&, nd::array)
{
    return not_available<std::unique_ptr<add_indexed_block_op>>("Index building", *this);
}

// Drops this holder's references only: a search working on a copy from blocks() keeps its payloads
// until it finishes.
void index_holder::clear()
{
    // The payloads are released after the lock is let go; the list keeps its
    // capacity.
    std::vector<indexed_block> dropped;
    {
        std::lock_guard lock(blocks_mutex_);
        dropped.assign(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
        blocks_.clear();
    }
}

// This answer and the two below go with the searches that follow. A subclass that answers true has
// to override the matching search as well, or it ends in the "not available" error.
bool index_holder::can_order_by(const query_core::top_k_request&) const
{
    return false;
}

bool index_holder::supports_text_search(const query_core::text_search_info&) const
{
    return false;
}

bool index_holder::supports_inverted_search() const
{
    return false;
}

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

// build_from takes the empty pointer as the end of the build, not as a failure.
async::promise<std::unique_ptr<add_indexed_block_op>> no_indexed_block_op()
{
    return async::make_fulfilled_promise(std::unique_ptr<add_indexed_block_op>());
}

std::vector<std::uint64_t> split_rows_evenly(std::uint64_t n, std::uint64_t d)
{
    if (n == 0 || d == 0) {
        return {};
    }
    // Too few rows for a full block still make one, short as it is; whether it should wait is
    // decided in pending_block_ranges.
    if (d >= n) {
        return {n};
    }
    if (n % d == 0) {
        return std::vector<std::uint64_t>(n / d, d);
    }
    // c blocks are all at least d rows long, c + 1 blocks all shorter than
    // d: take whichever strays less from d, c on a tie.
    const std::uint64_t c = n / d;
    // Neither difference below can wrap: n lies strictly between c * d and (c + 1) * d, so this
    // size is under d and the next one over it. For n = 1100 and d = 300 they are 275 and 367,
    // straying by 25 and 67, which gives four blocks of 275. For n = 1000 they are 250 and 334,
    // straying by 50 and 34, which gives 334, 333 and 333.
    const std::uint64_t shortest_of_more = n / (c + 1);
    const std::uint64_t longest_of_fewer = n / c + (n % c != 0 ? 1 : 0);
    const std::uint64_t k = (d - shortest_of_more < longest_of_fewer - d) ? c + 1 : c;
    const std::uint64_t q = n / k;
    const std::uint64_t r = n % k;
    // The longer blocks come first.
    std::vector<std::uint64_t> sizes(r, q + 1);
    // r blocks of q + 1 and k - r blocks of q add up to exactly n.
    sizes.insert(sizes.end(), k - r, q);
    return sizes;
}

std::vector<index_holder::block_range>
pending_block_ranges(const index_holder& holder, std::uint64_t indexed_rows, std::uint64_t container_rows,
                     indexing_mode mode, const std::function<std::uint64_t(std::uint64_t)>& row_id_at)
{
    const std::uint64_t covered = indexed_rows;
    // Also keeps the subtraction below from wrapping when the covered count is past the row count.
    if (covered >= container_rows) {
        return {};
    }
    const std::uint64_t n = container_rows - covered;
    const std::uint64_t d = holder.rows_per_block();
    auto sizes = split_rows_evenly(n, d);
    const bool full_blocks_only =
        mode == indexing_mode::off || (mode == indexing_mode::automatic && holder.prefers_full_blocks());
    // A block size of 0 leaves `sizes` empty, so this test also guards the division by d.
    if (full_blocks_only && !sizes.empty()) {
        // The sizes never increase along the list, so the first and the last are the extremes and
        // the blocks between need no check.
        const std::uint64_t deviation = std::max(distance(sizes.front(), d), distance(sizes.back(), d));
        if (deviation > d / 8) {
            // With d = 800 the tolerance is 100. 1000 rows split into one block of 1000, which is
            // 200 off, so one block of 800 is planned and 200 rows wait. With only 300 rows, n / d
            // is 0 and nothing is planned.
            sizes.assign(n / d, d);
        }
    }
    std::vector<index_holder::block_range> ranges;
    ranges.reserve(sizes.size());
    std::uint64_t position = covered;
    // Each range starts where the one before it ends, the first at the covered count, which is the
    // order block_refusal demands when the blocks are applied.
    for (const auto rows : sizes) {
        ranges.push_back({row_id_at(position), rows});
        position += rows;
    }
    return ranges;
}

async::promise<icm::vector<query_core::query_result>>
join_query_results(std::vector<async::promise<query_core::query_result>> searches)
{
    // Waits for the whole set of searches, then moves the results into the container type that
    // top_k returns, keeping the order.
    return async::when_all(std::move(searches))
        .then(
            [](std::vector<query_core::query_result> results) {
                icm::vector<query_core::query_result> out;
                out.reserve(results.size());
                for (auto& r : results) {
                    out.push_back(std::move(r));
                }
                return out;
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
