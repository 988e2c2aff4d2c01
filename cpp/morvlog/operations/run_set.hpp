#pragma once

#include <concepts>
#include <cstdint>
#include <map>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"

namespace morvenic::impl {

// A set of unsigned numbers kept as maximal runs (first value -> length)
// plus the total count. Runs never overlap and never touch.
template <std::unsigned_integral V>
class run_set {
public:
    using value_type = V;
    using runs_type = std::map<V, V>;

    void insert(V value);
    // Inserts [first, end); nothing when first >= end.
    void insert_range(V first, V end);

    [[nodiscard]] bool contains(V value) const;
    [[nodiscard]] std::uint64_t size() const noexcept { return total_; }
    [[nodiscard]] bool empty() const noexcept { return total_ == 0; }
    // Runs in ascending order of their first value.
    [[nodiscard]] const runs_type& runs() const noexcept { return runs_; }

    // The row-id list: per run its first value, or [first, length] for runs
    // longer than one; an empty set is {}.
    [[nodiscard]] icm::json to_json() const;
    // Null, [] and {} give the empty set; numbers insert one value, other
    // elements [start, count] insert a range.
    static run_set from_json(const icm::const_simd_json& list);

    friend bool operator==(const run_set&, const run_set&) = default;

private:
    void insert_closed(V first, V last);

    runs_type runs_;
    std::uint64_t total_ = 0;
};

using row_id_set = run_set<std::uint64_t>;
using row_offset_set = run_set<std::uint32_t>;

extern template class run_set<std::uint32_t>;
extern template class run_set<std::uint64_t>;

} // namespace morvenic::impl
