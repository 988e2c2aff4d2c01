/*
 * Checks four small helpers on hand-made input: the shortest length over several datasets, whether
 * two reference lists overlap, the words behind a filled bit vector, and a functor that answers
 * with a literal. The dataset class here carries only column sizes, because the length helper is
 * given nothing else to work with.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "icm/bit_vector.hpp"
#include "icm/json_wrapper/json.hpp"
#include "sqx/executor/support_operations.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

class stand_in_dataset final : public heimdall::dataset_view {
public:
    explicit stand_in_dataset(std::vector<std::int64_t> sizes)
    {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto c = std::make_shared<sqx_test::stand_in_column>("c" + std::to_string(i), nd::dtype::int32);
            // The size is set while the pointer still has its concrete type, since the list below
            // stores plain column views.
            c->set_size(sizes[i]);
            columns_.push_back(std::move(c));
        }
    }
    icm::json to_json() const override { return icm::json::object(); }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t i) const override
    {
        // There is no range check, so i must lie from 0 to columns_count() - 1; a negative i would
        // turn into a huge index.
        return columns_[static_cast<std::size_t>(i)];
    }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

TEST(shortest_source_length, smallest_length_over_the_sources)
{
    using sources = std::map<std::string, std::shared_ptr<heimdall::dataset_view>>;
    // With no sources nothing bounds the length, so the answer is the neutral value of a minimum.
    EXPECT_EQ(sqx::impl::shortest_source_length(sources{}), std::numeric_limits<std::int64_t>::max());
    // Every column counts: the smallest of 10, 7 and 9 is 7.
    EXPECT_EQ(sqx::impl::shortest_source_length(
                  sources{{"a", std::make_shared<stand_in_dataset>(std::vector<std::int64_t>{10})},
                          {"b", std::make_shared<stand_in_dataset>(std::vector<std::int64_t>{7, 9})}}),
              7);
    // A source without columns counts as length 0 and is not skipped, so it pulls the 10 down to
    // 0.
    EXPECT_EQ(sqx::impl::shortest_source_length(
                  sources{{"a", std::make_shared<stand_in_dataset>(std::vector<std::int64_t>{10})},
                          {"b", std::make_shared<stand_in_dataset>(std::vector<std::int64_t>{})}}),
              0);
}

TEST(share_reference, compares_alias_and_column_in_any_order)
{
    const std::vector<query_core::data_reference> a = {{"t", "x", 1}, {"t", "y", 0}};
    // The pair t and y matches although the third values, 0 and 5, differ.
    EXPECT_TRUE(sqx::impl::share_reference(a, {{"u", "z", 0}, {"t", "y", 5}}));
    // Sharing only the column name x is not enough, and an empty alias does not match t.
    EXPECT_FALSE(sqx::impl::share_reference(a, {{"u", "x", 1}, {"", "y", 0}}));
    EXPECT_FALSE(sqx::impl::share_reference(a, {}));
}

TEST(filled_bit_vector, leaves_no_bit_set_past_its_size)
{
    EXPECT_EQ(icm::bit_vector(0, true).words().size(), 0u);
    const icm::bit_vector full(64, true);
    ASSERT_EQ(full.words().size(), 1u);
    EXPECT_EQ(full.words()[0], ~std::uint64_t{0});
    const icm::bit_vector one_more(65, true);
    ASSERT_EQ(one_more.words().size(), 2u);
    // Bit 64 is the lowest bit of the second word; the other 63 bits must stay clear although the
    // fill value is true.
    EXPECT_EQ(one_more.words()[1], 1u);
}

TEST(constant_row_functor, returns_its_literal_for_any_row)
{
    morvenic_core::batch batch;
    // The batch has no columns and the sample points at it, so a functor that tried to read row 3
    // would find no data there.
    const morvenic_core::sample row{&batch, 3};
    EXPECT_EQ(sqx::impl::constant_row_functor(std::int32_t{4})(row, {}, 0).value<std::int32_t>(0), 4);
    // The literal's C++ type decides the dtype: a float gives float32.
    EXPECT_EQ(sqx::impl::constant_row_functor(2.5f)(row, {}, 9).dtype(), nd::dtype::float32);
    EXPECT_TRUE(sqx::impl::constant_row_functor(true)(row, {}, 0).value<bool>(0));
}

} // namespace
