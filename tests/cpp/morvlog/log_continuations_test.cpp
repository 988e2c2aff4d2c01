/*
 * Feeds two promise continuations with listings and snapshots that are already fulfilled or
 * already failed, so no storage is involved. One picks the settled commit id of a branch listing,
 * the other takes the version text from a loaded raw snapshot; both must pass an upstream error
 * through unchanged.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit/settled_commit.hpp"
#include "morvlog/snapshot/raw_snapshot_version.hpp"
#include "support.hpp"

namespace {

using morvlog_test::await;

constexpr std::int64_t second = 1'000'000'000;

// Ids count up from 1 in argument order, so listing({0, 100}) gives commit 1 written at 0 s and
// commit 2 at 100 s.
std::vector<morvlog::commit_file> listing(const std::vector<std::int64_t>& written_seconds)
{
    std::vector<morvlog::commit_file> files;
    std::uint32_t id = 1;
    for (auto s : written_seconds) {
        files.push_back({"_morvenic_log/b1/" + morvlog::format_commit_id(id++) + "m00000000.jsonl", 10, s * second});
    }
    return files;
}

TEST(settled_commit, the_newest_commit_ten_minutes_older_than_every_later_write)
{
    struct row {
        const char* what;
        std::vector<std::int64_t> written;
        std::uint32_t settled;
    };
    // A result of 0 means that no commit has settled. With times 0, 900, 1000, commit 2 is only
    // 100 s older than commit 3, but commit 1 is 900 s older than commit 2, so 1 is expected.
    const row rows[] = {
        {"nothing listed", {}, 0},
        {"one file never settles against itself", {0}, 0},
        {"file 2 was written 900 s before file 3", {0, 100, 1000}, 2},
        {"file 2 is only 100 s older than file 3", {0, 900, 1000}, 1},
        {"exactly ten minutes settles", {0, 600}, 1},
        {"file 2, written after file 3, is the reference for what comes before it", {0, 2000, 1500}, 1},
        {"nothing is ten minutes older", {0, 100, 200}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(await(morvlog::impl::settled_commit_id(async::make_fulfilled_promise(listing(r.written)))),
                  r.settled);
    }
}

TEST(settled_commit, a_failed_listing_or_a_file_without_a_time_fails_it)
{
    EXPECT_EQ(morvlog_test::failure_text<std::runtime_error>(
                  morvlog::impl::settled_commit_id(async::make_error_promise<std::vector<morvlog::commit_file>>(
                      std::make_exception_ptr(std::runtime_error("listing failed"))))),
              "listing failed");
    // A missing time has to surface as the error of reading an empty optional, not pass for a very
    // old write that would settle commit 1.
    auto files = listing({0, 1000});
    files[0].last_modified.reset();
    EXPECT_THROW(morvlog::impl::find_settled_commit_id(files), std::bad_optional_access);
}

TEST(raw_snapshot_version, a_load_yields_its_version_text_or_its_error)
{
    auto raw = std::make_shared<morvlog::raw_snapshot>();
    raw->version = "0000000007m00000000";
    EXPECT_EQ(await(morvlog::impl::raw_snapshot_version(async::make_fulfilled_promise(raw))), "0000000007m00000000");
    EXPECT_EQ(morvlog_test::failure_text<std::runtime_error>(
                  morvlog::impl::raw_snapshot_version(async::make_error_promise<std::shared_ptr<morvlog::raw_snapshot>>(
                      std::make_exception_ptr(std::runtime_error("no such branch"))))),
              "no such branch");
}

} // namespace
