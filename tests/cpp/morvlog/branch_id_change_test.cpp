#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;
using morvlog_test::failure_text;

enum class provider { memory, local };

class branch_id_change : public ::testing::TestWithParam<provider> {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        if (GetParam() == provider::memory) {
            writer_ = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
        } else {
            writer_ = std::make_shared<storage::filesystem_writer>(dir_.root());
        }
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::string("created")));
    }

    // Stores the meta commits 2, 3, ... with these contents, each under the
    // name its size calls for, and moves the counter past them.
    std::vector<std::string> store_meta(const std::vector<std::string>& contents)
    {
        std::vector<std::string> paths;
        std::uint32_t id = 2;
        for (const auto& plain : contents) {
            auto stored = morvlog::encode_stored_commit(morvlog::commit_file::make("_meta", id++, 0, 'c').path, plain);
            await(writer_->put(stored.path, std::move(stored.bytes)));
            paths.push_back(stored.path);
        }
        await(
            writer_->put(morvlog::next_base_path("_meta"), base::read_buffer::adopt(morvlog::encode_cas_counter(id))));
        return paths;
    }

    std::string plain_at(const std::string& path) const
    {
        return morvlog::decode_stored_commit(path, await(writer_->get_reader()->get(path, {}, {})));
    }

    morvlog_test::temp_dir dir_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
};

const std::string big_tag(600, 't');

// Meta commits 2 to 5: "main" (m1) with a deleted child, a merge and a tag
// naming it (stored compressed), and a branch that is left alone.
const std::vector<std::string> main_commits = {
    "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"main\",\"id\":\"m1\"}}\n",
    // A child that is deleted again does not block the change.
    "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"dev\",\"id\":\"d1\",\"parent\":\"m1\"}}\n"
    "{\"deleteBranch\":{\"id\":\"d1\"}}\n",
    "{\"commit\":{}}\n{\"mergeBranch\":{\"source\":{\"branch\":\"m1\",\"version\":\"v\"},"
    "\"destination\":{\"branch\":\"x\",\"version\":\"w\"}}}\n"
    "{\"createTag\":{\"name\":\"" +
        big_tag + "\",\"branch_id\":\"m1\"}}\n",
    "{\"commit\": {}}\n{\"createBranch\": {\"name\": \"other\", \"id\": \"o1\"}}\n",
};

// The same after "main" moved to m2.
const std::vector<std::string> main_commits_after = {
    "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"main\",\"id\":\"m2\"}}\n",
    "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"dev\",\"id\":\"d1\",\"parent\":\"m2\"}}\n"
    "{\"deleteBranch\":{\"id\":\"d1\"}}\n",
    "{\"commit\":{}}\n{\"mergeBranch\":{\"source\":{\"branch\":\"m2\",\"version\":\"v\"},"
    "\"destination\":{\"branch\":\"x\",\"version\":\"w\"}}}\n"
    "{\"createTag\":{\"name\":\"" +
        big_tag + "\",\"branch_id\":\"m2\"}}\n",
    "{\"commit\": {}}\n{\"createBranch\": {\"name\": \"other\", \"id\": \"o1\"}}\n",
};

TEST_P(branch_id_change, every_commit_naming_the_id_is_rewritten_and_the_rest_is_left_alone)
{
    const auto paths = store_meta(main_commits);
    ASSERT_TRUE(paths[2].ends_with(".jsonl.lz4"));
    EXPECT_EQ(await(log_->find_branch_id("main", 60000)), std::optional<std::string>("m1"));

    await(log_->change_branch_id("main", "m1", "m2"));

    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plain_at(paths[i]), main_commits_after[i]);
    }
    // The cached answer of the lookup went with the old id.
    EXPECT_EQ(await(log_->find_branch_id("main", 60000)), std::optional<std::string>("m2"));
}

TEST_P(branch_id_change, a_change_that_failed_part_way_completes_when_run_again)
{
    // Each commit that names the id in turn fails to be rewritten while the
    // others are.
    for (std::size_t failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        // Stored again over the previous case's files.
        const auto paths = store_meta(main_commits);
        auto flaky = std::make_shared<morvlog_test::forwarding_writer>(writer_);
        flaky->on_put = [inner = writer_, target = paths[failing]](const std::string& path, base::read_buffer data) {
            if (path == target) {
                return async::make_error_promise<storage::resource_meta>(
                    std::make_exception_ptr(std::runtime_error("storage is down")));
            }
            return inner->put(path, std::move(data));
        };
        auto log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(flaky));
        EXPECT_EQ(failure_text<std::runtime_error>(log->change_branch_id("main", "m1", "m2")), "storage is down");
        EXPECT_EQ(plain_at(paths[failing]), main_commits[failing]);
        flaky->on_put = nullptr;

        await(log->change_branch_id("main", "m1", "m2"));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(plain_at(paths[i]), main_commits_after[i]);
        }
        EXPECT_EQ(await(log->find_branch_id("main", 0)), std::optional<std::string>("m2"));
        // Running a completed change again changes nothing.
        await(log->change_branch_id("main", "m1", "m2"));
        EXPECT_EQ(plain_at(paths[2]), main_commits_after[2]);
    }
}

