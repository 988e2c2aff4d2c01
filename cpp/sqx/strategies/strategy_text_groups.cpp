#include "sqx/strategies/strategy_text_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chunk_reads.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/dtype.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/strategy_names.hpp"
#include "sqx/flow/group_fold_state.hpp"
#include "sqx/flow/grouping.hpp"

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

struct text_groups {
    icm::vector<long> rows;
    std::vector<std::int64_t> sizes;
    std::vector<std::int32_t> group_of;
    // Each group's key as its first row reads (a view into the parts), and
    // whether that row is missing.
    std::vector<std::string_view> keys;
    std::vector<char> missing;
    // Whether the group of the empty text holds both missing rows and empty
    // texts: its rows then read differently.
    bool mixed = false;
};

// The groups of the parts' texts in first-occurrence order, each listing its
// rows ascending; nullopt when a part does not give its texts in place. The
// keys are views into the parts, which the caller keeps alive. With
// `missing_apart` (a column that records missing rows) the missing rows make
// one group of their own; otherwise a row read as missing is an empty text.
std::optional<text_groups> group_texts(const std::vector<nd::array>& parts,
                                       const std::vector<heimdall_common::row_interval>& intervals, std::size_t rows,
                                       bool missing_apart)
{
    if (parts.size() != intervals.size()) {
        return std::nullopt;
    }
    text_groups out;
    out.group_of.resize(rows);
    std::unordered_map<std::string_view, std::int32_t> index;
    std::int32_t missing_group = -1;
    constexpr std::size_t block = 256;
    std::string_view texts[block];
    bool missing[block];
    std::size_t row = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const auto count = static_cast<std::size_t>(intervals[p].end - intervals[p].start);
        const nd::array& part = parts[p];
        if (part.is_null() || part.ndim() == 0 || part.size() != count || row + count > rows) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < count; k += block) {
            const std::size_t m = std::min(block, count - k);
            if (!nd::text_rows(part, k, m, texts, missing)) {
                return std::nullopt;
            }
            for (std::size_t j = 0; j < m; ++j) {
                if (missing_apart && missing[j]) {
                    if (missing_group < 0) {
                        missing_group = static_cast<std::int32_t>(out.sizes.size());
                        out.sizes.push_back(0);
                        out.keys.emplace_back();
                        out.missing.push_back(1);
                    }
                    ++out.sizes[static_cast<std::size_t>(missing_group)];
                    out.group_of[row + k + j] = missing_group;
                    continue;
                }
                const std::string_view key = missing[j] ? std::string_view() : texts[j];
                const auto next = static_cast<std::int32_t>(out.sizes.size());
                const auto [at, added] = index.try_emplace(key, next);
                if (added) {
                    out.sizes.push_back(0);
                    out.keys.push_back(key);
                    out.missing.push_back(missing[j] ? 1 : 0);
                } else if (key.empty() && (out.missing[static_cast<std::size_t>(at->second)] != 0) != missing[j]) {
                    out.mixed = true;
                }
                ++out.sizes[static_cast<std::size_t>(at->second)];
                out.group_of[row + k + j] = at->second;
            }
        }
        row += count;
    }
    if (row != rows) {
        return std::nullopt;
    }
    std::vector<std::int64_t> cursor(out.sizes.size());
    std::int64_t at = 0;
    for (std::size_t g = 0; g < out.sizes.size(); ++g) {
        cursor[g] = at;
        at += out.sizes[g];
    }
    out.rows.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        out.rows[static_cast<std::size_t>(cursor[static_cast<std::size_t>(out.group_of[r])]++)] = static_cast<long>(r);
    }
    return out;
}

// Every group's key, one row per group: its text, or a missing value for a
// group of missing rows. Null when a group mixes missing rows and texts.
nd::array group_keys(const text_groups& groups)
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
    // One read per stored chunk: the parts are walked in order, never joined.
    const auto intervals = heimdall_common::chunk_intervals(*column, 0, rows);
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
                auto groups = group_texts(parts, intervals, static_cast<std::size_t>(rows),
                                          !column->type().holds_texts_without_missing());
                if (!groups) {
                    return general();
                }
                // The grouping knows the group of every row: the folds of the
                // items use it.
                auto facts = std::make_shared<grouping_facts>();
                facts->first = 0;
                // Every row of a group reads as its key: the key column's
                // runs are read from the keys.
                facts->key_column = column;
                facts->group_keys = group_keys(*groups);
                facts->group_of = std::move(groups->group_of);
                tables out;
                out.push_back(grouped_table(across_space, t, std::move(groups->rows), groups->sizes, std::move(facts)));
                return async::make_fulfilled_promise(std::move(out));
            },
            async::targets::main_queue());
}

} // namespace sqx::impl
