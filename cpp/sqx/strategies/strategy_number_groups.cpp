#include "sqx/strategies/strategy_number_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/parallel_for.hpp"
#include "async/queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chunk_reads.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/strategy_names.hpp"
#include "sqx/flow/group_fold_state.hpp"
#include "sqx/flow/grouping.hpp"
#include "sqx/flow/number_key_grouping.hpp"
#include "sqx/flow/stretch_grouping_run.hpp"

namespace sqx::impl {
namespace {

using tables = icm::vector<table>;

// The integer dtypes whose keys are 64-bit integers (every signed width and
// the unsigned ones up to 32 bits) or unsigned 64-bit integers.
bool is_integer_key(nd::dtype d) noexcept
{
    switch (d) {
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64:
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64: return true;
    default: return false;
    }
}

// The key column: a bare reference of the statement's one GROUP BY
// expression, resolved in the one source; null when any of it does not hold.
std::shared_ptr<heimdall::column_view> key_column(const query_core::statement& s, const table& t)
{
    if (s.group_by.size() != 1 || !query_core::has_order(s.group_by.front()) || s.ungroup.index() != 0 ||
        t.datasets.size() != 1 || !t.datasets.begin()->second) {
        return nullptr;
    }
    const std::size_t kind = s.group_by.front().index();
    // The 64-bit integer and unsigned key forms of the order functor.
    if (kind != 4 && kind != 6) {
        return nullptr;
    }
    const auto* reference = query_core::order_expression(s.group_by.front()).get_if<query_core::column_expr>();
    if (reference == nullptr) {
        return nullptr;
    }
    std::shared_ptr<heimdall::column_view> column;
    try {
        column = resolve_tensor(t, reference->table, reference->name);
    } catch (const std::exception&) {
        // The general path gives the refusal.
        return nullptr;
    }
    const auto length = heimdall::dataset_length(*t.datasets.begin()->second);
    if (!column || column->is_sequence() || column->size() != length || length <= 0 ||
        !is_integer_key(heimdall_common::dtype_of(column->type()))) {
        return nullptr;
    }
    return column;
}

// The key column's parts as contiguous integers of one dtype, one per row,
// each as long as its interval; empty for any other values.
std::vector<nd::array> key_parts_of(std::vector<nd::array> parts,
                                    const std::vector<heimdall_common::row_interval>& intervals)
{
    if (parts.size() != intervals.size()) {
        return {};
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
        auto& part = parts[k];
        if (part.is_null() || part.is_dynamic() || part.ndim() != 1 || !is_integer_key(part.dtype()) ||
            part.dtype() != parts.front().dtype()) {
            return {};
        }
        if (!part.is_contiguous()) {
            part = nd::eval(part);
        }
        if (!part.is_contiguous() || part.ndim() != 1 ||
            part.data().size() != static_cast<std::size_t>(part.shape()[0]) * nd::dtype_size(part.dtype())) {
            return {};
        }
        if (part.shape()[0] != intervals[k].end - intervals[k].start) {
            return {};
        }
    }
    return parts;
}

// A stretch of fewer rows costs more in waking a worker than its share of
// the numbering saves.
constexpr std::size_t min_stretch_rows = std::size_t{1} << 16;

// The groups of the key parts, numbered by the general pool's workers side
// by side in stretches of rows (on the calling thread when there are few
// rows or no workers). The grouping holds spans into `parts`, which the
// continuations keep alive until it is taken.
template <typename T>
async::promise<number_key_groups> group_in_stretches(std::shared_ptr<const std::vector<nd::array>> parts)
{
    std::vector<std::span<const std::uint8_t>> bytes;
    bytes.reserve(parts->size());
    std::size_t total = 0;
    for (const auto& part : *parts) {
        bytes.push_back(part.data());
        total += part.data().size() / sizeof(T);
    }
    const auto pool = async::general_bg_queue();
    const std::size_t workers = pool ? static_cast<std::size_t>(std::max(pool.thread_count(), 0)) : 0;
    const std::size_t stretches = std::min(workers, total / min_stretch_rows);
    if (stretches < 2) {
        return async::make_fulfilled_promise(
            group_number_keys<T>(std::span<const std::span<const std::uint8_t>>(bytes)));
    }
    auto grouping =
        std::make_shared<number_key_grouping<T>>(std::span<const std::span<const std::uint8_t>>(bytes), stretches);
    return run_stretch_grouping(std::move(grouping), parts);
}

async::promise<number_key_groups> groups_of(std::shared_ptr<const std::vector<nd::array>> parts)
{
    std::optional<async::promise<number_key_groups>> out;
    nd::visit_dtype(parts->front().dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8) {
            out = group_in_stretches<T>(parts);
        }
    });
    return std::move(*out);
}

} // namespace

std::optional<async::promise<tables>> run_number_grouping(const query_core::statement& s,
                                                          const parsing_context& context, const table& t,
                                                          std::function<async::promise<tables>()> general)
{
    // One parameter set gives one table; several are left to the general
    // path, which computes one result per set.
    if (!context.parameters.is_null() && context.parameters.size() != 1) {
        return std::nullopt;
    }
    auto column = key_column(s, t);
    if (!column) {
        return std::nullopt;
    }
    const std::int64_t rows = column->size();
    // One read per stored chunk: the parts are walked in order, never joined.
    const auto intervals = heimdall_common::chunk_intervals(*column, 0, rows);
    std::vector<std::int64_t> starts;
    starts.reserve(intervals.size());
    for (const auto& interval : intervals) {
        starts.push_back(interval.start);
    }
    return heimdall_common::read_intervals(*column, intervals, storage::fetch_options{})
        .then(
            [across_space = s.across_space, t, column, intervals, starts = std::move(starts),
             general = std::move(general),
             cancelled = context.run_cancelled](std::vector<nd::array> read) -> async::promise<tables> {
                // The keys may arrive, and this run inline, while a cancel of
                // the run has not yet reached the promise this stage belongs
                // to.
                if (run_was_cancelled(cancelled)) {
                    return cancelled_run_stage<tables>();
                }
                auto parts = key_parts_of(std::move(read), intervals);
                if (parts.empty()) {
                    return general();
                }
                auto shared = std::make_shared<const std::vector<nd::array>>(std::move(parts));
                return groups_of(shared).then(
                    [across_space, t, column, shared, starts](number_key_groups groups) {
                        // The grouping knows the group of every row and holds
                        // the key column's values: the folds of the items use
                        // both.
                        auto facts = std::make_shared<grouping_facts>();
                        facts->first = 0;
                        facts->group_of = std::move(groups.group_of);
                        facts->key_column = column;
                        facts->key_parts = *shared;
                        facts->key_starts = starts;
                        tables out;
                        out.push_back(
                            grouped_table(across_space, t, std::move(groups.rows), groups.sizes, std::move(facts)));
                        return out;
                    },
                    impl::evaluation_target());
            },
            impl::evaluation_target());
}

} // namespace sqx::impl
