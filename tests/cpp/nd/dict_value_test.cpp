#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "icm/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

nd::dict make_map(std::int64_t v)
{
    nd::dict::transparent_map values;
    values.emplace("v", nd::array(v));
    return nd::dict(std::move(values));
}

TEST(dict_value, is_two_words_and_copies_share_the_holder)
{
    static_assert(sizeof(nd::dict) == 16);
    auto first = std::make_unique<nd::dict>(make_map(5));
    const nd::dict second = *first;
    EXPECT_EQ(first->holder(), second.holder());
    EXPECT_EQ(second.use_count(), 2);
    first.reset();
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(second.at("v").value<std::int64_t>(0), 5);
}

TEST(dict_value, moved_from_dictionary_releases_nothing_twice)
{
    nd::dict a = make_map(1);
    nd::dict b = std::move(a);
    EXPECT_EQ(b.use_count(), 1);
    a = b;
    EXPECT_EQ(b.use_count(), 2);
}

TEST(dict_value, evaluated_shares_a_json_backed_holder_and_evaluates_a_map)
{
    const nd::dict json(icm::const_json::parse(R"({"a":1})"));
    EXPECT_EQ(json.evaluated().holder(), json.holder());

    const auto map = make_map(3);
    const auto evaluated = map.evaluated();
    EXPECT_NE(evaluated.holder(), map.holder());
    EXPECT_EQ(evaluated.serialize(), R"({"v":3})");
}

TEST(dict_value, default_dictionary_reads_as_the_empty_object)
{
    const nd::dict empty;
    EXPECT_FALSE(empty.has_holder());
    EXPECT_TRUE(empty.keys().empty());
    EXPECT_FALSE(empty.contains("a"));
    EXPECT_EQ(empty.serialize(), "{}");
    EXPECT_EQ(empty.data().dump(), "{}");
    EXPECT_EQ(nd::dict_to_text(empty), "{}");
    EXPECT_TRUE(empty.has_data());
    EXPECT_THROW((void)empty.at("a"), icm::exception);
    EXPECT_EQ(nd::to_json(nd::impl::scalar_array::make_holder(nd::dict())).dump(), "{}");
}

TEST(dict_value, read_buffer_text_is_kept_and_not_parsed)
{
    const auto buffer = base::read_buffer::copy_of(std::string_view(R"({"q":[true]})"));
    const nd::dict d(buffer);
    EXPECT_FALSE(d.has_eval());
    EXPECT_EQ(d.serialize(), R"({"q":[true]})");
    EXPECT_EQ(nd::to_json(d.at("q")).dump(), "[true]");
}

TEST(dictionary_scalar, holds_one_dictionary_in_place)
{
    const auto d = make_map(9);
    const auto a = nd::impl::scalar_array::make_holder(d);
    EXPECT_EQ(a.ndim(), 0);
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_TRUE(a.shape().empty());
    EXPECT_EQ(a.data().size(), sizeof(nd::dict));
    EXPECT_EQ(nd::element_at(a, 0).holder(), d.holder());
    EXPECT_EQ(d.use_count(), 2);

    const auto copy = a;
    EXPECT_EQ(d.use_count(), 3);
    EXPECT_EQ(nd::element_at(copy, 0).at("v").value<std::int64_t>(0), 9);
}

TEST(dictionary_scalar, releases_its_dictionary)
{
    const auto d = make_map(1);
    {
        const auto a = nd::impl::scalar_array::make_holder(d);
        EXPECT_EQ(d.use_count(), 2);
    }
    EXPECT_EQ(d.use_count(), 1);
}

} // namespace
