#include "sqx/flow/group_folds.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace sqx::impl {
namespace {

// The type a group's sum is added up in: integers exactly, in 128 bits (no
// group of 64-bit values can pass them), so that a total outside the
// dtype is found at the end, as nd::sum finds it; floats in their own type.
template <typename T>
using total_t = std::conditional_t<std::is_floating_point_v<T>, T,
                                   std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>>;

// Whether a group's total is a value of T.
template <typename T>
bool total_fits(total_t<T> total) noexcept
{
    if constexpr (std::is_floating_point_v<T>) {
        return true;
    } else if constexpr (std::is_signed_v<T>) {
        return total >= static_cast<total_t<T>>(std::numeric_limits<T>::min()) &&
               total <= static_cast<total_t<T>>(std::numeric_limits<T>::max());
    } else {
        return total <= static_cast<total_t<T>>(std::numeric_limits<T>::max());
    }
}

template <typename T>
concept foldable = std::is_same_v<T, float> || std::is_same_v<T, double> ||
                   (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8);

// The group of every row of the span, or empty when a group's rows are
// not in ascending row order or a row belongs to two groups: then only the
// group-by-group walk keeps every group's own order.
std::vector<std::int32_t> walk_groups(std::int64_t first, std::int64_t span, std::span<const long> rows,
                                      std::span<const std::int64_t> lengths)
{
    std::vector<std::int32_t> group(static_cast<std::size_t>(span), -1);
    const long* at = rows.data();
    for (std::size_t g = 0; g < lengths.size(); ++g) {
        std::int64_t previous = -1;
        for (std::int64_t k = 0; k < lengths[g]; ++k) {
            const std::int64_t r = at[k] - first;
            if (r <= previous || group[static_cast<std::size_t>(r)] >= 0) {
                return {};
            }
            group[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(g);
            previous = r;
        }
        at += lengths[g];
    }
    return group;
}

template <typename T>
struct running_fold {
    T low{};
    T high{};
    total_t<T> total{};
    double sum64 = 0.0;

    void add_value(T v) noexcept
    {
        total += static_cast<total_t<T>>(v);
        sum64 += static_cast<double>(v);
        // The plain comparisons: a NaN never replaces the current value, and
        // a NaN first element stays.
        if (v < low) {
            low = v;
        }
        if (high < v) {
            high = v;
        }
    }
};

// The folds as result arrays, one row per group. An empty group folds to 0
// (and a mean of 0.0), as an empty array does.
template <typename T>
group_fold_results results_of(const std::vector<running_fold<T>>& folds, std::span<const std::int64_t> lengths)
{
    const std::size_t groups = lengths.size();
    icm::vector<T> lows(groups);
    icm::vector<T> highs(groups);
    icm::vector<T> sums(groups);
    icm::vector<double> means(groups);
    icm::vector<std::int64_t> sizes(lengths.begin(), lengths.end());
    std::vector<bool> past(groups, false);
    bool any_past = false;
    for (std::size_t g = 0; g < groups; ++g) {
        lows[g] = folds[g].low;
        highs[g] = folds[g].high;
        // A total outside the dtype is left to the general path, which
        // refuses it.
        if (total_fits<T>(folds[g].total)) {
            sums[g] = static_cast<T>(folds[g].total);
        } else {
            past[g] = true;
            any_past = true;
        }
        means[g] = lengths[g] == 0 ? 0.0 : folds[g].sum64 / static_cast<double>(lengths[g]);
    }
    const auto count = static_cast<std::int64_t>(groups);
    return {nd::impl::make_vector_array_with_shape(std::move(lows), icm::shape{count}),
            nd::impl::make_vector_array_with_shape(std::move(highs), icm::shape{count}),
            nd::impl::make_vector_array_with_shape(std::move(sums), icm::shape{count}),
            nd::impl::make_vector_array_with_shape(std::move(means), icm::shape{count}),
            nd::impl::make_vector_array_with_shape(std::move(sizes), icm::shape{count}),
            any_past ? std::move(past) : std::vector<bool>()};
}

// Every group folded in its rows' order. When each group's rows ascend, one
// walk over the block in row order visits every group's values in that same
// order while the running folds stay in cache; otherwise each group is
// walked on its own. The dtype was dispatched once by the caller, so both
// loops are plain arithmetic over contiguous values.
template <foldable T>
group_fold_results fold_typed(const T* values, std::int64_t first, std::int64_t span, std::span<const long> rows,
                              std::span<const std::int64_t> lengths)
{
    const std::size_t groups = lengths.size();
    std::vector<running_fold<T>> folds(groups);
    // An empty group folds to 0 (and a mean of 0.0), as an empty array does;
    // the first element starts the minimum and the maximum.
    const long* at = rows.data();
    for (std::size_t g = 0; g < groups; ++g) {
        if (lengths[g] > 0) {
            folds[g].low = folds[g].high = values[at[0] - first];
        }
        at += lengths[g];
    }
    const std::vector<std::int32_t> group = walk_groups(first, span, rows, lengths);
    if (!group.empty()) {
        for (std::size_t r = 0; r < group.size(); ++r) {
            if (group[r] >= 0) {
                folds[static_cast<std::size_t>(group[r])].add_value(values[r]);
            }
        }
    } else {
        at = rows.data();
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::int64_t k = 0; k < lengths[g]; ++k) {
                folds[g].add_value(values[at[k] - first]);
            }
            at += lengths[g];
        }
    }
    return results_of(folds, lengths);
}

