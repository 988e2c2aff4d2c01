#pragma once

// The row tests of the predicates IN, BETWEEN and LIKE over one column of a
// batch. A predicate object is immutable once compiled; copies share their
// regular expressions and copy their value sets, and any number of threads
// may test rows through one object at once.
//
// Each predicate answers one row (`test_row` of the column's row value, or
// the call on a sample) and a whole range of rows at once (`test_rows`), the
// form the compiled functors use: the range form reads a dense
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
#include "morvenic_core/sample.hpp"
#include "nd/kinds/slice_selectors.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "query_core/functor.hpp"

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
        for (std::size_t k = 0; k < n; ++k) {
            f(k, static_cast<std::int64_t>(k));
        }
    } else if (rows.kind() == mapping::slice_kind) {
        const std::int64_t start = rows.slice_start();
        const std::int64_t step = rows.slice_step();
        for (std::size_t k = 0; k < n; ++k) {
            f(k, start + static_cast<std::int64_t>(k) * step);
        }
    } else if (rows.kind() == mapping::list_kind) {
        const auto& values = rows.list_values();
        for (std::size_t k = 0; k < n; ++k) {
            f(k, static_cast<std::int64_t>(values[k]));
        }
    } else {
        std::size_t k = 0;
        for (const long r : rows) {
            f(k++, static_cast<std::int64_t>(r));
        }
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

// Calls f(k, texts, missing, m) for the positions k .. k + m - 1 of the
// selection in order, with the texts of the rows they select read in place
// from a text column (nd::text_rows): consecutive rows a block at a time, so
// that the texts of one block lie end to end where the column keeps them so,
// other selections a row at a time. False when the column cannot give its
// texts so; f may then have been called for some positions, and the caller
// reads the rows as arrays instead.
template <typename F>
bool for_each_selected_text_block(const nd::array& column, const icm::index_mapping_t<long>& rows, F&& f)
{
    constexpr std::size_t block = 1024;
    std::string_view texts[block];
    bool missing[block];
    const std::size_t n = rows.size();
    std::int64_t first = 0;
    if (contiguous_selection(rows, first)) {
        if (first < 0) {
            return false;
        }
        for (std::size_t k = 0; k < n; k += block) {
            const std::size_t m = std::min(block, n - k);
            if (!nd::text_rows(column, static_cast<std::uint64_t>(first) + k, m, texts, missing)) {
                return false;
            }
            f(k, static_cast<const std::string_view*>(texts), static_cast<const bool*>(missing), m);
        }
        return true;
    }
    bool ok = true;
    for_each_selected(rows, [&](std::size_t k, std::int64_t r) {
        if (!ok || r < 0 || !nd::text_rows(column, static_cast<std::uint64_t>(r), 1, texts, missing)) {
            ok = false;
            return;
        }
        f(k, static_cast<const std::string_view*>(texts), static_cast<const bool*>(missing), std::size_t{1});
    });
    return ok;
}

// Calls f(k, text, missing) for every position k of the selection with the
// text of the row it selects, as for_each_selected_text_block reads them.
template <typename F>
bool for_each_selected_text(const nd::array& column, const icm::index_mapping_t<long>& rows, F&& f)
{
    return for_each_selected_text_block(
        column, rows, [&](std::size_t k, const std::string_view* texts, const bool* missing, std::size_t m) {
            for (std::size_t j = 0; j < m; ++j) {
                f(k + j, texts[j], missing[j]);
            }
        });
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
            column.dtype() != nd::dtype_of<T>::value) {
            return out;
        }
        const icm::shape s = column.shape();
        std::uint64_t per_row = 1;
        for (std::size_t d = 1; d < s.size(); ++d) {
            per_row *= static_cast<std::uint64_t>(s[d]);
        }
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
            if (!(value == value)) {
                return;
            }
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
        auto it = std::lower_bound(values_.begin(), values_.end(), value, [](const T& a, const U& b) { return a < b; });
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
    if (entries.size() == 1) {
        return &entries.front();
    }
    if (k < 0 || static_cast<std::uint64_t>(k) >= entries.size()) {
        return nullptr;
    }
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
        if (set == nullptr || is_missing(row)) {
            return false;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            return set->contains(row_text(row));
        } else {
            if (row.volume() != 1) {
                return false;
            }
            return set->contains(row.template value<T>(0));
        }
    }

    // The test of one row as a scalar bool.
    nd::array operator()(const morvenic_core::sample& s, const query_core::data_map&, std::int64_t k) const
    {
        return nd::array(test_row(s.value(static_cast<std::size_t>(operand.column)), k));
    }

    // One result per selected row of the column, in the selection's order.
    [[nodiscard]] icm::vector<bool> test_rows(const nd::array& column, const icm::index_mapping_t<long>& rows,
                                              std::int64_t k) const
    {
        icm::vector<bool> out(rows.size(), false);
        const value_set<T>* set = entry_for_set(sets, k);
        if (set == nullptr) {
            return out;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (for_each_selected_text(column, rows, [&](std::size_t i, std::string_view text, bool missing) {
                    out[i] = !missing && set->contains(text);
                })) {
                return out;
            }
        }
        const dense_rows<T> dense = dense_view<T>(column);
        if (dense.usable) {
            if (dense.per_row != 1) {
                return out;
            }
            const T* values = dense.values.data();
            for_each_selected(rows, [&](std::size_t i, std::int64_t r) { out[i] = set->contains(values[r]); });
            return out;
        }
        for_each_selected(
            rows, [&](std::size_t i, std::int64_t r) { out[i] = test_row(column[static_cast<std::uint64_t>(r)], k); });
        return out;
    }
};

