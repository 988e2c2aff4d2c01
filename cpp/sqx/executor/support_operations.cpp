/*
 * Independent helpers: the row count that all sources can deliver, a test for a column named in
 * two reference lists, and functors that return a fixed scalar.
 */
#include "sqx/executor/support_operations.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace sqx::impl {
namespace {

template <typename T>
query_core::generic_functor<nd::array>::row_functor constant_of(T value, nd::dtype d)
{
    const nd::array a(value);
    // The array is built once and captured by value, so each call returns the same scalar; the
    // empty shape gives it no dimensions.
    return query_core::generic_functor<nd::array>::row_functor(
        [a]() { return a; }, query_core::expr(), nd::type(d, icm::shape{}), morvenic_core::htype::generic);
}

} // namespace

std::int64_t shortest_source_length(const std::map<std::string, std::shared_ptr<heimdall::dataset_view>>& sources)
{
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    for (const auto& [alias, view] : sources) {
        // A null view counts as 0 rows: lengths 10, null and 7 give 0.
        shortest = std::min(shortest, view ? heimdall::dataset_length(*view) : 0);
    }
    return shortest;
}

bool share_reference(const std::vector<query_core::data_reference>& a, const std::vector<query_core::data_reference>& b)
{
    std::vector<std::pair<std::string_view, std::string_view>> names;
    names.reserve(b.size());
    for (const auto& r : b) {
        // The names are views into the strings of `b`, not copies; sorting them lets each
        // reference of `a` be looked up by binary search.
        names.emplace_back(r.alias, r.column);
    }
    std::sort(names.begin(), names.end());
    return std::any_of(a.begin(), a.end(), [&](const query_core::data_reference& r) {
        return std::binary_search(names.begin(), names.end(),
                                  std::pair<std::string_view, std::string_view>(r.alias, r.column));
    });
}

query_core::generic_functor<nd::array>::row_functor constant_row_functor(std::int32_t value)
{
    return constant_of(value, nd::dtype::int32);
}

query_core::generic_functor<nd::array>::row_functor constant_row_functor(float value)
{
    return constant_of(value, nd::dtype::float32);
}

query_core::generic_functor<nd::array>::row_functor constant_row_functor(bool value)
{
    return constant_of(value, nd::dtype::boolean);
}

} // namespace sqx::impl