template <foldable T>
group_fold_results fold_bytes(std::span<const std::uint8_t> bytes, std::int64_t first, std::span<const long> rows,
                              std::span<const std::int64_t> lengths)
{
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0) {
        std::vector<T> aligned(bytes.size() / sizeof(T));
        std::memcpy(static_cast<void*>(aligned.data()), bytes.data(), aligned.size() * sizeof(T));
        return fold_typed<T>(aligned.data(), first, static_cast<std::int64_t>(aligned.size()), rows, lengths);
    }
    return fold_typed<T>(reinterpret_cast<const T*>(bytes.data()), first,
                         static_cast<std::int64_t>(bytes.size() / sizeof(T)), rows, lengths);
}

// Element i of values stored at `bytes`, which need not be aligned for T:
// the copy compiles to one plain load.
template <foldable T>
T load(const std::uint8_t* bytes, std::size_t i) noexcept
{
    T v;
    std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
    return v;
}

// One part of the walk in row order: `count` rows with the values at
// `bytes`, each added to the fold of its group.
template <foldable T>
void fold_part(const std::uint8_t* bytes, std::size_t count, const std::int32_t* group_of,
               running_fold<T>* folds) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t g = group_of[i];
        if (g >= 0) {
            folds[g].add_value(load<T>(bytes, i));
        }
    }
}

template <foldable T>
group_fold_results fold_mapped_typed(std::span<const nd::array> parts, std::span<const std::int64_t> starts,
                                     std::int64_t first, std::span<const std::int32_t> group_of,
                                     std::span<const std::int64_t> lengths, std::span<const long> first_rows)
{
    const std::size_t groups = lengths.size();
    std::vector<running_fold<T>> folds(groups);
    // The first element of each group starts its minimum and maximum.
    for (std::size_t g = 0; g < groups; ++g) {
        if (lengths[g] <= 0) {
            continue;
        }
        const long row = first_rows[g];
        const auto k =
            static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
        folds[g].low = folds[g].high = load<T>(parts[k].data().data(), static_cast<std::size_t>(row - starts[k]));
    }
    const std::int64_t end = first + static_cast<std::int64_t>(group_of.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::int64_t from = std::max(first, starts[k]);
        const std::int64_t to = std::min(end, starts[k] + parts[k].shape()[0]);
        if (from >= to) {
            continue;
        }
        fold_part<T>(parts[k].data().data() + static_cast<std::size_t>(from - starts[k]) * sizeof(T),
                     static_cast<std::size_t>(to - from), group_of.data() + (from - first), folds.data());
    }
    return results_of(folds, lengths);
}

