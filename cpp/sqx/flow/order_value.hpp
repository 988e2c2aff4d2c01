#pragma once

// The per-row key of ordering, grouping and sampling results, its strict
// order, and the two stable algorithms over position lists into records.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/container/container_fwd.hpp>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "query_core/packed_order_key.hpp"
#include "query_core/prefixed_order_key.hpp"
#include "sqx/flow/packed_key_radix.hpp"

namespace sqx {

// The alternatives, in index order: a 32-bit integer, a 32-bit float, a byte
// string, a JSON value, and the wide numbers (64-bit integer, 64-bit float
// and unsigned 64-bit integer) that keep integer ids above 2^24, doubles and
// unsigned ids past 2^63 distinct instead of narrowing or wrapping them;
// last the packed key of several number items and that of several items
// with a text among them. Every record of one list holds one alternative.
using order_value = std::variant<std::int32_t, float, std::string, icm::const_json, std::int64_t, double, std::uint64_t,
                                 query_core::packed_order_key, query_core::prefixed_order_key>;

// Whether a key is a floating-point NaN: ascending order puts such keys
// behind every number, and DESC keeps them there.
inline bool is_nan_key(const order_value& value) noexcept
{
    if (const auto* f = std::get_if<float>(&value)) {
        return std::isnan(*f);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return std::isnan(*d);
    }
    return false;
}

// A row of the ordering form: its key and its row in the combined view.
// `missing` marks a row whose 64-bit integer key is missing (its key is the
// largest value): it sorts after every value in both directions.
template <typename I>
struct order_t {
    order_value value = std::int32_t{0};
    I row = 0;
    bool missing = false;
};

// A row of the all-values form: one value per GROUP BY expression, the
// ORDER BY key, the SAMPLE BY weight (written only when the statement has
// one) and the row.
template <typename I>
struct all_t {
    std::vector<order_value> values;
    order_value value = std::int32_t{0};
    double weight = 0.0;
    I row = 0;
    bool missing = false;
};

namespace impl {

// Strict order of two keys of one alternative. Numbers ascend; NaN has one
// fixed place, after every other number, and all NaNs tie, so the order
// stays a strict weak ordering; -0.0 and +0.0 tie. Strings compare by
// unsigned bytes, a prefix first. JSON values that are equal as JSON tie,
// else the strict JSON order decides.
inline bool order_less(std::int32_t a, std::int32_t b) noexcept
{
    return a < b;
}
inline bool order_less(std::int64_t a, std::int64_t b) noexcept
{
    return a < b;
}
inline bool order_less(std::uint64_t a, std::uint64_t b) noexcept
{
    return a < b;
}
template <typename F>
    requires std::is_floating_point_v<F> bool
order_less(F a, F b) noexcept
{
    if (std::isnan(a)) {
        return false;
    }
    return std::isnan(b) || a < b;
}
inline bool order_less(const std::string& a, const std::string& b) noexcept
{
    return a < b;
}
inline bool order_less(const query_core::packed_order_key& a, const query_core::packed_order_key& b) noexcept
{
    return a < b;
}
inline bool order_less(const query_core::prefixed_order_key& a, const query_core::prefixed_order_key& b) noexcept
{
    return a < b;
}
bool order_less(const icm::const_json& a, const icm::const_json& b);

// Order of two keys: of one alternative, by `order_less`; keys of different
// alternatives fail with std::bad_variant_access.
bool order_value_less(const order_value& a, const order_value& b);

// Calls f with the comparison of positions into `records` chosen by record
// 0's alternative; a compared record of another alternative (or a valueless
// record 0) fails with std::bad_variant_access, positions over no records
// with std::out_of_range.
template <typename R, typename F>
void with_position_less(const icm::vector<R>& records, F&& f)
{
    if (records.empty()) {
        throw std::out_of_range("Positions over no records.");
    }
    std::visit(
        [&](const auto& first) {
            using V = std::remove_cvref_t<decltype(first)>;
            const R* base = records.data();
            f([base](std::int64_t p, std::int64_t q) {
                return order_less(std::get<V>(base[p].value), std::get<V>(base[q].value));
            });
        },
        records.front().value);
}

// A numeric key copied next to its position, so that sorting and merging
// walk one contiguous list instead of reaching into the records for every
// comparison.
template <typename V>
struct keyed_position {
    V key;
    std::int64_t position;
};

// Whether an alternative is ordered through copied keys: the numbers and the
// packed keys, which are fixed-width values too (a prefixed key's bytes past
// its words are shared, not copied).
template <typename V>
inline constexpr bool copies_keys = std::is_arithmetic_v<V> || std::is_same_v<V, query_core::packed_order_key> ||
                                    std::is_same_v<V, query_core::prefixed_order_key>;

// The keys of the positions' records, in position order; a record of another
// alternative fails with std::bad_variant_access.
template <typename V, typename R>
icm::vector<keyed_position<V>> gather_keys(const icm::vector<R>& records, const icm::vector<std::int64_t>& positions)
{
    icm::vector<keyed_position<V>> keyed(positions.size(), boost::container::default_init);
    const R* base = records.data();
    // Sorted positions visit the records in no useful order: the records
    // a few steps ahead are fetched while the current one is read.
    constexpr std::size_t ahead = 16;
    const std::size_t n = positions.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + ahead < n) {
            __builtin_prefetch(&base[positions[i + ahead]].value);
        }
        const std::int64_t p = positions[i];
        keyed[i] = {std::get<V>(base[p].value), p};
    }
    return keyed;
}

