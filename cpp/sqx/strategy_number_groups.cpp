#include "sqx/strategy_number_groups.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/dtype.hpp"
#include "nd/eval.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/grouping.hpp"
#include "sqx/strategy_names.hpp"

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
    case nd::dtype::uint64:
        return true;
    default:
        return false;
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

// The groups of a block holding one integer per row; nullopt for any other
// block.
std::optional<number_key_groups> groups_of(const nd::array& block, std::int64_t rows)
{
    if (block.is_null() || block.is_dynamic() || block.ndim() != 1 || !is_integer_key(block.dtype())) {
        return std::nullopt;
    }
    const nd::array values = block.is_contiguous() ? block : nd::eval(block);
    if (!values.is_contiguous() || values.ndim() != 1 || values.shape()[0] != rows) {
        return std::nullopt;
    }
    std::optional<number_key_groups> out;
    nd::visit_dtype(values.dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8) {
            const auto typed = values.typed_data<T>();
            if (typed.size() != static_cast<std::size_t>(rows)) {
                return;
            }
            // The keys as the order functor widens them; 64-bit values are
            // their own keys and are read in place.
            using K = std::conditional_t<std::is_same_v<T, std::uint64_t>, std::uint64_t, std::int64_t>;
            const bool aligned = reinterpret_cast<std::uintptr_t>(typed.data()) % alignof(T) == 0;
            if (std::is_same_v<T, K> && aligned) {
                out = group_number_keys<K>(std::span<const K>(reinterpret_cast<const K*>(typed.data()), typed.size()));
            } else {
                std::vector<K> keys(typed.size());
                const std::uint8_t* bytes = values.data().data();
                for (std::size_t r = 0; r < keys.size(); ++r) {
                    T value;
                    std::memcpy(&value, bytes + r * sizeof(T), sizeof(T));
                    keys[r] = static_cast<K>(value);
                }
                out = group_number_keys<K>(std::span<const K>(keys));
            }
        }
    });
    return out;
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
    return heimdall_common::range_of(*column, 0, rows, storage::fetch_options{})
        .then(
            [across_space = s.across_space, t, rows, general = std::move(general)](
                nd::array block) -> async::promise<tables> {
                auto groups = groups_of(block, rows);
                if (!groups) {
                    return general();
                }
                tables out;
                out.push_back(grouped_table(across_space, t, std::move(groups->rows), groups->sizes));
                return async::make_fulfilled_promise(std::move(out));
            },
            async::targets::main_queue());
}

} // namespace sqx::impl