// Groups whose every row holds the group's first value (the groups of a
// key column folded over that column): the folds follow from the value and
// the count, as the walk would give them. An integer sum of n equal values
// is n times the value; the float64 sum of the mean is n * v whenever
// every partial sum is exact (|v| * n below 2^53), else it is added up.
template <foldable T>
group_fold_results fold_constant_typed(std::span<const nd::array> parts, std::span<const std::int64_t> starts,
                                       std::span<const std::int64_t> lengths, std::span<const long> first_rows)
{
    const std::size_t groups = lengths.size();
    std::vector<running_fold<T>> folds(groups);
    constexpr double exact_bound = 9007199254740992.0; // 2^53
    for (std::size_t g = 0; g < groups; ++g) {
        const std::int64_t n = lengths[g];
        if (n <= 0) {
            continue;
        }
        const long row = first_rows[g];
        const auto k =
            static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
        const T v = load<T>(parts[k].data().data(), static_cast<std::size_t>(row - starts[k]));
        auto& f = folds[g];
        f.low = f.high = v;
        // |v| < 2^64 and n < 2^63: the exact product stays inside 128
        // bits, signed or not.
        f.total = static_cast<total_t<T>>(v) * static_cast<total_t<T>>(n);
        const double d = static_cast<double>(v);
        if (std::abs(d) * static_cast<double>(n) < exact_bound) {
            f.sum64 = d * static_cast<double>(n);
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                f.sum64 += d;
            }
        }
    }
    return results_of(folds, lengths);
}

bool is_foldable(nd::dtype d) noexcept
{
    return nd::is_arithmetic(d) && d != nd::dtype::boolean;
}

bool is_column_call(const query_core::expr& e)
{
    const auto* call = e.get_if<query_core::function_expr>();
    if (call == nullptr || call->arguments == nullptr) {
        return false;
    }
    const auto* arguments = std::get_if<query_core::expr_vector>(call->arguments.get());
    return arguments != nullptr && arguments->size() == 1 && arguments->front().tag() == query_core::expr_tag::column;
}

} // namespace

// SHAPE(c)[0].
bool is_first_extent(const query_core::expr& e)
{
    const auto* index = e.get_if<query_core::index_expr>();
    if (index == nullptr || index->operand == nullptr || index->indices == nullptr || index->indices->size() != 1) {
        return false;
    }
    const auto* position = index->indices->front().get_if<std::int64_t>();
    return position != nullptr && *position == 0 && is_column_call(*index->operand) &&
           index->operand->get<query_core::function_expr>().name == "SHAPE";
}

std::optional<group_fold> group_fold_of(const query_core::expr& item)
{
    if (is_first_extent(item)) {
        return group_fold::length;
    }
    if (!is_column_call(item)) {
        return std::nullopt;
    }
    const std::string_view name = item.get<query_core::function_expr>().name;
    if (name == "AMIN") {
        return group_fold::amin;
    }
    if (name == "AMAX") {
        return group_fold::amax;
    }
    if (name == "SUM") {
        return group_fold::sum;
    }
    if (name == "AVG") {
        return group_fold::avg;
    }
    return std::nullopt;
}

bool group_fold_results::sums_fit(std::int64_t start, std::int64_t end) const noexcept
{
    for (std::int64_t g = std::max<std::int64_t>(start, 0);
         g < end && static_cast<std::size_t>(g) < sum_past_dtype.size(); ++g) {
        if (sum_past_dtype[static_cast<std::size_t>(g)]) {
            return false;
        }
    }
    return true;
}

const nd::array& group_fold_results::of(group_fold f) const noexcept
{
    switch (f) {
    case group_fold::amin: return amin;
    case group_fold::amax: return amax;
    case group_fold::sum: return sum;
    case group_fold::avg: return avg;
    case group_fold::length: break;
    }
    return length;
}

