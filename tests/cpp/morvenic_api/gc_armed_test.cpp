// Telling an armed branch from one that is not, and the defaults of the
// arming operation.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_api/cleanup/gc_armed.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "storage/local/memory_provider.hpp"

namespace api_test {
namespace {

// Puts a single operation into its own transaction on the branch and waits for the commit, so the
// next line of a test already sees it in the log.
void commit_on(const std::shared_ptr<morvlog::morvlog>& log, const std::shared_ptr<morvlog::branch>& b,
               morvlog::operation_ptr op)
{
    auto t = log->begin_transaction(b);
    t->operations.push_back(std::move(op));
    await(log->commit(std::move(t)));
}

TEST(is_gc_armed, answers_whether_any_commit_of_the_branch_holds_the_arming_operation)
{
    auto ds = make_facade(fresh_memory_location("gc-armed"));
    const auto& log = ds->dataset_state()->log;
    const auto main = ds->container()->branch();
    EXPECT_FALSE(await(morvenic_api::is_gc_armed(log, main)));
    commit_on(log, main, std::make_unique<morvenic::impl::gc_armed_op>());
    // Adds an ordinary commit on top, so the arming operation is no longer in the newest one and
    // the answer has to come from further back.
    await(ds->commit("later"));
    EXPECT_TRUE(await(morvenic_api::is_gc_armed(log, main)));
    auto dev = await(ds->create_branch("dev"));
    // The check takes the log's own branch record, so the new branch is looked up by its id in the
    // state of the first facade.
    const auto dev_record = ds->dataset_state()->branch_by_id(dev.record()->id());
    ASSERT_NE(dev_record, nullptr);
    // A child reads its parent's commits up to its base.
    EXPECT_TRUE(await(morvenic_api::is_gc_armed(log, dev_record)));
}

// An unreadable log must surface as an error and not as an answer of false, which would make a
// broken branch look merely unarmed.
TEST(is_gc_armed, fails_with_the_error_of_the_snapshot_load)
{
    auto store = std::make_shared<storage::memory_store>();
    std::shared_ptr<storage::writer> writer = std::make_shared<storage::memory_writer>(store, "nothing/");
    auto log = std::make_shared<morvlog::morvlog>(writer);
    const std::string id = "0123456789abcdef0123456789abcdef";
    // A commit file whose one finished line holds no commit.
    await(writer->put("_morvenic_log/" + id + "/0000000001c00000000.jsonl",
                      base::read_buffer::of_string(std::make_shared<const std::string>("{not\n"))));
    // The record is built by hand with the same id as the folder written above, which leads the
    // check to the broken file.
    auto b = std::make_shared<morvlog::branch>(id, "main", 0);
    EXPECT_THROW((void)await(morvenic_api::is_gc_armed(log, b)), std::exception);
}

// The description is compared in full, so a change to either default or to the wording fails here.
TEST(gc_armed_op, defaults_to_level_one_and_a_day_of_grace)
{
    const morvenic::impl::gc_armed_op op;
    EXPECT_EQ(op.minCompactionLevel, 1);
    EXPECT_EQ(op.graceSeconds, 86400);
    EXPECT_EQ(op.describe(), "Armed commit-file GC (min level 1, grace 86400s)");
}

} // namespace
} // namespace api_test
