#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/index_mapping.hpp"

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// A float32 array of that shape holding first, first + 1, ...
nd::array counting_floats(icm::shape shape, float first)
{
    icm::vector<float> values;
    for (std::int64_t i = 0; i < shape.volume(); ++i) {
        values.push_back(first + static_cast<float>(i));
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), std::move(shape));
}

nd::array ragged()
{
    icm::vector<nd::array> rows;
    rows.push_back(counting_floats({3, 4}, 0.0f));
    rows.push_back(counting_floats({5}, 100.0f));
    rows.push_back(counting_floats({1, 2}, 200.0f));
    return nd::impl::make_dynamic_array(std::move(rows));
}

template <typename F>
std::string invalid_operation_text(F&& f)
{
    try {
        f();
    } catch (const nd::invalid_operation& e) {
        return e.what();
    }
    return "no error";
}

struct header_case {
    std::string name;
    std::vector<nd::array> elements;
    nd::dtype dtype;
    std::uint8_t ndim;
};

TEST(dynamic_array, header_comes_from_the_first_non_null_element)
{
    const header_case cases[] = {
        {"empty list", {}, nd::dtype::uint8, 1},
        {"all null",
         {nd::impl::make_none_array(2, nd::dtype::int16), nd::impl::make_none_array(0, nd::dtype::int64)},
         nd::dtype::int16,
         3},
        {"null first",
         {nd::impl::make_none_array(0, nd::dtype::int8), counting_floats({3, 4}, 0), counting_floats({5}, 0)},
         nd::dtype::float32,
         3},
        {"scalars", {nd::array(1.5f), nd::array(2.5f)}, nd::dtype::float32, 1},
        {"unknown element rank stays unknown",
         {nd::impl::make_none_array(255, nd::dtype::object)},
         nd::dtype::object,
         255},
        {"mixed dtypes take the first", {nd::array(std::int32_t{3}), nd::array(2.5)}, nd::dtype::int32, 1},
    };
    for (const auto& c : cases) {
        icm::vector<nd::array> list(c.elements.begin(), c.elements.end());
        const auto a = nd::impl::make_dynamic_array(std::move(list));
        EXPECT_TRUE(list.empty()) << c.name;
        EXPECT_EQ(a.dtype(), c.dtype) << c.name;
        EXPECT_EQ(a.ndim(), c.ndim) << c.name;
        EXPECT_EQ(a.flags(), nd::array::flag_dynamic_shape) << c.name;
        EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder) << c.name;
        EXPECT_EQ(a.shape(), icm::shape({static_cast<std::int64_t>(c.elements.size())})) << c.name;
    }
}

TEST(dynamic_array, rows_keep_their_own_shapes_and_share_state)
{
    const auto first = counting_floats({3, 4}, 0.0f);
    icm::vector<nd::array> list;
    list.push_back(first);
    list.push_back(counting_floats({5}, 100.0f));
    list.push_back(counting_floats({1, 2}, 200.0f));
    const auto a = nd::impl::make_dynamic_array(std::move(list));
    EXPECT_EQ(a[0].shape(), icm::shape({3, 4}));
    EXPECT_EQ(a[1].shape(), icm::shape({5}));
    EXPECT_EQ(a[2].shape(), icm::shape({1, 2}));
    EXPECT_EQ(a[1].value<float>(4), 104.0f);
    EXPECT_EQ(a[0].data().data(), first.data().data());
    EXPECT_EQ(a.volume(), 12u + 5u + 2u);
}

TEST(dynamic_array, flat_values_walk_the_rows)
{
    const auto a = ragged();
    EXPECT_EQ(a.value<float>(0), 0.0f);
    EXPECT_EQ(a.value<float>(11), 11.0f);
    EXPECT_EQ(a.value<float>(12), 100.0f);
    EXPECT_EQ(a.value<float>(17), 200.0f);
    EXPECT_EQ(a.value<float>(18), 201.0f);
    EXPECT_THROW((void)a.value<float>(19), nd::index_out_of_bounds);
}

TEST(dynamic_array, iteration_yields_the_elements_in_order)
{
    const auto a = ragged();
    auto it = a.begin();
    EXPECT_EQ(it.kind(), nd::iterator::kind_type::array_pointer);
    std::vector<icm::shape> shapes;
    for (; !(it == a.end()); ++it) {
        shapes.push_back((*it).shape());
    }
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[0], icm::shape({3, 4}));
    EXPECT_EQ(shapes[2], icm::shape({1, 2}));
    EXPECT_EQ(a.end() - a.begin(), 3);
}

