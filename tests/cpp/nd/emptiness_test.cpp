// Which arrays hold no elements, and the float vector array an index search
// hands over without copying.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/reductions/emptiness.hpp"
#include "nd/values/exceptions.hpp"

namespace {

TEST(is_empty, tells_arrays_without_elements_by_their_kind)
{
    struct case_t {
        std::string name;
        nd::array value;
        bool empty;
    };
    // A single extent of 0 is enough, wherever it stands: [0, 5] and [3, 0] are both empty. A
    // scalar has no extents but holds one element, so it is not.
    const std::vector<case_t> cases = {
        {"shape [0, 5]", nd::make_empty_array(nd::dtype::int32, icm::shape{0, 5}), true},
        {"shape [3, 0]", nd::make_empty_array(nd::dtype::int32, icm::shape{3, 0}), true},
        {"shape [3]", nd::impl::make_float_vector_array(icm::vector<float>{1.0F, 2.0F, 3.0F}), false},
        {"numeric scalar", nd::array(std::int64_t{7}), false},
        {"dynamic of length 0", nd::impl::make_dynamic_array(icm::vector<nd::array>{}), true},
        {"dynamic of length 2",
         nd::impl::make_dynamic_array(icm::vector<nd::array>{nd::array(std::int64_t{1}), nd::array(2.5)}), false},
        {"float vector of none", nd::impl::make_float_vector_array(icm::vector<float>{}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nd::is_empty(c.value), c.empty);
    }
}

TEST(is_empty, refuses_a_null_array)
{
    // A null array is an error, not one more kind of empty array.
    EXPECT_THROW((void)nd::is_empty(nd::array()), nd::invalid_operation);
}

TEST(float_vector_array, takes_the_vector_over_without_copying)
{
    icm::vector<float> values{0.5F, 1.5F, 2.5F};
    // Taken before the move, since values no longer owns the buffer afterwards.
    const float* buffer = values.data();
    const auto a = nd::impl::make_float_vector_array(std::move(values));
    EXPECT_EQ(a.dtype(), nd::dtype::float32);
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(a.shape(), icm::shape{3});
    const auto copy = a;
    // The address read through a copy of the array equals the vector's own, so neither making the
    // array nor copying it moved the elements.
    EXPECT_EQ(copy.typed_data<float>().data(), buffer);
    EXPECT_EQ(std::vector<float>(a.typed_data<float>().begin(), a.typed_data<float>().end()),
              (std::vector<float>{0.5F, 1.5F, 2.5F}));
    // A vector without elements still gives a one-dimensional array, with extent 0.
    EXPECT_EQ(nd::impl::make_float_vector_array(icm::vector<float>{}).shape(), icm::shape{0});
}

} // namespace
