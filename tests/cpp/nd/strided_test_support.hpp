#pragma once

// Helpers shared by the strided, sliced and subscript tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"

namespace nd::testing {

using mapping = icm::index_mapping_t<long>;

// A list mapping of the row numbers.
inline mapping list_of(std::initializer_list<long> rows)
{
    return mapping::list(mapping::list_type(rows.begin(), rows.end()));
}

// Runs f and checks that it throws E whose what() is exactly `text`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << text;
    }
}

// Whether the array is bound to the given kind.
template <typename Impl>
bool is_kind(const nd::array& a)
{
    return dynamic_cast<const nd::array::concrete_holder_<Impl>*>(a.holder()) != nullptr;
}

// The elements of every row of a, row by row, read with value<T>.
template <typename T>
std::vector<std::vector<T>> rows_of(const nd::array& a)
{
    std::vector<std::vector<T>> out;
    for (std::uint64_t r = 0; r < a.size(); ++r) {
        const nd::array row = a[r];
        std::vector<T> values;
        for (std::uint64_t i = 0; i < row.volume(); ++i) {
            values.push_back(row.value<T>(i));
        }
        out.push_back(std::move(values));
    }
    return out;
}

// A kind that offers its own stride (flag 0x10): every stride gives the
// int32 scalar holding the mapping's size.
struct striding_kind {
    icm::shape shape() const { return icm::shape{4}; }
    template <typename U>
    U raw(std::uint64_t) const
    {
        return 0;
    }
    nd::array subscript(std::uint64_t) const { return nd::array(std::int32_t{0}); }
    template <typename V>
    nd::array stride(icm::index_mapping_t<V>&& m) const
    {
        return nd::array(static_cast<std::int32_t>(m.size()));
    }
};

inline nd::array striding_array()
{
    return nd::array::make_holder<striding_kind>(1, nd::dtype::int32, nd::array::flag_holder_stride);
}

} // namespace nd::testing
