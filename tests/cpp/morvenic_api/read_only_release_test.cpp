/*
 * Checks that a dataset opened read-only does not keep itself, its view or its container alive
 * after use. A writer commits three rows and is released, then each of five rounds opens the
 * dataset, reads through it and stores only weak references. Once the rounds are over, those
 * references must all expire within a bounded wait.
 */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/history.hpp"

namespace api_test {
namespace {

// Whether every reference expires within a bounded wait: continuations that
// finish on worker threads may still hold their last shares for a moment.
template <typename T>
bool all_expire(const std::vector<std::weak_ptr<T>>& refs)
{
    // A steady clock keeps the limit unaffected by changes to the system time. Each call gets its
    // own ten seconds, and an empty list passes on the first round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        bool any = false;
        for (const auto& r : refs) {
            any = any || !r.expired();
        }
        if (!any) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(read_only_dataset, releasing_a_read_only_dataset_frees_its_view_and_container)
{
    const auto url = fresh_memory_location("ro-release");
    {
        storage::credentials_map creds;
        auto ds = await(morvenic_api::create(url, {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
        await(ds->append_rows({{"n", ints({1, 2, 3})}}));
        await(ds->commit("three rows"));
    }
    std::vector<std::weak_ptr<morvenic_api::read_only_dataset>> handles;
    std::vector<std::weak_ptr<morvenic::dataset_view>> views;
    std::vector<std::weak_ptr<morvenic::data_container_view>> containers;
    // The handle, column and value are local to a round, so their shares are dropped at its end.
    // Reading rows and history first means release is tested after real use, not just after
    // opening.
    for (int i = 0; i < 5; ++i) {
        storage::credentials_map creds;
        auto reading = await(morvenic_api::open_read_only(url, creds, std::nullopt));
        ASSERT_EQ(reading->size(), 3);
        const auto column = reading->get_column_view(0);
        auto value = await(column->request_range(0, 3, {}, nullptr));
        EXPECT_EQ(value.size(), 3);
        EXPECT_EQ(reading->history()->versions.back().message(), "three rows");
        // Stored as weak references, since a shared one here would itself keep the object alive
        // and make the wait fail.
        handles.push_back(reading);
        views.push_back(reading->dataset);
        containers.push_back(reading->container);
    }
    EXPECT_TRUE(all_expire(handles));
    EXPECT_TRUE(all_expire(views));
    EXPECT_TRUE(all_expire(containers));
}

} // namespace
} // namespace api_test