TEST_P(branch_id_change, refusals_write_nothing)
{
    const std::vector<std::string> contents = {
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"main\",\"id\":\"m0\"}}\n",
        "{\"commit\":{}}\n{\"deleteBranch\":{\"id\":\"m0\"}}\n{\"createBranch\":{\"name\":\"main\",\"id\":\"m1\"}}\n",
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"dev\",\"id\":\"d1\",\"parent\":\"m1\"}}\n",
    };
    const auto paths = store_meta(contents);
    struct row {
        std::string name;
        std::string current;
        std::string error;
    };
    const std::vector<row> rows = {
        {"none", "m1", "Branch 'none' not found"},
        // The last creation of a name decides its id.
        {"main", "m0", "Branch 'main' has ID 'm1' but expected 'm0'"},
        {"dev", "d1", "Branch 'dev' has a parent and cannot be swapped"},
        {"main", "m1", "Branch 'main' has child branches and cannot be swapped"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error);
        try {
            await(log_->change_branch_id(r.name, r.current, "n1"));
            ADD_FAILURE() << "the change was not refused";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(plain_at(paths[i]), contents[i]);
    }
    auto read_only = std::make_shared<morvlog::morvlog>(writer_->get_reader());
    EXPECT_THROW((void)read_only->change_branch_id("main", "m1", "n1"), morvlog::read_only_exception);
}

TEST_P(branch_id_change, a_reload_of_the_meta_branch_reads_a_commit_rewritten_in_place)
{
    // Same size before and after: only the stored time tells the rewrite.
    const auto paths = store_meta({"{\"commit\":{}}\n{\"addBlock\":{\"n\":1,\"pad\":\"\"}}\n"});
    const auto meta = log_->meta_branch();
    const auto first = await(log_->load_snapshot(meta));
    // The log's first commit and the stored one.
    ASSERT_EQ(first->commits.size(), 2u);
    EXPECT_EQ(dynamic_cast<const add_block&>(*first->commits[1]->operations.at(0)).n(), 1);

    // Timestamps of local files move in clock ticks of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    await(writer_->put(
        paths[0], base::read_buffer::copy_of(std::string("{\"commit\":{}}\n{\"addBlock\":{\"n\":2,\"pad\":\"\"}}\n"))));

    const auto again = await(log_->load_snapshot(meta));
    ASSERT_EQ(again->commits.size(), 2u);
    EXPECT_EQ(dynamic_cast<const add_block&>(*again->commits[1]->operations.at(0)).n(), 2);
    // The commit that was not rewritten is the one parsed before.
    EXPECT_EQ(again->commits[0], first->commits[0]);
}

TEST_P(branch_id_change, a_branch_keeps_its_identity_while_a_record_makes_it_live)
{
    store_meta({
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"main\",\"id\":\"m1\"}}\n",
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"dev\",\"id\":\"d1\",\"parent\":\"m1\"}}\n"
        "{\"renameBranch\":{\"id\":\"d1\",\"name\":\"feature\"}}\n",
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"gone\",\"id\":\"g1\"}}\n{\"deleteBranch\":{\"id\":\"g1\"}}\n",
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"alpha\",\"id\":\"a1\"}}\n"
        "{\"renameBranch\":{\"id\":\"a1\",\"name\":\"beta\"}}\n{\"deleteBranch\":{\"id\":\"a1\"}}\n"
        "{\"createBranch\":{\"name\":\"beta\",\"id\":\"b1\"}}\n",
    });
    struct row {
        std::string id;
        std::string name;
        std::string error;
    };
    const std::vector<row> rows = {
        {"m1", "main", ""},
        // A rename keeps the id live, whatever name the caller still knows.
        {"d1", "dev", ""},
        // No record names the id (records rewritten to another one): the
        // name passed decides.
        {"m0", "main", "Branch 'main' identity changed (now id 'm1'); handle must re-open"},
        {"g1", "gone", "Branch 'gone' has been deleted"},
        {"zz", "nothing", "Branch 'nothing' has been deleted"},
        // The id's last recorded name decides, not the one passed.
        {"a1", "alpha", "Branch 'beta' identity changed (now id 'b1'); handle must re-open"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        auto confirmed = log_->confirm_branch_identity(r.id, r.name);
        if (r.error.empty()) {
            EXPECT_NO_THROW(await(std::move(confirmed)));
        } else {
            EXPECT_EQ(failure_text<morvlog::exception>(std::move(confirmed)), r.error);
        }
    }
    // The answer also refreshed the name's cached lookup.
    EXPECT_EQ(await(log_->find_branch_id("beta", 60000)), std::optional<std::string>("b1"));
}

INSTANTIATE_TEST_SUITE_P(providers, branch_id_change, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

} // namespace