// o[i] = lo <= v[i] <= hi for n consecutive values; NaN is in no range.
template <typename T>
void between_block(const T* __restrict v, bool* __restrict o, std::size_t n, T lo, T hi) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        o[i] = static_cast<bool>((lo <= v[i]) & (v[i] <= hi));
    }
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
        if (is_missing(row)) {
            return false;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            return test_value(row_text(row));
        } else {
            if (row.volume() == 0) {
                return false;
            }
            return test_value(row.template value<T>(0));
        }
    }

    nd::array operator()(const morvenic_core::sample& s, const query_core::data_map&, std::int64_t k) const
    {
        return nd::array(test_row(s.value(static_cast<std::size_t>(operand.column)), k));
    }

    [[nodiscard]] icm::vector<bool> test_rows(const nd::array& column, const icm::index_mapping_t<long>& rows,
                                              std::int64_t k) const
    {
        icm::vector<bool> out(rows.size(), false);
        if (empty) {
            return out;
        }
        const dense_rows<T> dense = dense_view<T>(column);
        if (dense.usable) {
            if (dense.per_row == 0) {
                return out;
            }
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
        for_each_selected(
            rows, [&](std::size_t i, std::int64_t r) { out[i] = test_row(column[static_cast<std::uint64_t>(r)], k); });
        return out;
    }
};

// Whole-text match of one compiled pattern; ILIKE lower-cases the text.
bool like_matches(const re2::RE2& pattern, std::string_view text, bool case_insensitive);

// The form of a LIKE pattern that is answered without its regular
// expression: one literal run, compared whole (exact), at the start
// (prefix), at the end (suffix), anywhere (infix), or no literal at all
// (any); `regex` for every other pattern. The wildcard part still has the
// expression's meaning (any run of characters but a line break): a text
// whose wildcard part is not plain ASCII without line breaks is matched by
// the expression.
struct like_shortcut {
    enum class form : std::uint8_t { regex, exact, prefix, suffix, infix, any };
    form kind = form::regex;
    // The literal run, lower-cased for ILIKE as the pattern is.
    std::string literal;
};

// The shortcut of a LIKE pattern (see like_shortcut).
like_shortcut like_shortcut_of(std::string_view pattern, bool case_insensitive);

// Whether `text` (lower-cased already for ILIKE) matches the pattern whose
// shortcut and compiled expression these are.
bool like_shortcut_matches(const like_shortcut& shortcut, const re2::RE2& pattern, std::string_view text);

// ILIKE's lower-casing of a text into `out`, as like_matches lower-cases it.
void like_lower(std::string_view text, std::string& out);

