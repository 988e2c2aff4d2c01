/*
 * Wraps an array together with a list of int32 numbers and checks that shape, rows, element reads
 * and evaluation all come out as the inner array's own. The list plays no part in those results;
 * it is only moved into the holder and handed back by transform(). Direct access through data(),
 * range() or stride() is refused, so bytes are reached by evaluating first.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "eval_test_support.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/transform_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::testing::iota;
using nd::testing::values_of;

TEST(array_with_transform, forwards_shape_rows_and_evaluation_whatever_the_list)
{
    // An empty list, one of ten numbers and a single negative one: the wrapper takes each as
    // given, without a length or range check.
    const icm::vector<std::int32_t> lists[] = {{}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 7}, {-3}};
    for (const auto& list : lists) {
        const nd::array inner = iota<std::int16_t>(icm::shape{2, 3});
        // A copy is moved from, so that list stays intact for the comparison with transform()
        // below.
        icm::vector<std::int32_t> given = list;
        const nd::array a = nd::impl::make_array_with_transform(inner, std::move(given));
        EXPECT_TRUE(given.empty());
        EXPECT_EQ(a.flags(), nd::array::flag_lazy);
        EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
        EXPECT_EQ(a.dtype(), nd::dtype::int16);
        EXPECT_EQ(a.ndim(), 2);
        EXPECT_EQ(a.shape(), inner.shape());
        EXPECT_EQ(values_of<std::int16_t>(a), (std::vector<std::int16_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(values_of<std::int16_t>(a[1]), (std::vector<std::int16_t>{3, 4, 5}));
        // Position 4 counts across rows: in a 2 by 3 array it is row 1, column 1, which holds 4.
        EXPECT_EQ(a.raw_u16(4), 4);
        const nd::array e = nd::eval(a);
        EXPECT_TRUE(e.is_contiguous());
        // The same address shows that evaluation hands out the inner array's bytes and does not
        // copy them.
        EXPECT_EQ(e.data().data(), inner.data().data());
        EXPECT_EQ(e.shape(), inner.shape());
        const auto* h = dynamic_cast<const nd::array::concrete_holder_<nd::impl::array_with_transform>*>(a.holder());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->impl().transform(), list);
        const nd::array copy = a;
        EXPECT_EQ(copy.holder(), a.holder());
    }
}

TEST(array_with_transform, keeps_the_dynamic_bit_and_rejects_unsupported_operations)
{
    const nd::array inner =
        nd::testing::dynamic_of({iota<std::int32_t>(icm::shape{2}), iota<std::int32_t>(icm::shape{3})});
    const nd::array a = nd::impl::make_array_with_transform(inner, icm::vector<std::int32_t>{});
    // The wrapper adds its lazy flag and takes over the dynamic one, since the rows still differ
    // in length (2 and 3).
    EXPECT_EQ(a.flags(), nd::array::flag_lazy | nd::array::flag_dynamic_shape);
    EXPECT_EQ(values_of<std::int32_t>(a[1]), (std::vector<std::int32_t>{0, 1, 2}));
    const nd::array plain = nd::impl::make_array_with_transform(iota<std::uint8_t>(icm::shape{4}), {});
    EXPECT_EQ(plain.raw_u8(3), 3);
    EXPECT_THROW((void)plain.data(), nd::invalid_operation);
    EXPECT_THROW((void)plain.holder()->range(0, 1), nd::invalid_operation);
    try {
        (void)plain.holder()->stride(icm::index_mapping_t<long>::trivial(1));
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_NE(
            std::string(e.what()).find("stride(icm::index_mapping_t<V>&&) method is not implemented for this array."),
            std::string::npos)
            << e.what();
    }
}

} // namespace
