// FROM names reach this format's datasets through the process-wide openers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api_support.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/executor/open_query_source.hpp"

namespace api_test {
namespace {

TEST(query_source, a_committed_dataset_opens_by_its_url_and_a_missing_one_lists_every_refusal)
{
    // The dataset stays open here while the query side opens the same URL; the three rows are
    // visible to it because they were committed.
    const auto url = fresh_memory_location("query_source");
    auto ds = make_facade(url);
    ds->add_column("n", int_column());
    await(ds->append_rows({{"n", ints({1, 2, 3})}}));
    await(ds->commit("three"));
    morvenic_api::register_data_source();
    auto& registry = sqx::query_source_registry::instance();

    auto view = await(sqx::open_query_source(registry, url, {}));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->size(), 3);

    // A fresh location where nothing was created, so every registered opener has to refuse it.
    const auto missing = fresh_memory_location("query_source_missing");
    const auto text = failure_text<sqx::source_not_found>(sqx::open_query_source(registry, missing, {}));
    // The head ends after its own line break and the first source label, so the count below starts
    // inside the first refusal and sees only breaks that follow it. The expected number comes from
    // the registry, as openers are shared across the process.
    const std::string head =
        "The query source - '" + missing + "', is not found or not supported. Errors from all sources:\nSource 1: ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // One line per registered opener, each ending in a line break.
    EXPECT_EQ(static_cast<std::int32_t>(
                  std::count(text.begin() + static_cast<std::ptrdiff_t>(head.size()), text.end(), '\n')),
              registry.end_number());
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
} // namespace api_test
