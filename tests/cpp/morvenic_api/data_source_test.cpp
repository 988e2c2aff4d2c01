// The query source that opens this format's datasets named in FROM.

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "sqx/executor/query_source_registry.hpp"

namespace api_test {
namespace {

// Covers registration and opening together: the dataset is opened through the registry's entry,
// while the failing case calls open_data_source directly.
TEST(data_source, opens_the_named_dataset_read_only_and_is_registered_once)
{
    const auto url = fresh_memory_location("from");
    auto ds = make_facade(url);
    ds->add_column("n", int_column());
    await(ds->append_rows({{"n", ints({1, 2})}}));
    await(ds->commit("two"));

    morvenic_api::register_data_source();
    const auto first = sqx::query_source_registry::instance().sources();
    morvenic_api::register_data_source();
    const auto second = sqx::query_source_registry::instance().sources();
    // Compares the two counts instead of expecting a fixed number, so the check does not depend on
    // how many sources are registered.
    EXPECT_EQ(first.size(), second.size());
    ASSERT_FALSE(first.empty());

    // Uses the first registry entry, whichever it is; the cast below confirms that it produced
    // this format's read-only dataset.
    auto view = await(first.begin()->second(url, {}));
    EXPECT_EQ(view->size(), 2);
    EXPECT_NE(std::dynamic_pointer_cast<morvenic_api::read_only_dataset>(view), nullptr);
    EXPECT_FALSE(
        failure_text<base::exception>(morvenic_api::open_data_source(fresh_memory_location("none"), {})).empty());
}

} // namespace
} // namespace api_test
