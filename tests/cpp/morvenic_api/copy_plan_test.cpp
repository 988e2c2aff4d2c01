// The plan of a copy: which objects go over, in which groups, and which
// destinations are refused.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "morvenic_api/transfer/copy_plan.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace {

using listing = std::vector<std::pair<std::string, std::uint64_t>>;

storage::meta_list listed(const listing& entries)
{
    storage::meta_list out;
    for (const auto& [path, size] : entries) {
        storage::resource_meta meta;
        meta.path = path;
        meta.size = size;
        out.push_back(std::move(meta));
    }
    return out;
}

std::vector<std::string> paths(const std::vector<storage::resource_meta>& group)
{
    std::vector<std::string> out;
    for (const auto& entry : group) {
        out.push_back(entry.path);
    }
    return out;
}

const std::string first = "_morvenic_log/_meta/0000000001c00000000.jsonl";
const std::string meta_two = "_morvenic_log/_meta/0000000002c00000000.jsonl";
const std::string meta_counter = "_morvenic_log/_meta/next_base";
const std::string main_commit = "_morvenic_log/b1/0000000001m00000000.jsonl";
const std::string main_counter = "_morvenic_log/b1/next_base";
const std::string chunk = "data/col/0001.df";
const std::string wal = "_morvenic_wal/main/0000000000001_0000abcd_0.wal";

// A writer's lock and the lock file a store keeps beside a log object: both
// may be listed, and neither is copied.
const std::string writer_lock = "_morvenic_log/b1/meta_ops.lock";
const std::string store_lock = "_morvenic_log/_meta/next_base.lock";

const listing source_files = {
    {first, 400},      {meta_two, 200}, {meta_counter, 8}, {main_commit, 300},
    {main_counter, 8}, {chunk, 5000},   {wal, 90},         {"_morvenic_log/b1/x.tmp.12.34.56", 7},
    {writer_lock, 0},  {store_lock, 0}};

TEST(copy_plan, groups_data_log_counters_and_the_first_commit_last)
{
    struct plan_case {
        const char* name;
        listing destination;
        std::vector<std::string> data;
    };
    const std::vector<plan_case> cases = {
        {"empty destination", {}, {chunk, wal}},
        {"an unfinished copy keeps its data files", {{chunk, 5000}, {meta_two, 200}}, {wal}},
        // A counter keeps its 8 bytes when its value changes, and a commit
        // file cut off by a kill never shows (writes are whole or absent).
        {"log files are copied again", {{main_counter, 8}, {main_commit, 300}, {wal, 90}}, {chunk}},
        {"a write in progress at the destination counts as nothing", {{chunk + ".tmp.1.2.3", 10}}, {chunk, wal}},
        {"a compressed first commit still being written counts as nothing",
         {{first + ".lz4.tmp.1.2.3", 10}},
         {chunk, wal}},
        // Locks in the destination's log are not held against it.
        {"locks of the destination's log count as nothing",
         {{writer_lock, 0}, {"_morvenic_log/b1/index.lock", 0}, {chunk, 5000}},
         {wal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = morvenic_api::plan_copy(listed(source_files), listed(c.destination), "dst");
        EXPECT_EQ(paths(plan.data), c.data);
        EXPECT_EQ(paths(plan.log), (std::vector<std::string>{meta_two, main_commit}));
        EXPECT_EQ(paths(plan.counters), (std::vector<std::string>{meta_counter, main_counter}));
        EXPECT_EQ(paths(plan.first_commit), std::vector<std::string>{first});
    }
}

TEST(copy_plan, a_compressed_first_commit_also_goes_last)
{
    const auto plan = morvenic_api::plan_copy(listed({{first + ".lz4", 900}, {main_commit, 3}}), {}, "dst");
    EXPECT_EQ(paths(plan.first_commit), std::vector<std::string>{first + ".lz4"});
    EXPECT_EQ(paths(plan.log), std::vector<std::string>{main_commit});
}

TEST(copy_plan, a_destination_that_is_not_an_unfinished_copy_is_refused)
{
    struct refusal_case {
        const char* name;
        listing destination;
    };
    const std::vector<refusal_case> cases = {
        {"a dataset", {{first, 400}}},
        {"a compressed dataset", {{first + ".lz4", 400}}},
        {"an object the source lacks", {{"notes.txt", 3}}},
        {"a commit file the source lacks", {{"_morvenic_log/b1/0000000009c00000000.jsonl", 3}}},
        {"a data file of another size", {{chunk, 4999}}},
        {"a lock file outside the commit log", {{chunk + ".lock", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)morvenic_api::plan_copy(listed(source_files), listed(c.destination), "mem://dst");
            ADD_FAILURE() << "planned";
        } catch (const storage::storage_other_error& e) {
            // Storage errors end each part of their text with a space.
            EXPECT_STREQ(e.what(), "cannot copy mem://dst, location is not empty ");
        }
    }
}

} // namespace
