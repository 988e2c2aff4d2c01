#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "forwarding_storage.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/next_base.hpp"
#include "morvlog/log/exceptions.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"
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
        {std::make_exception_ptr(storage::storage_provider_error("p")), true},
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

struct failing_read_case {
    const char* label;
    std::exception_ptr error;                    // empty: the read succeeds
    std::optional<std::uint32_t> claimed;        // empty: the claim fails
    std::optional<std::uint32_t> next_base_read; // empty: the read reports no counter
    bool next_base_fails;
};

// A provider failure on the counter's read means "no counter": a claim then
// races its create-only write, loses it to the existing counter and retries,
// so it still gets the counter's value instead of restarting the ids.
TEST(commit_claims, counter_reads_that_fail)
{
    const failing_read_case cases[] = {
        {"none", nullptr, 5, 5, false},
        {"provider", std::make_exception_ptr(storage::storage_provider_error("p")), 5, std::nullopt, false},
        {"absent", std::make_exception_ptr(storage::storage_key_not_found("k")), 5, std::nullopt, false},
        {"network", std::make_exception_ptr(storage::storage_network_connection("n")), 5, std::nullopt, true},
        {"denied", std::make_exception_ptr(storage::storage_access_denied("d")), std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = std::make_shared<storage::memory_store>();
        auto writer =
            std::make_shared<morvlog_test::forwarding_writer>(std::make_shared<storage::memory_writer>(store, "ds/"));
        await(writer->put(morvlog::next_base_path("main"), base::read_buffer::adopt(morvlog::encode_cas_counter(5))));

        writer->reader()->fail_next_reads(1, c.error);
        if (c.next_base_fails) {
            EXPECT_THROW(await(morvlog::impl::read_next_base(writer->reader(), "main")), std::exception);
        } else {
            EXPECT_EQ(await(morvlog::impl::read_next_base(writer->reader(), "main")), c.next_base_read);
        }

        writer->reader()->fail_next_reads(1, c.error);
        auto claim = morvlog::claim_commit_base(writer, "main");
        if (c.claimed) {
            EXPECT_EQ(await(std::move(claim)), *c.claimed);
        } else {
            EXPECT_THROW(await(std::move(claim)), storage::storage_access_denied);
        }
        EXPECT_EQ(await(morvlog::impl::read_next_base(writer->reader(), "main")), c.claimed ? 6u : 5u);
    }
}

// Raising a counter has no deadline, so a provider failure there stays a
// failure instead of a loop of lost create-only writes.
TEST(commit_claims, raising_a_counter_fails_on_a_provider_failure)
{
    auto store = std::make_shared<storage::memory_store>();
    auto writer =
        std::make_shared<morvlog_test::forwarding_writer>(std::make_shared<storage::memory_writer>(store, "ds/"));
    const auto path = morvlog::next_base_path("main");
    await(writer->put(path, base::read_buffer::adopt(morvlog::encode_cas_counter(5))));
    writer->reader()->fail_next_reads(1, std::make_exception_ptr(storage::storage_provider_error("p")));
    EXPECT_THROW(await(morvlog::raise_cas_counter(writer, path, 9, 100)), storage::storage_provider_error);
    await(morvlog::raise_cas_counter(writer, path, 9, 100));
    EXPECT_EQ(await(morvlog::impl::read_next_base(writer->reader(), "main")), 9u);
}

// The stored bytes of the store's object whose key ends in `path`.
std::optional<std::string> stored_bytes(const storage::memory_store& store, const std::string& path)
{
    return store.read([&](const storage::memory_store::map_type& map) -> std::optional<std::string> {
        for (const auto& [key, entry] : map) {
            if (key.ends_with(path)) {
                const auto bytes = entry.second.span();
                return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
        }
        return std::nullopt;
    });
}

struct first_claim_case {
    const char* label;
    std::optional<std::uint64_t> counter_before; // empty: no counter
    std::exception_ptr creation_error;           // the first create-only write fails with it
    std::optional<std::uint32_t> claimed;        // empty: the claim fails
    std::optional<std::string> counter_after;    // the counter's bytes after the claim
    bool listed;                                 // the claim listed the branch
};

// A branch's first claim by a committer that knows it alone writes creates
// the counter without reading it or listing the branch; a counter that is
// there, or a creation the store fails, takes the ordinary claim; a refused
// creation fails the claim and leaves no counter, and the next claim
// answers.
TEST(commit_claims, a_first_claim_creates_the_counter_or_claims_as_any_other)
{
    using bytes = std::string;
    const auto closed = morvlog::closed_counter_flag | 4;
    const first_claim_case cases[] = {
        {"no counter", std::nullopt, nullptr, 1, bytes("\x02\0\0\0\0\0\0\0", 8), false},
        {"counter at 5", 5, nullptr, 5, bytes("\x06\0\0\0\0\0\0\0", 8), false},
        {"closed counter", closed, nullptr, std::nullopt, morvlog::encode_cas_counter(closed), false},
        {"creation lost to a counter made meanwhile", std::nullopt,
         std::make_exception_ptr(storage::storage_key_already_exists("next_base", "exists")), 1,
         bytes("\x02\0\0\0\0\0\0\0", 8), true},
        {"store failure", std::nullopt, std::make_exception_ptr(storage::storage_provider_error("p")), 1,
         bytes("\x02\0\0\0\0\0\0\0", 8), true},
        {"refused", std::nullopt, std::make_exception_ptr(storage::storage_access_denied("d")), std::nullopt,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = std::make_shared<storage::memory_store>();
        auto writer =
            std::make_shared<morvlog_test::forwarding_writer>(std::make_shared<storage::memory_writer>(store, "ds/"));
        const auto path = morvlog::next_base_path("b1");
        if (c.counter_before) {
            await(writer->put(path, base::read_buffer::adopt(morvlog::encode_cas_counter(*c.counter_before))));
        }
        auto failures = std::make_shared<std::atomic<int>>(c.creation_error ? 1 : 0);
        writer->on_write_exclusive = [w = writer.get(), failures, error = c.creation_error](const std::string& p,
                                                                                            base::read_buffer data) {
            if (failures->fetch_sub(1) > 0) {
                return async::make_error_promise<storage::resource_meta>(error);
            }
            return w->inner().write_exclusive(p, std::move(data));
        };
        auto claim = morvlog::claim_first_commit_base(writer, "b1");
        if (c.claimed) {
            EXPECT_EQ(await(std::move(claim)), *c.claimed);
        } else if (c.counter_before) {
            EXPECT_EQ(morvlog_test::failure_text<morvlog::commits_closed_exception>(std::move(claim)),
                      "Commits to branch id 'b1' are closed while the branch is rebuilt");
        } else {
            EXPECT_THROW(await(std::move(claim)), storage::storage_access_denied);
        }
        EXPECT_EQ(stored_bytes(*store, path), c.counter_after);
        EXPECT_EQ(!writer->reader()->listed_paths().empty(), c.listed);
        if (!c.counter_before || *c.counter_before != closed) {
            // Every later claim, first or not, follows on.
            const auto next = c.claimed ? *c.claimed + 1 : 1u;
            EXPECT_EQ(await(morvlog::claim_first_commit_base(writer, "b1")), next);
            EXPECT_EQ(await(morvlog::claim_commit_base(writer, "b1")), next + 1);
        }
    }
}

// A counter of a new log is created at its minimum without a read; one
// that is there is raised to the minimum or kept above it; a creation that
// loses to a counter made meanwhile raises that one; a refused creation
// fails and leaves no counter.
TEST(commit_claims, a_counter_is_created_at_its_minimum_or_raised_to_it)
{
    struct row {
        const char* label;
        std::optional<std::uint64_t> before;
        std::exception_ptr creation_error;
        bool fails;
        std::optional<std::string> after;
        bool read;
    };
    using bytes = std::string;
    const row rows[] = {
        {"absent", std::nullopt, nullptr, false, bytes("\x02\0\0\0\0\0\0\0", 8), false},
        {"below", 1, nullptr, false, bytes("\x02\0\0\0\0\0\0\0", 8), true},
        {"above", 5, nullptr, false, bytes("\x05\0\0\0\0\0\0\0", 8), true},
        {"made meanwhile", std::nullopt, std::make_exception_ptr(storage::storage_key_already_exists("n", "exists")),
         false, bytes("\x02\0\0\0\0\0\0\0", 8), true},
        {"refused", std::nullopt, std::make_exception_ptr(storage::storage_access_denied("d")), true, std::nullopt,
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        auto store = std::make_shared<storage::memory_store>();
        auto writer =
            std::make_shared<morvlog_test::forwarding_writer>(std::make_shared<storage::memory_writer>(store, "ds/"));
        const auto path = morvlog::next_base_path("meta");
        if (r.before) {
            await(writer->put(path, base::read_buffer::adopt(morvlog::encode_cas_counter(*r.before))));
        }
        auto failures = std::make_shared<std::atomic<int>>(r.creation_error ? 1 : 0);
        writer->on_write_exclusive = [w = writer.get(), failures, error = r.creation_error](const std::string& p,
                                                                                            base::read_buffer data) {
            if (failures->fetch_sub(1) > 0) {
                return async::make_error_promise<storage::resource_meta>(error);
            }
            return w->inner().write_exclusive(p, std::move(data));
        };
        auto raised = morvlog::create_or_raise_cas_counter(writer, path, 2, 100);
        if (r.fails) {
            EXPECT_THROW(await(std::move(raised)), storage::storage_access_denied);
        } else {
            await(std::move(raised));
        }
        EXPECT_EQ(stored_bytes(*store, path), r.after);
        EXPECT_EQ(writer->reader()->etag_reads.load() > 0, r.read);
    }
}

// Runs only inside the child that the test below starts.
TEST(child_process, claim_gives_up_after_the_configured_deadline)
{
    if (morvlog_test::child_role() != "claim_timeout") {
        GTEST_SKIP() << "child role";
    }
    auto store = std::make_shared<storage::memory_store>();
    auto writer =
        std::make_shared<morvlog_test::forwarding_writer>(std::make_shared<storage::memory_writer>(store, "ds/"));
    await(writer->put(morvlog::next_base_path("main"), base::read_buffer::adopt(morvlog::encode_cas_counter(3))));
    // Every conditional write loses, as against a busy competitor.
    writer->on_write_if_match = [](const std::string&, base::read_buffer, const std::string&) {
        return async::make_error_promise<storage::resource_meta>(
            std::make_exception_ptr(storage::storage_precondition_failed("next_base", "changed")));
    };
    // A claim that kept to another deadline would say so, or outlive the
    // parent's wait for this child.
    EXPECT_EQ(
        morvlog_test::failure_text<morvlog::commit_conflict_exception>(morvlog::claim_commit_base(writer, "main")),
        "Could not reserve a commit base on branch 'main' after 300 ms of contention; retry the transaction");
    EXPECT_EQ(morvlog::commit_claim_timeout_ms(), 300);
}

TEST(commit_claims, the_claim_deadline_comes_from_the_environment)
{
    morvlog_test::temp_dir dir;
    auto c = morvlog_test::start_child(
        "child_process.claim_gives_up_after_the_configured_deadline",
        {{"MORVLOG_TEST_CHILD", "claim_timeout"}, {"MORVENIC_COMMIT_CLAIM_TIMEOUT_MS", "300ms"}},
        dir.root() + "out.txt");
    const auto [status, output] = morvlog_test::wait_child(c);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(morvlog_test::passed_one(output)) << output;
}

} // namespace