std::optional<group_fold_results> fold_groups(const nd::array& block, std::int64_t first, std::span<const long> rows,
                                              std::span<const std::int64_t> lengths)
{
    if (block.is_null() || block.is_dynamic() || block.ndim() != 1 || !is_foldable(block.dtype())) {
        return std::nullopt;
    }
    nd::array values = block;
    if (!block.is_contiguous()) {
        // A block that holds missing rows (the missing side of an outer
        // join) has no dense values to fold: its items are reduced group by
        // group instead, skipping the missing rows.
        try {
            values = nd::eval(block);
        } catch (const nd::invalid_dynamic_eval&) {
            return std::nullopt;
        }
    }
    if (!values.is_contiguous() || values.ndim() != 1) {
        return std::nullopt;
    }
    const auto bytes = values.data();
    const auto count = values.shape()[0];
    std::optional<group_fold_results> out;
    nd::visit_dtype(values.dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (foldable<T>) {
            if (bytes.size() == static_cast<std::size_t>(count) * sizeof(T)) {
                out = fold_bytes<T>(bytes, first, rows, lengths);
            }
        }
    });
    return out;
}

} // namespace sqx::impl

namespace sqx::impl {

std::vector<std::int32_t> group_of_rows(std::int64_t first, std::int64_t span, std::span<const long> rows,
                                        std::span<const std::int64_t> lengths)
{
    return walk_groups(first, span, rows, lengths);
}

std::optional<group_fold_results> fold_mapped_groups(std::span<const nd::array> parts,
                                                     std::span<const std::int64_t> starts, std::int64_t first,
                                                     std::span<const std::int32_t> group_of,
                                                     std::span<const std::int64_t> lengths,
                                                     std::span<const long> first_rows)
{
    if (parts.empty() || parts.size() != starts.size() || first_rows.size() != lengths.size()) {
        return std::nullopt;
    }
    // Every part as contiguous values of one dtype, one number per row;
    // the dtype is dispatched once for the whole walk.
    std::vector<nd::array> values;
    values.reserve(parts.size());
    for (const auto& part : parts) {
        if (part.is_null() || part.is_dynamic() || part.ndim() != 1 || !is_foldable(part.dtype()) ||
            part.dtype() != parts.front().dtype()) {
            return std::nullopt;
        }
        nd::array contiguous = part.is_contiguous() ? part : nd::eval(part);
        if (!contiguous.is_contiguous() || contiguous.ndim() != 1 ||
            contiguous.data().size() !=
                static_cast<std::size_t>(contiguous.shape()[0]) * nd::dtype_size(part.dtype())) {
            return std::nullopt;
        }
        values.push_back(std::move(contiguous));
    }
    std::optional<group_fold_results> out;
    nd::visit_dtype(values.front().dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (foldable<T>) {
            out = fold_mapped_typed<T>(values, starts, first, group_of, lengths, first_rows);
        }
    });
    return out;
}

} // namespace sqx::impl

namespace sqx::impl {

std::optional<group_fold_results> fold_constant_groups(std::span<const nd::array> parts,
                                                       std::span<const std::int64_t> starts,
                                                       std::span<const std::int64_t> lengths,
                                                       std::span<const long> first_rows)
{
    if (parts.empty() || parts.size() != starts.size() || first_rows.size() != lengths.size()) {
        return std::nullopt;
    }
    for (const auto& part : parts) {
        if (part.is_null() || part.is_dynamic() || part.ndim() != 1 || !part.is_contiguous() ||
            part.dtype() != parts.front().dtype() ||
            part.data().size() != static_cast<std::size_t>(part.shape()[0]) * nd::dtype_size(part.dtype())) {
            return std::nullopt;
        }
    }
    std::optional<group_fold_results> out;
    nd::visit_dtype(parts.front().dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (foldable<T> && std::is_integral_v<T>) {
            out = fold_constant_typed<T>(parts, starts, lengths, first_rows);
        }
    });
    return out;
}

} // namespace sqx::impl
