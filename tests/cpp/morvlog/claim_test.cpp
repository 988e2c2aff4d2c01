#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/cas_counter.hpp"
#include "morvlog/exceptions.hpp"
#include "storage/exceptions.hpp"
#include "storage/memory_provider.hpp"
#include "child_process.hpp"
#include "forwarding_storage.hpp"
#include "support.hpp"

namespace {

using morvlog_test::await;

TEST(commit_claims, storage_errors_that_are_retried)
{
    struct row {
        std::exception_ptr error;
        bool retried;
    };
    const row rows[] = {
        {std::make_exception_ptr(storage::storage_precondition_failed("k", "etag")), true},
        {std::make_exception_ptr(storage::storage_key_already_exists("k", "exists")), true},
        {std::make_exception_ptr(storage::storage_network_connection("n")), true},
        {std::make_exception_ptr(storage::storage_other_error("o")), true},
        {std::make_exception_ptr(storage::write_exception("w")), true},
        {std::make_exception_ptr(storage::storage_key_not_found("k")), false},
        {std::make_exception_ptr(morvlog::exception("Invalid CAS counter: empty")), false},
        {std::exception_ptr(), false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(morvlog::is_retryable_write_error(rows[i].error), rows[i].retried) << i;
    }
}

TEST(commit_claims, concurrent_claimers_get_distinct_dense_ids)
{
    auto store = std::make_shared<storage::memory_store>();
    constexpr int claimers = 8;
    constexpr int per_claimer = 10;
    std::vector<std::vector<std::uint32_t>> got(claimers);
    std::vector<std::thread> threads;
    for (int c = 0; c < claimers; ++c) {
        threads.emplace_back([&, c] {
            auto writer = std::make_shared<storage::memory_writer>(store, "ds/");
            for (int i = 0; i < per_claimer; ++i) {
                got[c].push_back(await(morvlog::claim_commit_base(writer, "b1")));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::uint32_t> all;
    for (const auto& ids : got) {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            EXPECT_LT(ids[i - 1], ids[i]);
        }
        all.insert(ids.begin(), ids.end());
    }
    ASSERT_EQ(all.size(), std::size_t(claimers * per_claimer));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint32_t(claimers * per_claimer));
}

// Runs only inside the child that the test below starts.
TEST(child_process, claim_gives_up_after_the_configured_deadline)
{
    if (morvlog_test::child_role() != "claim_timeout") {
        GTEST_SKIP() << "child role";
    }
    auto store = std::make_shared<storage::memory_store>();
    auto writer = std::make_shared<morvlog_test::forwarding_writer>(std::make_shared<storage::memory_writer>(store, "ds/"));
    await(writer->put(morvlog::next_base_path("main"), base::read_buffer::adopt(morvlog::encode_cas_counter(3))));
    // Every conditional write loses, as against a busy competitor.
    writer->on_write_if_match = [](const std::string&, base::read_buffer, const std::string&) {
        return async::make_error_promise<storage::resource_meta>(
            std::make_exception_ptr(storage::storage_precondition_failed("next_base", "changed")));
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(morvlog_test::failure_text<morvlog::commit_conflict_exception>(morvlog::claim_commit_base(writer, "main")),
              "Could not reserve a commit base on branch 'main' after 300 ms of contention; retry the transaction");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(morvlog::commit_claim_timeout_ms(), 300);
}

TEST(commit_claims, the_claim_deadline_comes_from_the_environment)
{
    morvlog_test::temp_dir dir;
    auto c = morvlog_test::start_child("child_process.claim_gives_up_after_the_configured_deadline",
                                       {{"MORVLOG_TEST_CHILD", "claim_timeout"},
                                        {"MORVENIC_COMMIT_CLAIM_TIMEOUT_MS", "300ms"}},
                                       dir.root() + "out.txt");
    const auto [status, output] = morvlog_test::wait_child(c);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(morvlog_test::passed_one(output)) << output;
}

} // namespace
