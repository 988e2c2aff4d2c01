// What a commit does around its stages: the telemetry span it opens and the
// branch lock its transaction holds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "forwarding_storage.hpp"
#include "morvlog/impl/telemetry_span.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;
using morvlog_test::failure_text;
using morvlog_test::forwarding_writer;

class commit_around : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        writer_ = std::make_shared<forwarding_writer>(
            std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/"));
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::nullopt));
    }

    bool lock_object_exists(const std::string& path)
    {
        return await(writer_->inner().get_reader()->meta(path)).has_value();
    }

    // A transaction of one block that holds the branch's "meta_ops" lock.
    std::shared_ptr<morvlog::transaction> locked_transaction(std::string& lock_path)
    {
        auto held = await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30));
        EXPECT_TRUE(held.held());
        lock_path = held.path();
        auto t = log_->begin_transaction(main_, std::move(held));
        t->operations.push_back(std::make_unique<add_block>(1));
        return t;
    }

    // Lets removals through only after a pause, so that a commit that does
    // not wait for its lock's release returns while the object is there.
    void slow_removals()
    {
        writer_->on_remove_if_match = [this](const std::string& path, const std::string& etag) {
            auto [handle, result] = async::make_promise_handle<bool>();
            std::thread([this, handle, path, etag] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                handle.set_value(await(writer_->inner().remove_if_match(path, etag)));
            }).detach();
            return std::move(result);
        };
    }

    std::shared_ptr<forwarding_writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

TEST_F(commit_around, the_held_lock_is_released_before_the_result_arrives)
{
    slow_removals();
    std::string lock_path;
    auto t = locked_transaction(lock_path);
    ASSERT_TRUE(lock_object_exists(lock_path));
    EXPECT_TRUE(log_->open_transaction_holds_lock());
    EXPECT_EQ(await(log_->commit(t)), "0000000001m00000000");
    EXPECT_FALSE(lock_object_exists(lock_path));
    EXPECT_FALSE(log_->open_transaction_holds_lock());
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 1);

    // A transaction without operations writes nothing and still releases.
    auto held = await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30));
    ASSERT_TRUE(held.held());
    auto empty = log_->begin_transaction(main_, std::move(held));
    EXPECT_EQ(await(log_->commit(empty)), "");
    EXPECT_FALSE(lock_object_exists(lock_path));
}

TEST_F(commit_around, a_failed_release_fails_the_commit_whose_file_is_stored)
{
    writer_->on_remove_if_match = [](const std::string&, const std::string&) {
        return async::make_error_promise<bool>(std::make_exception_ptr(std::runtime_error("release refused")));
    };
    std::string lock_path;
    auto t = locked_transaction(lock_path);
    EXPECT_EQ(failure_text<std::runtime_error>(log_->commit(t)), "release refused");
    EXPECT_TRUE(await(writer_->inner().get_reader()->meta("_morvenic_log/b1/0000000001m00000000.jsonl")).has_value());
    // The queue goes on.
    auto next = log_->begin_transaction(main_);
    next->operations.push_back(std::make_unique<add_block>(2));
    EXPECT_EQ(await(log_->commit(next)), "0000000002m00000000");
}

TEST_F(commit_around, a_failed_commit_releases_its_lock_before_the_error_arrives)
{
    slow_removals();
    std::string lock_path;
    auto t = locked_transaction(lock_path);
    // The claim goes through; the commit file cannot be stored.
    writer_->on_write_exclusive = [this](const std::string& path, base::read_buffer data) {
        if (!path.ends_with(".jsonl")) {
            return writer_->inner().write_exclusive(path, std::move(data));
        }
        return async::make_error_promise<storage::resource_meta>(
            std::make_exception_ptr(std::runtime_error("cannot store " + path)));
    };
    EXPECT_EQ(failure_text<std::runtime_error>(log_->commit(t)),
              "cannot store _morvenic_log/b1/0000000001m00000000.jsonl");
    EXPECT_FALSE(lock_object_exists(lock_path));
}

// A transaction that will never be committed (its work failed) leaves the
// queue at once: the commits behind it, requested before or after, go on,
// and its lock is free for the next holder.
TEST_F(commit_around, an_abandoned_transaction_frees_the_queue_and_its_lock)
{
    for (const bool requested_before : {true, false}) {
        SCOPED_TRACE(requested_before ? "commit requested before" : "commit requested after");
        std::string lock_path;
        auto t = locked_transaction(lock_path);
        auto next = log_->begin_transaction(main_);
        next->operations.push_back(std::make_unique<add_block>(3));
        std::optional<async::promise<std::string>> waiting;
        if (requested_before) {
            // Behind the head, which nothing commits: it waits.
            waiting = log_->commit(next);
        }
        await(log_->abandon(t));
        EXPECT_FALSE(lock_object_exists(lock_path));
        EXPECT_FALSE(log_->open_transaction_holds_lock());
        const auto stem = waiting ? await(std::move(*waiting)) : await(log_->commit(next));
        EXPECT_FALSE(stem.empty());
        EXPECT_FALSE(log_->has_open_transactions());
        auto again = await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30));
        EXPECT_TRUE(again.held());
        await(morvlog::lock::release(std::move(again)));
        // Abandoning it again, or one already committed, changes nothing.
        await(log_->abandon(t));
        await(log_->abandon(next));
    }
}

// Records the spans started and ended through the installed starter.
struct span_recorder {
    std::mutex mutex;
    std::vector<std::string> started;
    std::vector<std::string> ended;
    std::vector<std::string> left;

