/*
 * Checks the array that stands for a missing value but still carries a rank and a dtype. The
 * parameterised tests build one for several ranks and check that its header, its shape and its
 * empty data agree, also after a copy and a move. The remaining tests check what happens on use:
 * taking a row gives a plain null array, element reads raise, and the optional holder operations
 * raise their default messages.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/index_mapping.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

struct none_case {
    std::uint8_t ndim;
    nd::dtype dtype;
    // Follows from the rank alone: rank 2 gives {0, 0}, rank 0 an empty shape, and 255 a dynamic
    // one.
    icm::shape shape;
};

class none_array_test : public ::testing::TestWithParam<none_case> {};

INSTANTIATE_TEST_SUITE_P(shapes, none_array_test,
                         ::testing::Values(none_case{0, nd::dtype::object, icm::shape()},
                                           none_case{1, nd::dtype::uint8, icm::shape({0})},
                                           none_case{2, nd::dtype::float32, icm::shape({0, 0})},
                                           none_case{5, nd::dtype::int64, icm::shape({0, 0, 0, 0, 0})},
                                           none_case{255, nd::dtype::object, icm::shape::dynamic()}));

TEST_P(none_array_test, header_shape_and_empty_data)
{
    const auto& c = GetParam();
    const auto a = nd::impl::make_none_array(c.ndim, c.dtype);
    EXPECT_EQ(a.ndim(), c.ndim);
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.flags(), 0x22);
    EXPECT_TRUE(a.is_null_value());
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(a.data().data(), nullptr);
    EXPECT_EQ(a.data().size(), 0u);
    // Zero even for rank 0, where the product over an empty shape would be 1.
    EXPECT_EQ(a.volume(), 0u);
    EXPECT_TRUE(a.empty());
}

TEST_P(none_array_test, copies_keep_both_fields)
{
    const auto& c = GetParam();
    const auto a = nd::impl::make_none_array(c.ndim, c.dtype);
    nd::array copy = a;
    // The value passes through a copy and then a move, and only the last holder is inspected, so
    // either step losing the rank or dtype fails the checks.
    nd::array moved = std::move(copy);
    EXPECT_EQ(moved.ndim(), c.ndim);
    EXPECT_EQ(moved.dtype(), c.dtype);
    EXPECT_EQ(moved.flags(), 0x22);
    EXPECT_EQ(moved.shape(), c.shape);
}

TEST(none_array, rows_are_null_arrays)
{
    const auto a = nd::impl::make_none_array(2, nd::dtype::float32);
    // Index 0 lies outside the extent of 0 but does not throw. The row is a null array without a
    // holder kind, so the float32 of its parent is gone and the dtype is unknown.
    const auto row = a[0];
    EXPECT_TRUE(row.is_null());
    EXPECT_EQ(row.mode(), nd::array::storage_mode::null);
    EXPECT_EQ(row.dtype(), nd::dtype::unknown);
    EXPECT_EQ(row.flags(), 0);
}

TEST(none_array, element_reads_find_no_element)
{
    const auto a = nd::impl::make_none_array(1, nd::dtype::int32);
    for (const auto& read : std::vector<std::function<void()>>{[&] { (void)a.raw_u8(0); }, [&] { (void)a.raw_u16(0); },
                                                               [&] { (void)a.raw_u32(0); }, [&] { (void)a.raw_u64(0); },
                                                               [&] { (void)a.value<std::int32_t>(0); }}) {
        try {
            read();
            // Reached only if the read returned. FAIL leaves the test function at once, so the
            // remaining reads are not tried.
            FAIL();
        } catch (const nd::invalid_operation& e) {
            EXPECT_STREQ(e.what(), "Invalid Operation: Null array");
        }
    }
}

TEST(none_array, optional_operations_keep_the_defaults)
{
    const auto a = nd::impl::make_none_array(1, nd::dtype::float32);
    const auto* h = a.holder();
    // Must stop the test here, because the lambdas below dereference h. The pointer is borrowed
    // from a, which has to stay alive until they have run.
    ASSERT_NE(h, nullptr);
    const std::vector<std::pair<std::function<void()>, std::string>> defaults = {
        {[&] { (void)h->dict_at(0); }, "Can't convert array value to dict."},
        {[&] { (void)h->range(0, 0); }, "range() method is not implemented for this array."},
        {[&] { (void)h->eval(); }, "eval() method is not implemented for this array."},
        {[&] { (void)h->stride(icm::index_mapping_t<long>()); },
         "stride(icm::index_mapping_t<V>&&) method is not implemented for this array."},
    };
    for (const auto& [call, text] : defaults) {
        try {
            call();
            FAIL() << text;
        } catch (const nd::invalid_operation& e) {
            // The table leaves out the prefix shared by all the messages, and it is added here.
            EXPECT_EQ(std::string(e.what()), "Invalid Operation: " + text);
        }
    }
}

} // namespace
