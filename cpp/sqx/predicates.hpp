#pragma once

// The row tests of the predicates IN, BETWEEN and LIKE over one column of a
// batch. A predicate object is immutable once compiled; copies share their
// regular expressions and copy their value sets, and any number of threads
// may test rows through one object at once.
//
// Each predicate answers one row (`test_row`, the column's row value) and a
// whole range of rows at once (`test_rows`): the range form reads a dense
// column of the predicate's element type straight from its buffer, so that a
// filter over a numeric column costs one typed loop, not a virtual call and
// a dtype switch per row.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "nd/array.hpp"
#include "nd/dtype.hpp"
#include "nd/slice_selectors.hpp"

namespace re2 {
class RE2;
} // namespace re2

namespace sqx::impl {

// The subscripts written on a compared column, outermost first.
using subscript_list = boost::container::small_vector<nd::slice_spec, 4>;

// The compared column as written in the query: its position in the parsing
// context and the subscripts applied to it. Row tests read `column` only.
struct operand {
    subscript_list subscripts;
    std::int32_t column = -1;
};

// Whether a row value stands for a missing value: the null array or a value
// carrying the null flag (a missing row of a filtered column).
inline bool is_missing(const nd::array& row) noexcept
{
    return row.is_null() || row.is_null_value();
}

// The text of a str row value; "Null array" for the null array.
inline std::string_view row_text(const nd::array& row)
{
    const auto bytes = row.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Calls f(k, row) for every position k of the selection, in order, with the
// row index it selects; trivial and slice selections are walked without a
// lookup per row.
template <typename F>
void for_each_selected(const icm::index_mapping_t<long>& rows, F&& f)
{
    using mapping = icm::index_mapping_t<long>;
    const std::size_t n = rows.size();
    if (rows.kind() == mapping::trivial_kind) {
        for (std::size_t k = 0; k < n; ++k)
            f(k, static_cast<std::int64_t>(k));
    } else if (rows.kind() == mapping::slice_kind) {
        const std::int64_t start = rows.slice_start();
        const std::int64_t step = rows.slice_step();
        for (std::size_t k = 0; k < n; ++k)
            f(k, start + static_cast<std::int64_t>(k) * step);
    } else if (rows.kind() == mapping::list_kind) {
        const auto& values = rows.list_values();
        for (std::size_t k = 0; k < n; ++k)
            f(k, static_cast<std::int64_t>(values[k]));
    } else {
        std::size_t k = 0;
        for (const long r : rows)
            f(k++, static_cast<std::int64_t>(r));
    }
}

// Whether the selection is consecutive rows, and the first of them.
inline bool contiguous_selection(const icm::index_mapping_t<long>& rows, std::int64_t& first) noexcept
{
    using mapping = icm::index_mapping_t<long>;
    if (rows.kind() == mapping::trivial_kind) {
        first = 0;
        return true;
    }
    if (rows.kind() == mapping::slice_kind && rows.slice_step() == 1) {
        first = rows.slice_start();
        return true;
    }
    return false;
}

// The element buffer of a dense column whose dtype is T's and the number of
// elements per row; empty when the column is not dense or of another dtype.
template <typename T>
struct dense_rows {
    std::span<const T> values;
    std::uint64_t per_row = 0;
    bool usable = false;
};

template <typename T>
dense_rows<T> dense_view(const nd::array& column)
{
    dense_rows<T> out;
    if constexpr (std::is_same_v<T, std::string>) {
        return out;
    } else {
        if (column.is_null() || column.ndim() == 0 || column.is_dynamic() || !column.is_contiguous() ||
            column.dtype() != nd::dtype_of<T>::value)
            return out;
        const icm::shape s = column.shape();
        std::uint64_t per_row = 1;
        for (std::size_t d = 1; d < s.size(); ++d)
            per_row *= static_cast<std::uint64_t>(s[d]);
        out.values = column.typed_data<T>();
        out.per_row = per_row;
        out.usable = out.values.size() >= per_row * static_cast<std::uint64_t>(s[0]);
        return out;
    }
}

// A set of distinct values kept sorted; NaN is never a member (it equals
// nothing), which also keeps the order strict.
template <typename T>
class value_set {
public:
    void insert(T value)
    {
        if constexpr (!std::is_same_v<T, std::string> && !std::is_integral_v<T> && !std::is_same_v<T, __int128>) {
            if (!(value == value))
                return;
        }
        values_.push_back(std::move(value));
        sorted_ = false;
    }
    // Sorts and drops repeats; called once the set is complete.
    void seal()
    {
        std::sort(values_.begin(), values_.end(), [](const T& a, const T& b) { return a < b; });
        values_.erase(std::unique(values_.begin(), values_.end(), [](const T& a, const T& b) { return a == b; }),
                      values_.end());
        sorted_ = true;
    }
    template <typename U>
    [[nodiscard]] bool contains(const U& value) const
    {
        auto it = std::lower_bound(values_.begin(), values_.end(), value,
                                   [](const T& a, const U& b) { return a < b; });
        return it != values_.end() && *it == value;
    }
    [[nodiscard]] const std::vector<T>& values() const noexcept { return values_; }
    [[nodiscard]] bool sealed() const noexcept { return sorted_; }

private:
    std::vector<T> values_;
    bool sorted_ = true;
};

// The entry of a per-parameter-set list to use under parameter set k: a list
// of one entry (a literal) serves every parameter set; past the end of a
// longer list there is none.
template <typename V>
const V* entry_for_set(const std::vector<V>& entries, std::int64_t k) noexcept
{
    if (entries.size() == 1)
        return &entries.front();
    if (k < 0 || static_cast<std::uint64_t>(k) >= entries.size())
        return nullptr;
    return &entries[static_cast<std::size_t>(k)];
}

// IN over a column of element type T (a numeric type, bool, or std::string
// for text).
template <typename T>
struct in {
    std::vector<value_set<T>> sets;
    impl::operand operand;

    // A numeric row matches when it holds exactly one element and that
    // element is in the set; a text row when its text is. A missing row
    // matches nothing.
    [[nodiscard]] bool test_row(const nd::array& row, std::int64_t k) const
    {
        const value_set<T>* set = entry_for_set(sets, k);
        if (set == nullptr || is_missing(row))
            return false;
        if constexpr (std::is_same_v<T, std::string>) {
            return set->contains(row_text(row));
        } else {
            if (row.volume() != 1)
                return false;
            return set->contains(row.template value<T>(0));
        }
    }

    // One result per selected row of the column, in the selection's order.
    [[nodiscard]] icm::vector<bool> test_rows(const nd::array& column, const icm::index_mapping_t<long>& rows,
                                              std::int64_t k) const
    {
        icm::vector<bool> out(rows.size(), false);
        const value_set<T>* set = entry_for_set(sets, k);
        if (set == nullptr)
            return out;
        const dense_rows<T> dense = dense_view<T>(column);
        if (dense.usable) {
            if (dense.per_row != 1)
                return out;
            const T* values = dense.values.data();
            for_each_selected(rows, [&](std::size_t i, std::int64_t r) { out[i] = set->contains(values[r]); });
            return out;
        }
        for_each_selected(rows, [&](std::size_t i, std::int64_t r) {
            out[i] = test_row(column[static_cast<std::uint64_t>(r)], k);
        });
        return out;
    }
};

// o[i] = lo <= v[i] <= hi for n consecutive values; NaN is in no range.
template <typename T>
void between_block(const T* __restrict v, bool* __restrict o, std::size_t n, T lo, T hi) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<bool>((lo <= v[i]) & (v[i] <= hi));
}

// BETWEEN over a column of element type T, both bounds inclusive. A numeric
// row is tested on its first element; NaN on either side fails the test.
// `empty` marks bounds that no value of T satisfies (a literal range wholly
// outside the type's range).
template <typename T>
struct between {
    T low{};
    T high{};
    impl::operand operand;
    bool empty = false;