template <typename V>
void scatter_positions(const icm::vector<keyed_position<V>>& keyed, icm::vector<std::int64_t>& positions) noexcept
{
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        positions[i] = keyed[i].position;
    }
}

// The order of copied keys, as a type the sorts inline.
struct key_less {
    template <typename V>
    bool operator()(const keyed_position<V>& a, const keyed_position<V>& b) const noexcept
    {
        return order_less(a.key, b.key);
    }
};

// Whether a key is a NaN number.
template <typename V>
bool is_nan_number(const V& key) noexcept
{
    if constexpr (std::is_floating_point_v<V>) {
        return std::isnan(key);
    } else {
        return false;
    }
}

// The order in which keys come out of a statement's output, `position`
// being a key's index in the list it was taken from. Ascending, it is the
// stable ascending order (ties by index). Descending, it is that list
// reversed with its NaN keys moved behind every number, as the output
// construction leaves it: larger keys first, ties by descending index, the
// NaNs last, by descending index too. Both are strict total orders.
struct output_before {
    bool descending = false;

    template <typename V>
    bool operator()(const keyed_position<V>& a, const keyed_position<V>& b) const noexcept
    {
        if (!descending) {
            if (order_less(a.key, b.key)) {
                return true;
            }
            return !order_less(b.key, a.key) && a.position < b.position;
        }
        const bool a_nan = is_nan_number(a.key);
        if (a_nan != is_nan_number(b.key)) {
            return !a_nan;
        }
        if (order_less(b.key, a.key)) {
            return true;
        }
        return !order_less(a.key, b.key) && a.position > b.position;
    }
};

// A window this many times smaller than its list is selected through a
// bounded heap: past the first entries nearly every entry is turned away by
// one comparison with the last kept one, where a selection over the whole
// list would move every entry a few times.
inline constexpr std::size_t heap_selection_ratio = 16;

// Keeps, of `keyed` (each position the key's index in its list), the `keep`
// entries that come first in the output order and puts them in the stable
// ascending order, so that ordering and windowing them gives the rows that
// ordering and windowing every entry gives, in the same order. A selection
// of the first `keep`, then a sort of those only. The output order is a
// strict total order (ties go by position), so the entries kept are the
// same whichever selection finds them.
template <typename V>
void keep_first_in_output(icm::vector<keyed_position<V>>& keyed, std::size_t keep, bool descending)
{
    if (keep < keyed.size()) {
        const auto middle = keyed.begin() + static_cast<std::ptrdiff_t>(keep);
        const output_before before{descending};
        if (keep > 0 && keep * heap_selection_ratio <= keyed.size()) {
            // The kept entries as a heap whose top comes last among them.
            std::make_heap(keyed.begin(), middle, before);
            for (auto at = middle; at != keyed.end(); ++at) {
                if (before(*at, keyed.front())) {
                    std::pop_heap(keyed.begin(), middle, before);
                    *(middle - 1) = *at;
                    std::push_heap(keyed.begin(), middle, before);
                }
            }
        } else if (keep > 0) {
            std::nth_element(keyed.begin(), middle - 1, keyed.end(), before);
        }
        keyed.erase(middle, keyed.end());
    }
    std::sort(keyed.begin(), keyed.end(), output_before{false});
}

