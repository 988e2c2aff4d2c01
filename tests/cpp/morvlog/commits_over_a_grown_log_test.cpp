// Commits onto a log whose installed state already holds many commits: what
// a commit learns from that state instead of listing the folder must not
// change what the log holds, what a reload finds or how a failed or raced
// commit ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/cas_counter.hpp"
#include "morvlog/listing.hpp"
#include "morvlog/morvlog.hpp"
#include "storage/filesystem_writer.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

class grown_log : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(-1));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::nullopt));
    }

    std::shared_ptr<morvlog::morvlog> new_log()
    {
        return std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(writer_));
    }

    std::string commit_block(const std::shared_ptr<morvlog::morvlog>& log, std::int64_t n)
    {
        auto t = log->begin_transaction(main_);
        t->operations.push_back(std::make_unique<add_block>(n));
        return await(log->commit(t));
    }

    // The blocks of a fresh load of the branch through a log of its own.
    std::multiset<std::int64_t> reloaded_blocks(std::string* version = nullptr)
    {
        auto log = new_log();
        auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
        const auto s = await(log->load_snapshot(branch));
        if (version) {
            *version = s->version;
        }
        std::multiset<std::int64_t> blocks;
        for (const auto& c : s->commits) {
            for (const auto& op : c->operations) {
                blocks.insert(static_cast<const add_block&>(*op).n());
            }
        }
        return blocks;
    }

    std::string stored_text(const std::string& stem)
    {
        std::ifstream in(dir_.root() + "_morvenic_log/b1/" + stem + ".jsonl", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void set_counter(std::uint64_t next)
    {
        await(inner_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(next))));
    }

    morvlog_test::temp_dir dir_;
    std::shared_ptr<storage::filesystem_writer> inner_ = std::make_shared<storage::filesystem_writer>(dir_.root());
    std::shared_ptr<morvlog_test::forwarding_writer> writer_ =
        std::make_shared<morvlog_test::forwarding_writer>(inner_);
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

TEST_F(grown_log, a_reload_sees_every_commit_under_the_version_the_committer_holds)
{
    // Enough small commits for runs of them to be folded on the way.
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 150; ++i) {
        ASSERT_FALSE(commit_block(log_, i).empty());
        committed.insert(i);
    }
    const auto held = await(log_->load_snapshot(main_));
    std::string version;
    EXPECT_EQ(reloaded_blocks(&version), committed);
    EXPECT_EQ(held->version, version);
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const morvlog::commit_file& f) {
        return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
    })) << "no run was folded";
}

TEST_F(grown_log, a_commit_whose_write_fails_leaves_the_next_commit_free)
{
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 20; ++i) {
        commit_block(log_, i);
        committed.insert(i);
    }
    std::atomic<int> failed{0};
    writer_->on_write_exclusive = [&](const std::string& path, base::read_buffer data) {
        if (path.find("_morvenic_log/b1/") != std::string::npos && path.ends_with(".jsonl") && failed.load() == 0) {
            ++failed;
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(std::runtime_error("injected storage failure")));
        }
        return writer_->inner().write_exclusive(path, std::move(data));
    };
    EXPECT_THROW(commit_block(log_, 100), std::exception);
    EXPECT_EQ(failed.load(), 1);
    writer_->on_write_exclusive = nullptr;
    for (int i = 200; i < 205; ++i) {
        EXPECT_FALSE(commit_block(log_, i).empty());
        committed.insert(i);
    }
    EXPECT_EQ(reloaded_blocks(), committed);
}

TEST_F(grown_log, two_writers_given_one_id_never_both_store_it)
{
    auto other = new_log();
    commit_block(other, 0);
    std::multiset<std::int64_t> committed{0};
    for (int i = 1; i < 10; ++i) {
        commit_block(log_, i);
        committed.insert(i);
    }
    const auto taken = commit_block(log_, 10);
    committed.insert(10);
    const auto before = stored_text(taken);
    // A counter that fell behind hands the other writer the id just stored.
    set_counter(morvlog::commit_file{"_morvenic_log/b1/" + taken + ".jsonl", {}, {}}.commit_id());
    EXPECT_THROW(commit_block(other, 99), std::exception);
    EXPECT_EQ(stored_text(taken), before) << "the stored commit was replaced";
    // The next commit of either writer lands under a free id.
    EXPECT_FALSE(commit_block(other, 11).empty());
    committed.insert(11);
    EXPECT_FALSE(commit_block(log_, 12).empty());
    committed.insert(12);
    EXPECT_EQ(reloaded_blocks(), committed);
}

TEST_F(grown_log, an_id_claimed_by_a_writer_that_died_is_marked_once_and_passed_over)
{
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 5; ++i) {
        commit_block(log_, i);
        committed.insert(i);
    }
    const auto last = await(log_->load_snapshot(main_))->commits.back()->file->commit_id();
    // Another writer claimed the next id and died before writing it.
    set_counter(last + 2);
    commit_block(log_, 5);
    committed.insert(5);
    EXPECT_TRUE(std::filesystem::exists(dir_.root() + "_morvenic_log/b1/" + morvlog::format_commit_id(last + 1) +
                                        "c00000000.jsonl"))
        << "the dead writer's id carries no marker";
    // Once marked, the id no longer slows a commit.
    const auto start = std::chrono::steady_clock::now();
    commit_block(log_, 6);
    committed.insert(6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(reloaded_blocks(), committed);
}

} // namespace
