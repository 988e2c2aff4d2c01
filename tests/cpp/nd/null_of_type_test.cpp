/*
 * Checks that a null array made from a type takes over its dtype and rank while holding no data,
 * and that giving a type a new shape keeps the dtype but drops any struct schema.
 */
#include <gtest/gtest.h>

#include "nd/kinds/null_of_type.hpp"

namespace {

TEST(null_of_type, carries_the_dtype_and_rank_of_the_type)
{
    nd::type_schema schema;
    schema.add("x", nd::type(nd::dtype::int32, icm::shape()));
    struct null_case {
        const char* what;
        nd::type t;
        std::uint8_t ndim;
        nd::dtype d;
    };
    // Only the number of dimensions survives, not the extents: {3, 224, 224} gives rank 3. A
    // struct type reports object as its dtype, and a dynamic shape gives rank 255.
    const std::vector<null_case> cases = {
        {"image", nd::type(nd::dtype::uint8, icm::shape{3, 224, 224}), 3, nd::dtype::uint8},
        {"scalar", nd::type(nd::dtype::float32, icm::shape()), 0, nd::dtype::float32},
        {"struct", nd::type(nd::make_schema_scalar(schema), icm::shape{2}), 1, nd::dtype::object},
        {"dynamic", nd::type(nd::dtype::int64, icm::shape::dynamic()), 255, nd::dtype::int64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const nd::array a = nd::make_null_array(c.t);
        EXPECT_EQ(a.ndim(), c.ndim);
        EXPECT_EQ(a.dtype(), c.d);
        EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
        EXPECT_EQ(a.flags(), nd::array::flag_contiguous | nd::array::flag_null_value);
        EXPECT_TRUE(a.data().empty());
    }
}

TEST(null_of_type, type_with_shape_drops_the_struct)
{
    nd::type_schema schema;
    schema.add("x", nd::type(nd::dtype::int32, icm::shape()));
    const nd::type s(nd::make_schema_scalar(schema), icm::shape{2});
    const nd::type reshaped = nd::type_with_shape(s, icm::shape{4, 4});
    EXPECT_FALSE(reshaped.is_struct());
    EXPECT_EQ(reshaped.dtype(), nd::dtype::object);
    EXPECT_EQ(reshaped.shape(), (icm::shape{4, 4}));
    // An empty shape means a scalar and is not the same as a dynamic one, so both properties are
    // checked below.
    const nd::type plain = nd::type_with_shape(nd::type(nd::dtype::float16, icm::shape{3}), icm::shape());
    EXPECT_EQ(plain.dtype(), nd::dtype::float16);
    EXPECT_TRUE(plain.shape().empty());
    EXPECT_FALSE(plain.shape().is_dynamic());
}

} // namespace