// What keep_first_in_output leaves of the list {values[j], j}, without
// making that list: the bounded heap reads the values where they are, and
// only the entries it keeps are copied.
template <typename V>
icm::vector<keyed_position<V>> first_in_output(const icm::vector<V>& values, std::size_t keep, bool descending)
{
    const std::size_t n = values.size();
    if (keep == 0 || keep * heap_selection_ratio > n) {
        icm::vector<keyed_position<V>> keyed(n, boost::container::default_init);
        for (std::size_t j = 0; j < n; ++j) {
            keyed[j] = {values[j], static_cast<std::int64_t>(j)};
        }
        keep_first_in_output(keyed, keep, descending);
        return keyed;
    }
    icm::vector<keyed_position<V>> kept(keep, boost::container::default_init);
    for (std::size_t j = 0; j < keep; ++j) {
        kept[j] = {values[j], static_cast<std::int64_t>(j)};
    }
    const output_before before{descending};
    std::make_heap(kept.begin(), kept.end(), before);
    for (std::size_t j = keep; j < n; ++j) {
        if constexpr (copies_keys<V>) {
            // Every kept entry lies before j, so against a number at the top
            // the output order is one comparison of keys: descending, a key
            // not below it comes first (a tie by its later position);
            // ascending, only a smaller key does; a NaN never does.
            const V& top = kept.front().key;
            if (!is_nan_number(top) && !(descending ? values[j] >= top : values[j] < top)) {
                continue;
            }
        }
        const keyed_position<V> entry{values[j], static_cast<std::int64_t>(j)};
        if (before(entry, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), before);
            kept.back() = entry;
            std::push_heap(kept.begin(), kept.end(), before);
        }
    }
    std::sort(kept.begin(), kept.end(), output_before{false});
    return kept;
}

// Merges the adjacent ascending runs of `items` that start at `starts`
// (ascending, the first 0, each below items.size()) into one ascending list,
// stably: a run's items precede tying items of the runs after it. Runs are
// merged pairwise, neighbours with neighbours, so every item moves about
// log2(runs) times; a pair already in order is left as it is.
template <typename T, typename Less>
void merge_runs(icm::vector<T>& items, std::vector<std::size_t> starts, Less less)
{
    const std::size_t n = items.size();
    while (starts.size() > 1) {
        std::vector<std::size_t> next;
        next.reserve((starts.size() + 1) / 2);
        for (std::size_t r = 0; r < starts.size(); r += 2) {
            next.push_back(starts[r]);
            if (r + 1 == starts.size()) {
                break;
            }
            const std::size_t first = starts[r];
            const std::size_t middle = starts[r + 1];
            const std::size_t last = r + 2 < starts.size() ? starts[r + 2] : n;
            if (!less(items[middle], items[middle - 1])) {
                continue;
            }
            std::inplace_merge(items.begin() + static_cast<std::ptrdiff_t>(first),
                               items.begin() + static_cast<std::ptrdiff_t>(middle),
                               items.begin() + static_cast<std::ptrdiff_t>(last), less);
        }
        starts = std::move(next);
    }
}

// Whether an alternative is a 64-bit integer key, whose missing rows hold
// the largest value and a flag.
template <typename V>
inline constexpr bool flags_missing = std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>;

// In positions sorted by ascending 64-bit integer keys, the flagged missing
// rows sit among the rows of the largest value at the end: moves them behind
// those rows, each side keeping its order. Answers the number of missing
// rows, now the last ones.
template <typename V, typename R>
std::size_t settle_missing_keys(const icm::vector<R>& records, icm::vector<std::int64_t>& positions)
{
    std::size_t block = 0;
    const R* base = records.data();
    while (block < positions.size()) {
        const R& r = base[positions[positions.size() - 1 - block]];
        if (std::get<V>(r.value) != std::numeric_limits<V>::max()) {
            break;
        }
        ++block;
    }
    const auto first = positions.end() - static_cast<std::ptrdiff_t>(block);
    const auto missing_from =
        std::stable_partition(first, positions.end(), [base](std::int64_t p) { return !base[p].missing; });
    return static_cast<std::size_t>(positions.end() - missing_from);
}

