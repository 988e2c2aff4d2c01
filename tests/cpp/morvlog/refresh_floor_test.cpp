// Where a refresh of an installed state lists the branch from: every id at
// which a fold of other writers can still end (the trailing small commits,
// the range file before them, a marker) lies at or past it, and a refresh
// that finds no new id lists only while a fold can still land.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/refresh_floor.hpp"

#include "commit_lists.hpp"

namespace {

using morvlog_test::files_of;

std::string stem(std::uint32_t id, char kind, std::uint32_t first = 0)
{
    char text[20];
    std::snprintf(text, sizeof(text), "%010u%c%08x", id, kind, first);
    return text;
}

// The files of `stems` as a listing gives them right after they were
// written: a marker among them is a compaction in flight.
std::vector<morvlog::commit_file> listed_now(const std::vector<std::string>& stems)
{
    auto files = files_of(stems);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (auto& f : files) {
        f.last_modified = now;
    }
    return files;
}

// `count` small commits from id `first` on.
std::vector<std::string> small_commits(std::uint32_t first, std::uint32_t count)
{
    std::vector<std::string> out;
    for (std::uint32_t id = first; id < first + count; ++id) {
        out.push_back(stem(id, 'm'));
    }
    return out;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// 64 level-0 range files of 2 small commits each, from id 2 on; the last
// ends at id 129.
std::vector<std::string> full_level_zero()
{
    std::vector<std::string> out;
    for (std::uint32_t k = 0; k < 64; ++k) {
        const auto first = 2 + 2 * k;
        out.push_back(stem(first, 'm'));
        out.push_back(stem(first + 1, 'm'));
        out.push_back(stem(first + 1, 'o', first));
    }
    return out;
}

TEST(refresh_floor, lies_at_the_lowest_id_a_fold_can_still_end_at)
{
    struct row {
        const char* name;
        std::vector<std::string> stems;
        std::uint32_t from;
        bool foldable_when_idle;
    };
    const row rows[] = {
        {"a plain commit last: nothing below it can change", {stem(1, 'm'), stem(2, 'm'), stem(3, 'c')}, 3, false},
        {"the trailing small commits after a plain one", {stem(1, 'c'), stem(2, 'm'), stem(3, 'm')}, 2, false},
        {"the range file before the trailing run: a level merge takes its id",
         joined({{stem(1, 'c')}, small_commits(2, 3), {stem(4, 'o', 2)}, small_commits(5, 2)}), 4, false},
        {"a range file last", joined({{stem(1, 'c')}, small_commits(2, 3), {stem(4, 'o', 2)}}), 4, false},
        {"a heavy compaction's file ends the walk", joined({small_commits(1, 3), {stem(3, 'u', 99999999u)}}), 3, false},
        {"a run past the fold threshold still folds", joined({{stem(1, 'c')}, small_commits(2, 64)}), 2, true},
        {"a marker in flight below the trailing run",
         joined({{stem(1, 'c')}, small_commits(2, 2), {stem(3, 'o')}, {stem(4, 'c')}, small_commits(5, 2)}), 3, true},
        {"the newest range file ends a full level", full_level_zero(), 129, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
        const auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt, listed_now(r.stems),
                                                           std::make_shared<morvlog::raw_snapshot>());
        const auto floor = morvlog::impl::refresh_floor_of(*raw);
        EXPECT_EQ(floor.from, r.from);
        EXPECT_EQ(floor.foldable_when_idle, r.foldable_when_idle);
    }
}

// A small commit of unknown size may have outgrown the thresholds; a stale
// marker's fold is dead, but its sweep changes what a listing finds there.
TEST(refresh_floor, unknown_sizes_count_as_foldable_and_stale_markers_only_lower_the_floor)
{
    auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
    auto files = listed_now({stem(1, 'c'), stem(2, 'm'), stem(3, 'm')});
    files.back().size.reset();
    auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt, std::move(files),
                                                 std::make_shared<morvlog::raw_snapshot>());
    auto floor = morvlog::impl::refresh_floor_of(*raw);
    EXPECT_EQ(floor.from, 2u);
    EXPECT_TRUE(floor.foldable_when_idle);

    // Listed with a modification time long past.
    raw = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt,
        files_of({stem(1, 'm'), stem(2, 'm'), stem(2, 'o'), stem(3, 'c'), stem(4, 'm'), stem(5, 'm')}),
        std::make_shared<morvlog::raw_snapshot>());
    ASSERT_EQ(raw->stale_markers.size(), 1u);
    floor = morvlog::impl::refresh_floor_of(*raw);
    EXPECT_EQ(floor.from, 2u);
    EXPECT_FALSE(floor.foldable_when_idle);
}

} // namespace
