/*
 * Keeps the numbers in an ordered map from each run's first value to its length. insert,
 * insert_range and from_json all end in insert_closed, the one place that joins runs and updates
 * runs_ and total_. It takes inclusive bounds, so the largest value of the type can be a member
 * without an end bound that would not fit.
 */
#include "morvlog/operations/run_set.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "icm/exception.hpp"
#include "morvlog/operations/field_reading.hpp"

namespace morvenic::impl {

namespace {

// A stored value narrowed to the set's width; a value that does not fit is
// refused instead of wrapping onto another one.
template <std::unsigned_integral V>
V stored_value(std::uint64_t value)
{
    if (value > std::numeric_limits<V>::max()) {
        throw icm::exception("Stored value " + std::to_string(value) + " does not fit " +
                             std::to_string(sizeof(V) * 8) + " bits");
    }
    return static_cast<V>(value);
}

} // namespace

template <std::unsigned_integral V>
void run_set<V>::insert(V value)
{
    insert_closed(value, value);
}

template <std::unsigned_integral V>
void run_set<V>::insert_range(V first, V end)
{
    // The test also keeps end - 1 from wrapping when end is 0; [3, 6) becomes the closed range
    // 3..5.
    if (first < end) {
        insert_closed(first, static_cast<V>(end - 1));
    }
}

template <std::unsigned_integral V>
void run_set<V>::insert_closed(V first, V last)
{
    constexpr V max = std::numeric_limits<V>::max();
    // Start at the run before `first` when it reaches or touches it.
    auto it = runs_.upper_bound(first);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        const V before_last = static_cast<V>(before->first + before->second - 1);
        // When first is 0 the earlier run can only start at 0 and so holds it; first - 1, which
        // would wrap, is then not evaluated.
        if (first == 0 || before_last >= first - 1) {
            it = before;
        }
    }
    V merged_first = first;
    V merged_last = last;
    std::uint64_t already = 0;
    // With last at the maximum, last + 1 would wrap to 0 and stop the loop too soon; each
    // remaining run is within reach then.
    while (it != runs_.end() && (last == max || it->first <= last + 1)) {
        const V run_first = it->first;
        const V run_last = static_cast<V>(it->first + it->second - 1);
        const V overlap_first = std::max(run_first, first);
        const V overlap_last = std::min(run_last, last);
        // A run that only touches adds nothing here. With runs 3..5 and 8..9, inserting 5..7
        // overlaps one value, so the result is 3..9 and total_ grows by 3 - 1, from 5 to 7.
        if (overlap_first <= overlap_last) {
            already += static_cast<std::uint64_t>(overlap_last - overlap_first) + 1;
        }
        merged_first = std::min(merged_first, run_first);
        merged_last = std::max(merged_last, run_last);
        it = runs_.erase(it);
    }
    runs_.emplace(merged_first, static_cast<V>(merged_last - merged_first + 1));
    total_ += static_cast<std::uint64_t>(last - first) + 1 - already;
}

template <std::unsigned_integral V>
bool run_set<V>::contains(V value) const
{
    auto it = runs_.upper_bound(value);
    if (it == runs_.begin()) {
        return false;
    }
    --it;
    // The run starts at or below value, so the subtraction cannot wrap, and no end bound is
    // computed that might. For start 3 and length 3, 5 gives 2 and is in, 6 gives 3 and is out.
    return value - it->first < it->second;
}

template <std::unsigned_integral V>
icm::json run_set<V>::to_json() const
{
    if (runs_.empty()) {
        return icm::json::object();
    }
    auto list = icm::json::array();
    for (const auto& [first, length] : runs_) {
        if (length == 1) {
            list.push_back(icm::json(static_cast<std::uint64_t>(first)));
        } else {
            list.push_back(icm::json::array(
                {icm::json(static_cast<std::uint64_t>(first)), icm::json(static_cast<std::uint64_t>(length))}));
        }
    }
    return list;
}

template <std::unsigned_integral V>
run_set<V> run_set<V>::from_json(const icm::const_simd_json& list)
{
    run_set set;
    if (list.is_null_or_empty()) {
        return set;
    }
    for (const auto& element : field_reading::array_elements(list)) {
        if (element.is_number()) {
            set.insert(stored_value<V>(field_reading::unsigned_integer(element)));
            continue;
        }
        const auto start = stored_value<V>(field_reading::unsigned_integer(field_reading::element(element, 0)));
        const auto count = field_reading::unsigned_integer(field_reading::element(element, 1));
        // Skipped before count - 1 below could wrap. At 32 bits, start 4294967295 passes with
        // count 1 and throws with count 2.
        if (count == 0) {
            continue;
        }
        // A range may end at the largest value, whose end bound is not
        // representable; one reaching past it is damage, not an empty range.
        if (count - 1 > static_cast<std::uint64_t>(std::numeric_limits<V>::max() - start)) {
            throw icm::exception("Stored range [" + std::to_string(start) + ", " + std::to_string(count) +
                                 "] ends past the largest " + std::to_string(sizeof(V) * 8) + "-bit value");
        }
        set.insert_closed(start, static_cast<V>(start + (count - 1)));
    }
    return set;
}

template class run_set<std::uint32_t>;
template class run_set<std::uint64_t>;

} // namespace morvenic::impl
