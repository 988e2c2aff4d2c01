#include "query_engine/scan/scan_records.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/exception.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "icm/index_mapping.hpp"
#include "query_core/exception.hpp"
#include "query_engine/pushdown/index_order_requests.hpp"

namespace query_engine {

namespace {

using async::targets::here;
using row_sets = std::vector<icm::roaring>;

// Blocks until the promise completes; a promise cancelled before that
// throws async::operation_cancelled.
template <typename T>
T wait_for(async::promise<T> p)
{
    return async::to_std_future(std::move(p)).get();
}

// The rows a search's sets admit: those in any of them.
icm::roaring united(row_sets sets)
{
    icm::roaring rows;
    if (!sets.empty()) {
        rows = std::move(sets.front());
        for (std::size_t i = 1; i < sets.size(); ++i) {
            rows |= sets[i];
        }
    }
    return rows;
}

// Starts every search on the main queue, where the columns' reads and the
// indexes' lookups begin, and intersects their row sets. Each search is
// moved into shared ownership for its run, so a stage that runs after the
// wait gave up still finds it alive; the state keeps a forwarder, so a later
// caller can run the searches again after a failure.
icm::roaring filter_row_set(icm::vector<scan_index_search>& searches)
{
    std::vector<async::promise<icm::roaring>> parts;
    parts.reserve(searches.size());
    for (auto& search : searches) {
        auto shared = std::make_shared<scan_index_search>(std::move(search));
        search = [shared] { return (*shared)(); };
        parts.push_back(async::make_fulfilled_void()
                            .then([shared] { return (*shared)(); }, async::targets::main_queue())
                            .then([](row_sets sets) { return united(std::move(sets)); }, here()));
    }
    auto intersected = async::when_all(std::move(parts))
                           .then(
                               [](std::vector<icm::roaring> sets) {
                                   icm::roaring rows = std::move(sets.front());
                                   for (std::size_t i = 1; i < sets.size(); ++i) {
                                       rows &= sets[i];
                                   }
                                   return rows;
                               },
                               here());
    return wait_for(std::move(intersected));
}

struct order_source {
    std::shared_ptr<heimdall::dataset_view> view;
    std::shared_ptr<query_core::index_holder> index;
    std::string column;
};

const std::shared_ptr<heimdall::dataset_view>& source_view(const morvenic_scan_bind_data& bind)
{
    const auto& view = bind.source->dataset_view();
    if (!view) {
        throw query_core::exception("The scan has no dataset view to select rows from.");
    }
    return view;
}

order_source ordered_column(const morvenic_scan_bind_data& bind, std::int32_t column)
{
    const auto& view = source_view(bind);
    const auto schema = view->schema();
    std::shared_ptr<query_core::index_holder> index;
    if (column >= 0 && column < view->columns_count() && static_cast<std::size_t>(column) < schema->size()) {
        index = view->get_column_view(column)->index_holder();
    }
    if (!index) {
        throw query_core::exception("No index can order by the query's ORDER BY expression.");
    }
    return {view, std::move(index), (*schema)[static_cast<std::size_t>(column)].name};
}

// The index's top-k on the general pool, turned into a view by `to_view`.
template <typename ToView>
std::shared_ptr<heimdall::dataset_view> index_top_k_view(order_source source, query_core::top_k_request request,
                                                         std::shared_ptr<const icm::roaring> allowed, ToView to_view)
{
    auto answer = async::make_fulfilled_void().then(
        [index = source.index, request = std::move(request), allowed = std::move(allowed)] {
            return run_index_top_k(index, request, allowed);
        },
        async::targets::on_queue_or_here(async::general_bg_queue()));
    return wait_for(std::move(answer).then(
        [view = source.view, to_view = std::move(to_view)](icm::vector<query_core::query_result> rows) {
            return to_view(view, std::move(rows));
        },
        here()));
}

// The filter's rows in ascending order, as a view of the source. Rows past
// the source's end (an index that has seen rows this view does not show)
// are not the scan's to emit.
std::shared_ptr<heimdall::dataset_view> view_of_filter_rows(const morvenic_scan_bind_data& bind,
                                                            const icm::roaring& rows)
{
    const auto& view = source_view(bind);
    const auto end = static_cast<std::uint64_t>(bind.source->row_count());
    icm::vector<long> ids;
    ids.reserve(rows.cardinality());
    for (const std::uint64_t row : rows) {
        if (row >= end) {
            break;
        }
        ids.push_back(static_cast<long>(row));
    }
    const auto mapping = ids.empty() ? icm::index_mapping_t<long>() : icm::index_mapping_t<long>::list(std::move(ids));
    return heimdall_common::make_chained_dataset(view, mapping);
}

// Whether the scan reads the kept rows in the source's own blocks rather
// than through a view of them: when every search is a match that read its
// text column whole (the scan then converts that column's kept rows from
// what the match read), and the rows are at least one in 32 on average, so
// that nearly every block holds some and reading the blocks in order costs
// less than gathering the rows one by one through the view. An index's
// answer keeps the view (it has read no row), and so does a source of one
// block, where the view costs no more.
bool reads_kept_rows_in_place(const morvenic_scan_global_state& state, const icm::roaring& rows, std::int64_t row_count)
{
    return state.read_columns.size() == state.index_searches.size() && row_count > scan_block_rows &&
           rows.cardinality() >= static_cast<std::uint64_t>(row_count) / 32;
}

// The rows below `row_count` as bits (rows past the source's end, which an
// index may have seen, are not the scan's to emit).
std::shared_ptr<selected_row_bits> row_bits(const icm::roaring& rows, std::int64_t row_count)
{
    auto bits = std::make_shared<selected_row_bits>();
    const auto end = static_cast<std::uint64_t>(row_count);
    bits->words.assign((end + 63) / 64, 0);
    for (const std::uint64_t row : rows) {
        if (row >= end) {
            break;
        }
        bits->words[row / 64] |= std::uint64_t{1} << (row % 64);
    }
    return bits;
}

} // namespace

} // namespace query_engine