// Whether ILIKE's lower-casing of bytes (std::tolower under the current
// locale) is the plain one: A to Z become a to z and every other byte stays
// as it is, as in the C locale and the UTF-8 ones. Texts can then be
// compared with a lower-cased literal in place.
bool plain_lower_case() noexcept;

// The rows of a block, their texts read in place (`texts` and `missing` as
// nd::text_rows gives them), tested against a pattern whose shortcut has a
// form other than regex: out[j] is whether row j matches, negated when
// `negate`, and false for a missing row either way. ILIKE
// (case_insensitive) needs plain_lower_case(). An infix literal is searched
// over each run of rows whose bytes lie end to end at once; a place found
// that reaches into the next row's bytes is not a match of either row.
void like_shortcut_rows(const like_shortcut& shortcut, const re2::RE2& pattern, bool case_insensitive, bool negate,
                        const std::string_view* texts, const bool* missing, std::size_t count, bool* out);

// The first place at or after `begin` where `literal` (not empty) lies
// wholly before `end`, comparing lower-cased bytes when `fold` (plain
// lower-casing; the literal lower-cased already); null when there is none.
const char* find_literal(const char* begin, const char* end, std::string_view literal, bool fold) noexcept;

// LIKE (false, false), NOT LIKE (false, true) and ILIKE (true, false) over a
// text column. A literal pattern is one entry serving every parameter set; a
// parameter pattern has one per set. A missing row, or a parameter set
// without a pattern, gives false for NOT LIKE as well.
template <typename T, bool CaseInsensitive, bool Negate>
struct like;

template <bool CaseInsensitive, bool Negate>
struct like<std::string, CaseInsensitive, Negate> {
    std::vector<std::shared_ptr<const re2::RE2>> patterns;
    std::int32_t column = -1;
    // One per pattern when filled: the pattern's shortcut form.
    std::vector<like_shortcut> shortcuts;

    [[nodiscard]] bool test_row(const nd::array& row, std::int64_t k) const
    {
        const auto* pattern = entry_for_set(patterns, k);
        if (pattern == nullptr || *pattern == nullptr || is_missing(row)) {
            return false;
        }
        return like_matches(**pattern, row_text(row), CaseInsensitive) != Negate;
    }

    nd::array operator()(const morvenic_core::sample& s, const query_core::data_map&, std::int64_t k) const
    {
        return nd::array(test_row(s.value(static_cast<std::size_t>(column)), k));
    }

    [[nodiscard]] icm::vector<bool> test_rows(const nd::array& column_values, const icm::index_mapping_t<long>& rows,
                                              std::int64_t k) const
    {
        icm::vector<bool> out(rows.size(), false);
        const auto* pattern = entry_for_set(patterns, k);
        if (pattern == nullptr) {
            return out;
        }
        const like_shortcut* shortcut = shortcuts.size() == patterns.size() ? entry_for_set(shortcuts, k) : nullptr;
        if (shortcut != nullptr && *pattern != nullptr && shortcut->kind != like_shortcut::form::regex &&
            (!CaseInsensitive || plain_lower_case())) {
            const re2::RE2& expression = **pattern;
            bool* answers = out.data();
            if (for_each_selected_text_block(
                    column_values, rows,
                    [&](std::size_t i, const std::string_view* texts, const bool* missing, std::size_t m) {
                        like_shortcut_rows(*shortcut, expression, CaseInsensitive, Negate, texts, missing, m,
                                           answers + i);
                    })) {
                return out;
            }
        } else if (shortcut != nullptr && *pattern != nullptr) {
            const re2::RE2& expression = **pattern;
            std::string lowered;
            if (for_each_selected_text(column_values, rows, [&](std::size_t i, std::string_view text, bool missing) {
                    if (missing) {
                        out[i] = false;
                        return;
                    }
                    if constexpr (CaseInsensitive) {
                        like_lower(text, lowered);
                        text = lowered;
                    }
                    out[i] = like_shortcut_matches(*shortcut, expression, text) != Negate;
                })) {
                return out;
            }
        }
        for_each_selected(rows, [&](std::size_t i, std::int64_t r) {
            out[i] = test_row(column_values[static_cast<std::uint64_t>(r)], k);
        });
        return out;
    }
};

} // namespace sqx::impl
