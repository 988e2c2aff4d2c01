#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_json.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

nd::dict numbered(int i)
{
    return nd::dict(icm::const_json::parse("{\"i\":" + std::to_string(i) + "}"));
}

struct dict_array_fixture : ::testing::Test {
    std::vector<nd::dict> originals{numbered(0), numbered(1), numbered(2)};

    nd::array make() const
    {
        icm::vector<nd::dict> elements(originals.begin(), originals.end());
        return nd::impl::make_vector_array(std::move(elements));
    }
};

TEST_F(dict_array_fixture, header_shape_and_data_of_handles)
{
    const auto a = make();
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(a.shape(), icm::shape({3}));
    const auto handles = a.typed_data<nd::dict>();
    ASSERT_EQ(handles.size(), 3u);
    ASSERT_EQ(a.data().size(), 3 * sizeof(nd::dict));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(handles[i].holder(), originals[i].holder());
        EXPECT_EQ(a.value<nd::dict>(i).holder(), originals[i].holder());
    }
}

TEST_F(dict_array_fixture, sub_array_views_exactly_one_dictionary)
{
    const auto a = make();
    const auto third = a[2];
    EXPECT_EQ(third.ndim(), 0);
    EXPECT_EQ(third.dtype(), nd::dtype::object);
    EXPECT_TRUE(third.is_contiguous());
    EXPECT_EQ(third.data().size(), sizeof(nd::dict));
    EXPECT_EQ(third.data().data(), a.data().data() + 2 * sizeof(nd::dict));
    EXPECT_EQ(nd::element_at(third, 0).holder(), originals[2].holder());
}

TEST_F(dict_array_fixture, iteration_visits_each_dictionary_in_order)
{
    const auto a = make();
    EXPECT_EQ(a.begin().kind(), nd::iterator::kind_type::strided);
    std::size_t visited = 0;
    for (auto it = a.begin(), last = a.end(); it != last; ++it, ++visited) {
        ASSERT_LT(visited, originals.size());
        EXPECT_EQ(nd::element_at(*it, 0).holder(), originals[visited].holder());
    }
    EXPECT_EQ(visited, originals.size());
}

TEST_F(dict_array_fixture, range_starts_at_the_first_selected_dictionary)
{
    const auto a = make();
    const auto r = a.holder()->range(1, 3);
    EXPECT_EQ(r.shape(), icm::shape({2}));
    EXPECT_EQ(r.dtype(), nd::dtype::object);
    EXPECT_EQ(r.data().data(), a.data().data() + sizeof(nd::dict));
    EXPECT_EQ(r.value<nd::dict>(0).holder(), originals[1].holder());
    EXPECT_EQ(r.value<nd::dict>(1).holder(), originals[2].holder());
}

TEST_F(dict_array_fixture, views_keep_the_dictionaries_alive)
{
    nd::array view;
    {
        const auto a = make();
        view = a[1];
    }
    EXPECT_EQ(originals[1].use_count(), 2);
    EXPECT_EQ(nd::element_at(view, 0).at("i").value<std::int64_t>(0), 1);
    view = nd::array();
    EXPECT_EQ(originals[1].use_count(), 1);
}

TEST_F(dict_array_fixture, converts_to_a_json_array_of_objects)
{
    EXPECT_EQ(nd::to_json(make()).dump(), R"([{"i":0},{"i":1},{"i":2}])");
}

TEST_F(dict_array_fixture, rows_of_a_matrix_of_dictionaries_are_walked_in_order)
{
    icm::vector<nd::dict> elements(originals.begin(), originals.end());
    elements.push_back(numbered(3));
    const auto m = nd::impl::make_vector_array_with_shape(std::move(elements), icm::shape({2, 2}));
    std::vector<std::string> texts;
    for (auto it = m.begin(), last = m.end(); it != last; ++it) {
        const auto row = *it;
        ASSERT_EQ(row.shape(), icm::shape({2}));
        for (std::uint64_t j = 0; j < 2; ++j) {
            texts.push_back(nd::element_at(row, j).serialize());
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"i":0})", R"({"i":1})", R"({"i":2})", R"({"i":3})"}));
}

TEST(dict_array, empty_array_has_shape_zero_and_no_steps)
{
    const auto a = nd::impl::make_vector_array(icm::vector<nd::dict>{});
    EXPECT_EQ(a.shape(), icm::shape({0}));
    EXPECT_TRUE(a.data().empty());
    EXPECT_TRUE(a.begin() == a.end());
}

} // namespace