// Sorts positions of records with prefixed keys as sort_positions does: by
// their words (a radix sort for many rows), then each run of positions whose
// words tie by the bytes past them, if they have any: only rows whose texts
// share their first bytes compare more than words.
template <typename R>
void sort_prefixed_positions(const icm::vector<R>& records, icm::vector<std::int64_t>& positions)
{
    using query_core::packed_order_key;
    using query_core::prefixed_order_key;
    const std::size_t n = positions.size();
    if (n < 2) {
        return;
    }
    const R* base = records.data();
    const auto key_of = [base](std::int64_t p) -> const prefixed_order_key& {
        return std::get<prefixed_order_key>(base[p].value);
    };
    icm::vector<keyed_position<packed_order_key>> keyed(n, boost::container::default_init);
    constexpr std::size_t ahead = 16;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + ahead < n) {
            __builtin_prefetch(&base[positions[i + ahead]].value);
        }
        keyed[i] = {query_core::packed_words(key_of(positions[i])), positions[i]};
    }
    if (!std::is_sorted(keyed.begin(), keyed.end(), key_less{})) {
        if (n >= packed_radix_min_entries) {
            radix_sort_packed(keyed);
        } else {
            std::stable_sort(keyed.begin(), keyed.end(), key_less{});
        }
        scatter_positions(keyed, positions);
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        bool rest = !key_of(positions[i]).rest.empty();
        while (j < n && keyed[j].key == keyed[i].key) {
            rest = rest || !key_of(positions[j]).rest.empty();
            ++j;
        }
        if (rest && j - i > 1) {
            std::stable_sort(
                positions.begin() + static_cast<std::ptrdiff_t>(i), positions.begin() + static_cast<std::ptrdiff_t>(j),
                [&key_of](std::int64_t p, std::int64_t q) { return key_of(p).rest.view() < key_of(q).rest.view(); });
        }
        i = j;
    }
}

// Sorts the positions by ascending keys of the records they name, stably.
// Numeric keys are copied out once and sorted with their positions, packed
// keys of many rows by their bytes; a list already in order is left as it
// is.
template <typename R>
void sort_positions(const icm::vector<R>& records, icm::vector<std::int64_t>& positions)
{
    if (positions.empty()) {
        return;
    }
    if (records.empty()) {
        throw std::out_of_range("Positions over no records.");
    }
    std::visit(
        [&](const auto& first) {
            using V = std::remove_cvref_t<decltype(first)>;
            if constexpr (std::is_same_v<V, query_core::prefixed_order_key>) {
                sort_prefixed_positions(records, positions);
            } else if constexpr (copies_keys<V>) {
                if (positions.size() < 2) {
                    return;
                }
                auto keyed = gather_keys<V>(records, positions);
                if (!std::is_sorted(keyed.begin(), keyed.end(), key_less{})) {
                    if constexpr (std::is_same_v<V, query_core::packed_order_key>) {
                        if (keyed.size() >= packed_radix_min_entries) {
                            radix_sort_packed(keyed);
                        } else {
                            std::stable_sort(keyed.begin(), keyed.end(), key_less{});
                        }
                    } else {
                        std::stable_sort(keyed.begin(), keyed.end(), key_less{});
                    }
                    scatter_positions(keyed, positions);
                }
                if constexpr (flags_missing<V>) {
                    settle_missing_keys<V>(records, positions);
                }
            } else {
                with_position_less(records,
                                   [&](auto less) { std::stable_sort(positions.begin(), positions.end(), less); });
            }
        },
        records.front().value);
}