TEST(dynamic_array, raw_reads_convert_element_values)
{
    icm::vector<nd::array> list;
    for (float f : {0.5f, 1.25f, 2.75f, 300.0f}) {
        list.push_back(nd::array(f));
    }
    const auto a = nd::impl::make_dynamic_array(std::move(list));
    EXPECT_EQ(a.raw_u32(2), 2u);
    EXPECT_EQ(a.raw_u8(1), 1u);
    EXPECT_EQ(a.raw_u16(3), 300u);
    EXPECT_EQ(a.raw_u64(0), 0u);
    EXPECT_THROW((void)a.raw_u32(4), nd::index_out_of_bounds);
}

// Rows of a computed column may come in another dtype than the one the
// column declares (its first row's): copied into one buffer, each row is
// converted, and no byte of the buffer is left as it was nor read past a row.
TEST(dynamic_array, rows_of_other_dtypes_are_copied_as_the_arrays_values)
{
    struct row_case {
        const char* name;
        std::vector<nd::array> rows;
    };
    const auto doubles = [](double a, double b) {
        return nd::impl::make_vector_array_with_shape<double>(icm::vector<double>{a, b}, icm::shape{2});
    };
    const std::vector<row_case> cases = {
        {"float64 first, then float32", {doubles(1.5, -2.0), counting_floats(icm::shape{2}, 3.0f)}},
        {"float64 first, then int32",
         {doubles(1.5, -2.0),
          nd::impl::make_vector_array_with_shape<std::int32_t>(icm::vector<std::int32_t>{3, 4}, icm::shape{2})}},
        {"float64 first, then float32 rows side by side",
         {doubles(1.5, -2.0), counting_floats(icm::shape{2}, 3.0f), counting_floats(icm::shape{2}, 5.0f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icm::vector<nd::array> list(c.rows.begin(), c.rows.end());
        const auto a = nd::impl::make_dynamic_array(std::move(list));
        ASSERT_EQ(a.dtype(), nd::dtype::float64);
        std::vector<double> out(2 * c.rows.size(), -777.0);
        nd::impl::copy_array_data(a, reinterpret_cast<std::uint8_t*>(out.data()), out.size() * sizeof(double));
        std::vector<double> expected = {1.5, -2.0, 3.0, 4.0};
        if (c.rows.size() == 3) {
            expected.push_back(5.0);
            expected.push_back(6.0);
        }
        EXPECT_EQ(out, expected);
    }
}

// Rows of one narrower dtype lying side by side in memory are not one run of
// the declared dtype's elements.
TEST(dynamic_array, a_run_of_narrower_rows_is_not_copied_as_wider_elements)
{
    const nd::array whole = counting_floats(icm::shape{3, 2}, 1.0f);
    icm::vector<nd::array> list;
    for (std::int64_t i = 0; i < 3; ++i) {
        list.push_back(whole[i]);
    }
    list.insert(list.begin(),
                nd::impl::make_vector_array_with_shape<double>(icm::vector<double>{0.5, 0.25}, icm::shape{2}));
    const auto a = nd::impl::make_dynamic_array(std::move(list));
    std::vector<double> out(8, -777.0);
    nd::impl::copy_array_data(a, reinterpret_cast<std::uint8_t*>(out.data()), out.size() * sizeof(double));
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.25, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
}

TEST(dynamic_array, range_wraps_rows)
{
    const auto a = ragged();
    const auto r = nd::range(a, 1, 3);
    EXPECT_EQ(r.shape(), icm::shape({2}));
    EXPECT_TRUE(r.is_dynamic());
    EXPECT_EQ(r[0].shape(), icm::shape({5}));
    EXPECT_EQ(r[1].shape(), icm::shape({1, 2}));
}

TEST(dynamic_array, out_of_range_rows_and_unsupported_operations_fail)
{
    const auto a = ragged();
    try {
        (void)a[3];
        ADD_FAILURE() << "row 3 of 3 was handed out";
    } catch (const nd::index_out_of_bounds& e) {
        EXPECT_STREQ(e.what(), "Index 3 is out of bounds [0-3)");
    }
    EXPECT_EQ(invalid_operation_text([&] { (void)a.data(); }),
              "Invalid Operation: data() method is not implemented for this array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->range(0, 1); }),
              "Invalid Operation: range() method is not implemented for this array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->eval(); }),
              "Invalid Operation: eval() method is not implemented for this array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->dict_at(0); }),
              "Invalid Operation: Can't convert array value to dict.");
    const std::string stride_text =
        "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for this array.";
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->stride(icm::index_mapping_t<long>()); }), stride_text);
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->stride(icm::index_mapping_t<int>()); }), stride_text);
}

TEST(dynamic_array, copies_share_the_list)
{
    const auto a = ragged();
    const nd::array b = a;
    EXPECT_EQ(a.holder(), b.holder());
    EXPECT_EQ(a.use_count(), 2);
}

} // namespace