    long count(const std::vector<std::string>& names, const char* name)
    {
        std::lock_guard lock(mutex);
        return std::count(names.begin(), names.end(), name);
    }
};

TEST_F(commit_around, each_commit_opens_a_span_that_ends_with_its_outcome)
{
    auto recorder = std::make_shared<span_recorder>();
    morvlog::impl::telemetry_span::install(
        [recorder](const std::string& name, const morvlog::impl::telemetry_span::attributes&) {
            std::lock_guard lock(recorder->mutex);
            recorder->started.push_back(name);
            std::shared_ptr<void> span(new int(0), [recorder, name](void* p) {
                delete static_cast<int*>(p);
                std::lock_guard lock(recorder->mutex);
                recorder->ended.push_back(name);
            });
            return morvlog::impl::telemetry_span::started{std::move(span), [recorder, name] {
                                                              std::lock_guard lock(recorder->mutex);
                                                              recorder->left.push_back(name);
                                                          }};
        });
    // The span ends on the thread that delivers the outcome, just after it.
    auto wait_ended = [&](long n) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (recorder->count(recorder->ended, "morvlog.commit") < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return recorder->count(recorder->ended, "morvlog.commit");
    };

    auto t = log_->begin_transaction(main_);
    t->operations.push_back(std::make_unique<add_block>(1));
    auto committed = log_->commit(t);
    EXPECT_EQ(recorder->count(recorder->started, "morvlog.commit"), 1);
    // The span is open until the outcome, but it is no longer the calling
    // thread's current span once `commit` has returned.
    EXPECT_EQ(recorder->count(recorder->left, "morvlog.commit"), 1);
    EXPECT_EQ(await(std::move(committed)), "0000000001m00000000");
    EXPECT_EQ(wait_ended(1), 1);

    // A commit that fails ends its span too.
    auto stranger = std::make_shared<morvlog::transaction>();
    EXPECT_EQ(failure_text<morvlog::exception>(log_->commit(stranger)),
              "The transaction was not begun on this log or is already being committed");
    EXPECT_EQ(recorder->count(recorder->started, "morvlog.commit"), 2);
    EXPECT_EQ(wait_ended(2), 2);
    morvlog::impl::telemetry_span::install(nullptr);
}

// What the installed tracer's probe answers; read by `probe_answer`.
std::atomic<bool> tracer_records{false};

bool probe_answer() noexcept
{
    return tracer_records.load();
}

// A tracer that records nothing is not asked for the commit log's spans,
// and the work that only a recorded span would show is left out; once it
// records, every span is started as before, the empty download of a state
// whose commits are all parsed included.
TEST_F(commit_around, spans_are_asked_for_only_while_the_tracer_records)
{
    EXPECT_FALSE(morvlog::impl::telemetry_span::recording());
    auto recorder = std::make_shared<span_recorder>();
    std::vector<std::string> download_counts;
    auto starter = [recorder, &download_counts](const std::string& name,
                                                const morvlog::impl::telemetry_span::attributes& attrs) {
        std::lock_guard lock(recorder->mutex);
        recorder->started.push_back(name);
        if (name == "morvlog.download_and_parse") {
            for (const auto& [key, value] : attrs) {
                download_counts.push_back(key + "=" + value);
            }
        }
        return morvlog::impl::telemetry_span::started{};
    };
    auto commit_one = [this](std::uint32_t block) {
        auto t = log_->begin_transaction(main_);
        t->operations.push_back(std::make_unique<add_block>(block));
        return await(log_->commit(t));
    };
    // A state without commits has nothing to download; its snapshot is
    // the same whether the build is recorded or not.
    auto build_empty = [] {
        auto built = await(morvlog::snapshot_builder::build(nullptr, std::make_shared<morvlog::raw_snapshot>()));
        EXPECT_TRUE(built);
        if (built) {
            EXPECT_EQ(built->version, "");
            EXPECT_TRUE(built->commits.empty());
            EXPECT_TRUE(built->raw);
        }
    };

    tracer_records = false;
    morvlog::impl::telemetry_span::install(starter, &probe_answer);
    EXPECT_FALSE(morvlog::impl::telemetry_span::recording());
    EXPECT_EQ(commit_one(1), "0000000001m00000000");
    build_empty();
    EXPECT_EQ(recorder->count(recorder->started, "morvlog.commit"), 0);
    EXPECT_EQ(recorder->count(recorder->started, "morvlog.download_and_parse"), 0);

    tracer_records = true;
    EXPECT_TRUE(morvlog::impl::telemetry_span::recording());
    EXPECT_EQ(commit_one(2), "0000000002m00000000");
    EXPECT_EQ(recorder->count(recorder->started, "morvlog.commit"), 1);
    const auto downloads = recorder->count(recorder->started, "morvlog.download_and_parse");
    build_empty();
    EXPECT_EQ(recorder->count(recorder->started, "morvlog.download_and_parse"), downloads + 1);
    {
        std::lock_guard lock(recorder->mutex);
        ASSERT_FALSE(download_counts.empty());
        EXPECT_EQ(download_counts.back(), "commit_count=0");
    }

    // Without a probe the tracer records every span it is asked for.
    tracer_records = false;
    morvlog::impl::telemetry_span::install(starter);
    EXPECT_TRUE(morvlog::impl::telemetry_span::recording());
    morvlog::impl::telemetry_span::install(nullptr, &probe_answer);
    tracer_records = true;
    EXPECT_FALSE(morvlog::impl::telemetry_span::recording());
    morvlog::impl::telemetry_span::install(nullptr);
}

} // namespace