// Keeps, of the positions, the `keep` that come first in the output of an
// ascending or descending ordering (ties kept in list order, as the stable
// sort keeps them), in ascending stable order: the same positions, in the
// same order, that sorting every position and cutting the first `keep` of
// the output would leave. Numeric keys are selected without ordering the
// rest; other keys are sorted whole.
template <typename R>
void keep_first_positions(const icm::vector<R>& records, icm::vector<std::int64_t>& positions, std::size_t keep,
                          bool descending)
{
    if (keep >= positions.size()) {
        sort_positions(records, positions);
        return;
    }
    if (records.empty()) {
        throw std::out_of_range("Positions over no records.");
    }
    std::visit(
        [&](const auto& first) {
            using V = std::remove_cvref_t<decltype(first)>;
            if constexpr (flags_missing<V>) {
                // Missing rows hold the largest key, which the selection
                // would take for a value: order every position, then take
                // the output's first, which end with the missing rows in
                // both directions.
                const R* base = records.data();
                if (std::any_of(positions.begin(), positions.end(),
                                [base](std::int64_t p) { return base[p].missing; })) {
                    sort_positions(records, positions);
                    const std::size_t missing = static_cast<std::size_t>(std::count_if(
                        positions.begin(), positions.end(), [base](std::int64_t p) { return base[p].missing; }));
                    const std::size_t present = positions.size() - missing;
                    icm::vector<std::int64_t> kept;
                    kept.reserve(keep);
                    if (!descending) {
                        kept.insert(kept.end(), positions.begin(),
                                    positions.begin() + static_cast<std::ptrdiff_t>(keep));
                    } else if (keep <= present) {
                        kept.insert(kept.end(), positions.begin() + static_cast<std::ptrdiff_t>(present - keep),
                                    positions.begin() + static_cast<std::ptrdiff_t>(present));
                    } else {
                        // Every present row, then the missing rows that the
                        // reversed block shows first: its last ones.
                        kept.insert(kept.end(), positions.begin(),
                                    positions.begin() + static_cast<std::ptrdiff_t>(present));
                        kept.insert(kept.end(), positions.end() - static_cast<std::ptrdiff_t>(keep - present),
                                    positions.end());
                    }
                    positions = std::move(kept);
                    return;
                }
            }
            if constexpr (copies_keys<V>) {
                icm::vector<keyed_position<V>> keyed(positions.size(), boost::container::default_init);
                const R* base = records.data();
                for (std::size_t i = 0; i < positions.size(); ++i) {
                    keyed[i] = {std::get<V>(base[positions[i]].value), static_cast<std::int64_t>(i)};
                }
                keep_first_in_output(keyed, keep, descending);
                icm::vector<std::int64_t> kept;
                kept.reserve(keyed.size());
                for (const auto& k : keyed) {
                    kept.push_back(positions[static_cast<std::size_t>(k.position)]);
                }
                positions = std::move(kept);
            } else {
                // Text and JSON keys have no NaN: the first of a descending
                // output are the last of the ascending list.
                sort_positions(records, positions);
                const auto cut = static_cast<std::ptrdiff_t>(descending ? positions.size() - keep : keep);
                if (descending) {
                    positions.erase(positions.begin(), positions.begin() + cut);
                } else {
                    positions.erase(positions.begin() + cut, positions.end());
                }
            }
        },
        records.front().value);
}

// Merges the adjacent ascending runs of the positions that start at
// `starts` (ascending, the first 0) in place, stably: on ties the earlier
// run's positions come first. Empty runs are allowed.
template <typename R>
void merge_position_runs(const icm::vector<R>& records, icm::vector<std::int64_t>& positions,
                         std::vector<std::size_t> starts)
{
    const std::size_t n = positions.size();
    // Empty runs take no part in the merge.
    std::vector<std::size_t> runs;
    runs.reserve(starts.size());
    for (std::size_t r = 0; r < starts.size(); ++r) {
        const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : n;
        if (starts[r] < end) {
            runs.push_back(starts[r]);
        }
    }
    if (runs.size() < 2) {
        return;
    }
    if (records.empty()) {
        throw std::out_of_range("Positions over no records.");
    }
    std::visit(
        [&](const auto& first) {
            using V = std::remove_cvref_t<decltype(first)>;
            if constexpr (copies_keys<V>) {
                // Ascending runs whose every boundary is in order are one
                // ascending list already (the chunks of a statement without
                // ORDER BY, whose keys all tie, always are).
                const R* base = records.data();
                bool ordered = true;
                for (std::size_t r = 1; r < runs.size() && ordered; ++r) {
                    const auto before = positions[runs[r] - 1];
                    const auto after = positions[runs[r]];
                    ordered = !order_less(std::get<V>(base[after].value), std::get<V>(base[before].value));
                }
                if (!ordered) {
                    auto keyed = gather_keys<V>(records, positions);
                    merge_runs(keyed, std::move(runs), key_less{});
                    scatter_positions(keyed, positions);
                }
                if constexpr (flags_missing<V>) {
                    settle_missing_keys<V>(records, positions);
                }
            } else {
                with_position_less(records, [&](auto less) { merge_runs(positions, std::move(runs), less); });
            }
        },
        records.front().value);
}

// Merges the ascending runs [0, m) and [m, end) of the positions in place,
// stably: on ties the first run's positions come first.
template <typename R>
void merge_positions(const icm::vector<R>& records, icm::vector<std::int64_t>& positions, std::size_t m)
{
    if (m == 0 || m >= positions.size()) {
        return;
    }
    merge_position_runs(records, positions, {0, m});
}

} // namespace impl
} // namespace sqx