void morvenic_scan_ensure_row_selection(const morvenic_scan_bind_data& bind_data, morvenic_scan_global_state& state)
{
    using namespace query_engine;
    // The list's length is fixed at initialisation, so reading it needs no lock.
    if (state.index_searches.empty() && !bind_data.similarity_order && !bind_data.column_order) {
        return;
    }
    if (state.selection_made.load(std::memory_order_acquire)) {
        return;
    }
    // Other scan threads have nothing to emit until the selection exists:
    // they wait on the mutex, as they would on a once-flag. The work waited
    // for runs on the main queue and the general pool and never takes it.
    std::lock_guard lock(state.selection_mutex);
    if (state.row_selection || state.selected_rows) {
        return;
    }
    if (async::current_main_queue() && async::is_main_thread()) {
        throw async::wait_on_same_thread();
    }
    std::shared_ptr<const icm::roaring> filter_rows;
    if (!state.index_searches.empty()) {
        filter_rows = std::make_shared<const icm::roaring>(filter_row_set(state.index_searches));
    }
    std::shared_ptr<heimdall::dataset_view> selection;
    if (const auto& order = bind_data.similarity_order) {
        auto source = ordered_column(bind_data, order->column);
        auto request =
            make_similarity_order_request(source.column, order->query, order->limit, order->metric, order->descending);
        selection =
            index_top_k_view(std::move(source), std::move(request), filter_rows,
                             [descending = order->descending](const std::shared_ptr<heimdall::dataset_view>& view,
                                                              icm::vector<query_core::query_result> rows) {
                                 return view_of_result_rows_by_score(view, std::move(rows), descending);
                             });
    } else if (const auto& column = bind_data.column_order) {
        auto source = ordered_column(bind_data, column->column);
        auto request = make_column_order_request(source.column, column->limit, column->descending);
        selection = index_top_k_view(
            std::move(source), std::move(request), filter_rows,
            [](const std::shared_ptr<heimdall::dataset_view>& view, icm::vector<query_core::query_result> rows) {
                return view_of_result_rows(view, std::move(rows));
            });
    } else if (const auto rows = bind_data.source->row_count(); reads_kept_rows_in_place(state, *filter_rows, rows)) {
        auto bits = row_bits(*filter_rows, rows);
        for (const auto& [column, sink] : state.read_columns) {
            if (auto texts = stored_text_rows::make(*sink)) {
                bits->texts.emplace_back(column, std::move(texts));
            }
            sink->rows = nd::array();
        }
        state.selected_rows = std::move(bits);
        state.selection_made.store(true, std::memory_order_release);
        return;
    } else {
        selection = view_of_filter_rows(bind_data, *filter_rows);
    }
    state.row_selection = std::move(selection);
    // The view reads its rows itself: what the matches read is let go.
    for (const auto& [column, sink] : state.read_columns) {
        sink->rows = nd::array();
    }
    state.selection_made.store(true, std::memory_order_release);
}
