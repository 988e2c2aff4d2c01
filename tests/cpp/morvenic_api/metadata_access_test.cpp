// The metadata reads of a dataset: keys and values as the dataset holds them
// at each call.

#include "morvenic_api/dataset/metadata_access.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "nd/values/eval.hpp"

namespace {

using api_test::fresh_memory_location;
using api_test::ints;
using api_test::make_facade;
using api_test::text;

std::string text_of(const nd::array& a)
{
    // The evaluated array owns the bytes (a short string sits inside it):
    // it must outlive the view of them.
    const auto evaluated = nd::eval(a);
    const auto bytes = evaluated.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(metadata_access, reads_the_keys_and_values_the_dataset_holds_at_each_call)
{
    auto ds = make_facade(fresh_memory_location("metadata-access"));
    EXPECT_TRUE(morvenic_api::metadata_keys(*ds).empty());

    ds->dataset_state()->update_fields([&](auto& fields) { fields.metadata["unit"] = text("metre"); });
    ds->dataset_state()->update_fields([&](auto& fields) { fields.metadata["scale"] = ints({1, 2, 3}); });
    EXPECT_EQ(morvenic_api::metadata_keys(*ds), (std::vector<std::string>{"scale", "unit"}));

    const auto unit = morvenic_api::metadata_value(*ds, "unit");
    EXPECT_EQ(unit.dtype(), nd::dtype::str);
    EXPECT_EQ(text_of(unit), "metre");
    const auto scale = nd::eval(morvenic_api::metadata_value(*ds, "scale"));
    ASSERT_EQ(scale.size(), 3U);
    EXPECT_EQ(scale.value<std::int64_t>(2), 3);

    // A value changed after a read is seen by the next read.
    ds->dataset_state()->update_fields([&](auto& fields) { fields.metadata["unit"] = text("inch"); });
    EXPECT_EQ(text_of(morvenic_api::metadata_value(*ds, "unit")), "inch");
}

TEST(metadata_access, a_missing_key_raises_the_dictionary_error)
{
    auto ds = make_facade(fresh_memory_location("metadata-missing"));
    ds->dataset_state()->update_fields([&](auto& fields) { fields.metadata["present"] = ints({1}); });
    EXPECT_EQ(api_test::thrown_text<std::out_of_range>([&] { (void)morvenic_api::metadata_value(*ds, "absent"); }),
              "Key not found");
}

} // namespace