    template <typename U>
    [[nodiscard]] bool test_value(const U& v) const
    {
        return !empty && !(v < low) && !(high < v) && v == v;
    }

    [[nodiscard]] bool test_row(const nd::array& row, std::int64_t /*k*/) const
    {
        if (is_missing(row))
            return false;
        if constexpr (std::is_same_v<T, std::string>) {
            return test_value(row_text(row));
        } else {
            if (row.volume() == 0)
                return false;
            return test_value(row.template value<T>(0));
        }
    }

    [[nodiscard]] icm::vector<bool> test_rows(const nd::array& column, const icm::index_mapping_t<long>& rows,
                                              std::int64_t k) const
    {
        icm::vector<bool> out(rows.size(), false);
        if (empty)
            return out;
        const dense_rows<T> dense = dense_view<T>(column);
        if (dense.usable) {
            if (dense.per_row == 0)
                return out;
            const T* values = dense.values.data();
            const std::uint64_t step = dense.per_row;
            std::int64_t first = 0;
            if (step == 1 && contiguous_selection(rows, first)) {
                // One compare per row over consecutive values: vectorised.
                between_block(values + first, out.data(), rows.size(), low, high);
                return out;
            }
            for_each_selected(rows, [&](std::size_t i, std::int64_t r) {
                out[i] = test_value(values[static_cast<std::uint64_t>(r) * step]);
            });
            return out;
        }
        for_each_selected(rows, [&](std::size_t i, std::int64_t r) {
            out[i] = test_row(column[static_cast<std::uint64_t>(r)], k);
        });
        return out;
    }
};

// Whole-text match of one compiled pattern; ILIKE lower-cases the text.
bool like_matches(const re2::RE2& pattern, std::string_view text, bool case_insensitive);

// LIKE (false, false), NOT LIKE (false, true) and ILIKE (true, false) over a
// text column. A literal pattern is one entry serving every parameter set; a
// parameter pattern has one per set. A missing row, or a parameter set
// without a pattern, gives false for NOT LIKE as well.
template <bool CaseInsensitive, bool Negate>
struct like_text {
    std::vector<std::shared_ptr<const re2::RE2>> patterns;
    std::int32_t column = -1;

    [[nodiscard]] bool test_row(const nd::array& row, std::int64_t k) const
    {
        const auto* pattern = entry_for_set(patterns, k);
        if (pattern == nullptr || *pattern == nullptr || is_missing(row))
            return false;
        return like_matches(**pattern, row_text(row), CaseInsensitive) != Negate;
    }

    [[nodiscard]] icm::vector<bool> test_rows(const nd::array& column_values,
                                              const icm::index_mapping_t<long>& rows, std::int64_t k) const
    {
        icm::vector<bool> out(rows.size(), false);
        if (entry_for_set(patterns, k) == nullptr)
            return out;
        for_each_selected(rows, [&](std::size_t i, std::int64_t r) {
            out[i] = test_row(column_values[static_cast<std::uint64_t>(r)], k);
        });
        return out;
    }
};

} // namespace sqx::impl
