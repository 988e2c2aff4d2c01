// The deleting end of a collection over a memory store: candidates are
// copied to the trash before anything is removed, a failed copy removes
// nothing, and an unarmed branch is left alone.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvenic_api/cleanup/gc_collection.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

// Builds the path of candidate i as it would lie in the log folder of branch b, the branch name
// planted in the report.
std::string candidate(int i)
{
    return fmt::format("_morvenic_log/b/{:010}c00000000.jsonl", i);
}
// The trash keeps the branch folder and the file name; only the top folder differs from the
// candidate's path.
std::string trashed(int i)
{
    return fmt::format("_morvenic_gc_trash/b/{:010}c00000000.jsonl", i);
}

// Members are initialised in the order declared, and each needs the one before it: the writer
// wraps the store and the reader comes from the writer.
struct store_fixture {
    std::shared_ptr<storage::memory_store> store = std::make_shared<storage::memory_store>();
    std::shared_ptr<storage::writer> writer = std::make_shared<storage::memory_writer>(store, "gc/");
    std::shared_ptr<storage::reader> reader = writer->get_reader();

    // Candidates 1..n; those in `missing` are listed but not stored.
    std::shared_ptr<morvenic_api::gc_report> plant(int n, const std::vector<int>& missing = {})
    {
        auto report = std::make_shared<morvenic_api::gc_report>();
        report->branch = "b";
        for (int i = 1; i <= n; ++i) {
            report->candidate_paths.push_back(candidate(i));
            if (std::find(missing.begin(), missing.end(), i) == missing.end()) {
                // File i holds i bytes, so every file differs in size and content, and a swapped
                // or shortened copy would be noticed.
                await(writer->put(candidate(i), base::read_buffer::of_string(
                                                    std::make_shared<const std::string>(std::string(i, 'x')))));
            }
        }
        // Counts the missing files too, as a listing would that names a file already gone.
        report->candidate_files = n;
        return report;
    }
    bool exists(const std::string& path) { return await(reader->exists(path)); }
};

TEST(gc_collection, copies_every_candidate_to_the_trash_then_removes_it)
{
    // The sizes surround the batch of 32: a single file, one full batch, one file over, and 70,
    // which takes batches of 32, 32 and 6.
    for (const int n : {1, 32, 33, 70}) {
        SCOPED_TRACE(n);
        store_fixture s;
        const auto done = await(morvenic_api::collect_candidates(s.reader, s.writer, s.plant(n), true));
        EXPECT_TRUE(done.armed);
        EXPECT_TRUE(done.soft_deleted);
        EXPECT_EQ(done.deleted_count, n);
        // The sum of 1 to n, as file i has i bytes; 33 files make 561. The planted report carries
        // no byte count, so the total has to come from the files.
        EXPECT_EQ(done.deleted_bytes, static_cast<std::int64_t>(n) * (n + 1) / 2);
        EXPECT_EQ(done.delete_failures, 0);
        for (int i = 1; i <= n; ++i) {
            EXPECT_FALSE(s.exists(candidate(i))) << i;
            EXPECT_EQ(await(s.reader->get(trashed(i), storage::whole_object, {})).as_string_view(),
                      std::string(i, 'x'));
        }
    }
}

// Removal may start only after every copy has succeeded. Otherwise a failure in a later batch
// would leave earlier candidates deleted although the collection failed.
TEST(gc_collection, a_failed_copy_removes_nothing)
{
    store_fixture s;
    // Candidate 40 falls in the second batch, 33 to 45, so one whole batch succeeds before the
    // failure.
    auto report = s.plant(45, {40});
    EXPECT_ANY_THROW((void)await(morvenic_api::collect_candidates(s.reader, s.writer, report, true)));
    for (int i = 1; i <= 45; ++i) {
        if (i != 40) {
            EXPECT_TRUE(s.exists(candidate(i))) << i;
        }
    }
    // The first batch was copied before the failing one started.
    for (int i = 1; i <= 32; ++i) {
        EXPECT_TRUE(s.exists(trashed(i))) << i;
    }
    // The call threw and returned nothing, so the count is read from the report that was passed
    // in.
    EXPECT_EQ(report->deleted_count, 0);
}

TEST(gc_collection, an_unarmed_branch_is_left_alone)
{
    store_fixture s;
    auto report = s.plant(3);
    // The last argument says whether the branch is armed. With false, the result is marked as a
    // dry run, and no trash copies are made either.
    const auto done = await(morvenic_api::collect_candidates(s.reader, s.writer, report, false));
    EXPECT_FALSE(done.armed);
    EXPECT_TRUE(done.was_dry_run);
    EXPECT_FALSE(done.soft_deleted);
    EXPECT_EQ(done.deleted_count, 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(s.exists(candidate(i)));
        EXPECT_FALSE(s.exists(trashed(i)));
    }
}

} // namespace
