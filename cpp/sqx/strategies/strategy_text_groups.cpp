#include "sqx/strategies/strategy_text_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/parallel_for.hpp"
#include "async/queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chunk_reads.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/dtype.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/strategy_names.hpp"
#include "sqx/flow/group_fold_state.hpp"
#include "sqx/flow/grouping.hpp"
#include "sqx/flow/stretch_grouping_run.hpp"
#include "sqx/flow/text_key_grouping.hpp"

namespace sqx::impl {
namespace {

using tables = icm::vector<table>;

// The text key form of the order functor.
constexpr std::size_t text_key_kind = 2;

std::shared_ptr<heimdall::column_view> key_column(const query_core::statement& s, const table& t)
{
    if (s.group_by.size() != 1 || !query_core::has_order(s.group_by.front()) || s.ungroup.index() != 0 ||
        t.datasets.size() != 1 || !t.datasets.begin()->second || s.group_by.front().index() != text_key_kind) {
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
    if (!column || column->is_sequence() || column->size() != length || length <= 0) {
        return nullptr;
    }
    const auto htype = column->htype();
    if (parsing_helpers::column_dtype(*column) != nd::dtype::str ||
        !parsing_helpers::column_type(*column).shape().empty() ||
        htype == static_cast<std::uint8_t>(morvenic_core::htype::class_label) ||
        htype == static_cast<std::uint8_t>(morvenic_core::htype::json) ||
        htype == static_cast<std::uint8_t>(morvenic_core::htype::struct_)) {
        return nullptr;
    }
    return column;
}

// The parts as read, when each is an array of as many texts as its interval
// has rows; empty otherwise (the general path then reads them).
std::vector<nd::array> text_parts_of(std::vector<nd::array> parts,
                                     const std::vector<heimdall_common::row_interval>& intervals, std::size_t rows)
{
    if (parts.size() != intervals.size()) {
        return {};
    }
    std::size_t total = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto count = static_cast<std::size_t>(intervals[k].end - intervals[k].start);
        const nd::array& part = parts[k];
        if (part.is_null() || part.ndim() == 0 || part.size() != count) {
            return {};
        }
        total += count;
    }
    if (total != rows) {
        return {};
    }
    return parts;
}

// The rows of one read: a read of rows that lie in one stored piece tells
// that no text is missing from the pieces' offsets alone, while the read of
// a whole column of many pieces looks at every text for one.
constexpr std::int64_t read_rows = std::int64_t{1} << 16;

// The intervals cut into reads of at most read_rows rows.
std::vector<heimdall_common::row_interval> read_intervals_of(const std::vector<heimdall_common::row_interval>& chunks)
{
    std::vector<heimdall_common::row_interval> out;
    for (const auto& chunk : chunks) {
        for (std::int64_t at = chunk.start; at < chunk.end; at += read_rows) {
            auto part = chunk;
            part.start = at;
            part.end = std::min(chunk.end, at + read_rows);
            out.push_back(part);
        }
    }
    return out;
}

// A stretch of fewer rows costs more in waking a worker than its share of
// the numbering saves.
constexpr std::size_t min_stretch_rows = std::size_t{1} << 16;

// The groups of the parts' texts, numbered by the general pool's workers
// side by side in stretches of rows (on the calling thread when there are
// few rows or no workers); nullopt when a part does not give its texts in
// place. The grouping holds views into `parts`, which the continuations
// keep alive until it is taken.
async::promise<std::optional<text_key_groups>> group_in_stretches(std::shared_ptr<const std::vector<nd::array>> parts,
                                                                  std::size_t rows, bool missing_apart)
{
    const auto pool = async::general_bg_queue();
    const std::size_t workers = pool ? static_cast<std::size_t>(std::max(pool.thread_count(), 0)) : 0;
    const std::size_t stretches = std::min(workers, rows / min_stretch_rows);
    if (stretches < 2) {
        return async::make_fulfilled_promise(group_text_keys(std::span<const nd::array>(*parts), missing_apart));
    }
    auto grouping = std::make_shared<text_key_grouping>(std::span<const nd::array>(*parts), missing_apart, stretches);
    return run_stretch_grouping(std::move(grouping), parts);
}

// Every group's key, one row per group: its text, or a missing value for a
// group of missing rows. Null when a group mixes missing rows and texts.
nd::array group_keys(const text_key_groups& groups)
{
    if (groups.mixed) {
        return {};
    }
    icm::vector<nd::array> keys;
    keys.reserve(groups.keys.size());
    for (std::size_t g = 0; g < groups.keys.size(); ++g) {
        keys.push_back(groups.missing[g] != 0 ? nd::impl::make_none_array(0, nd::dtype::str)
                                              : nd::make_string_array(std::string(groups.keys[g])));
    }
    return nd::impl::make_dynamic_array(std::move(keys));
}

} // namespace

std::optional<async::promise<tables>> run_text_grouping(const query_core::statement& s, const parsing_context& context,
                                                        const table& t, std::function<async::promise<tables>()> general)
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
    // One read per stored chunk, or per stretch of a chunk's rows: the parts
    // are walked in order, never joined.
    const auto intervals = read_intervals_of(heimdall_common::chunk_intervals(*column, 0, rows));
    return heimdall_common::read_intervals(*column, intervals, storage::fetch_options{})
        .then(
            [across_space = s.across_space, t, intervals, rows, column, general = std::move(general),
             cancelled = context.run_cancelled](std::vector<nd::array> parts) -> async::promise<tables> {
                // The keys may arrive, and this run inline, while a cancel of
                // the run has not yet reached the promise this stage belongs
                // to.
                if (run_was_cancelled(cancelled)) {
                    return cancelled_run_stage<tables>();
                }
                auto read = text_parts_of(std::move(parts), intervals, static_cast<std::size_t>(rows));
                if (read.empty()) {
                    return general();
                }
                auto shared = std::make_shared<const std::vector<nd::array>>(std::move(read));
                return group_in_stretches(shared, static_cast<std::size_t>(rows),
                                          !column->type().holds_texts_without_missing())
                    .then(
                        [across_space, t, column, shared, general,
                         cancelled](std::optional<text_key_groups> groups) -> async::promise<tables> {
                            // A cancel may have come while the workers grouped.
                            if (run_was_cancelled(cancelled)) {
                                return cancelled_run_stage<tables>();
                            }
                            if (!groups) {
                                return general();
                            }
                            // The grouping knows the group of every row: the
                            // folds of the items use it.
                            auto facts = std::make_shared<grouping_facts>();
                            facts->first = 0;
                            // Every row of a group reads as its key: the key
                            // column's runs are read from the keys.
                            facts->key_column = column;
                            facts->group_keys = group_keys(*groups);
                            facts->group_of = std::move(groups->group_of);
                            tables out;
                            out.push_back(grouped_table(across_space, t, std::move(groups->rows), groups->sizes,
                                                        std::move(facts)));
                            return async::make_fulfilled_promise(std::move(out));
                        },
                        impl::evaluation_target());
            },
            async::targets::main_queue());
}

} // namespace sqx::impl
