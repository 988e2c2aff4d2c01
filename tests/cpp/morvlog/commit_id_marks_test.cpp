// The marks a snapshot keeps of its commit ids (the highest id, the lowest
// one no file stands for, where the run of own ids below the highest starts,
// the highest settling file) must be what a walk over its file names gives,
// however the snapshot was made: assembled from a listing, extended by the
// files listed past it, or moved on file by file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commit_id_model.hpp"
#include "morvlog/commit/commit_id_marks.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_extension.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace {

using morvlog::commit_file;
using morvlog::commit_id_marks;
using morvlog_test::is_range;
using morvlog_test::model_marks;
using morvlog_test::settles;

std::vector<commit_file> files_of(const std::vector<std::string>& stems)
{
    std::vector<commit_file> out;
    for (const auto& s : stems) {
        out.push_back(commit_file{"_morvenic_log/b1/" + s + ".jsonl", 10, 1700000000000000000});
    }
    return out;
}

// Pads the id to ten digits and the hex field to eight, so stem(4, 'o', 2) is 0000000004o00000002.
// The tests cut stems at these fixed offsets.
std::string stem(std::uint32_t id, char kind, std::uint32_t hex = 0)
{
    return fmt::format("{:010}{}{:08x}", id, kind, hex);
}

// Whether every id below `base` above the highest settling file below it has
// a file of its own, counted id by id.
bool model_predecessors_present(const std::vector<std::string>& stems, std::uint32_t base)
{
    std::uint32_t settled = 0;
    std::set<std::uint32_t> own;
    for (const auto& s : stems) {
        const auto id = static_cast<std::uint32_t>(std::stoul(s.substr(0, 10)));
        const auto hex = std::stoul(s.substr(11, 8), nullptr, 16);
        // A range kind with hex 0 is a compaction marker, which stands for no commit, so it must
        // not fill its id.
        if (is_range(s[10]) && hex == 0) {
            continue;
        }
        own.insert(id);
        // A settling file at or above the base does not help, even if its range reaches below it.
        // With 1c, 4o from 2, 5m and 6m, base 4 gives false because 2 has no file of its own,
        // while base 5 gives true because 4 settles all below it.
        if (settles(s[10]) && id < base) {
            settled = std::max(settled, id);
        }
    }
    for (std::uint64_t id = std::uint64_t(settled) + 1; id < base; ++id) {
        if (own.count(static_cast<std::uint32_t>(id)) == 0) {
            return false;
        }
    }
    return true;
}

void expect_marks(const commit_id_marks& got, const commit_id_marks& want)
{
    EXPECT_EQ(got.highest, want.highest);
    EXPECT_EQ(got.lowest_unlisted, want.lowest_unlisted);
    EXPECT_EQ(got.dense_from, want.dense_from);
    EXPECT_EQ(got.highest_settling, want.highest_settling);
}

struct log_row {
    const char* name;
    std::vector<std::string> stems;
    // Hand-counted: highest, lowest unlisted, dense from, highest settling.
    commit_id_marks expected;
};

const std::vector<log_row>& logs()
{
    // In the row with the range file over collected commits, 1 has its own file and 4o covers 2 to
    // 4, so 7 is the lowest id without a file. The dense run counts only ids with a file of their
    // own: 6, 5 and 4 have one and 3 has none, so it starts at 4. In the last row the hex field 7
    // is above the id 3, so the file counts for 3 alone and 2 stays open.
    static const std::vector<log_row> rows = {
        {"plain commits", {stem(1, 'c'), stem(2, 'm'), stem(3, 'm')}, {3, 4, 1, 0}},
        {"an id claimed and not stored", {stem(1, 'c'), stem(2, 'm'), stem(4, 'm'), stem(5, 'c')}, {5, 3, 4, 0}},
        {"a hole at the first id", {stem(2, 'c'), stem(3, 'c')}, {3, 1, 2, 0}},
        {"a range file over collected commits",
         {stem(1, 'c'), stem(4, 'o', 2), stem(5, 'm'), stem(6, 'm')},
         {6, 7, 4, 4}},
        {"a range file beside the commits it folds",
         {stem(1, 'm'), stem(2, 'm'), stem(3, 'm'), stem(3, 'o', 1), stem(4, 'm')},
         {4, 5, 1, 3}},
        {"a compaction marker in flight", {stem(1, 'm'), stem(2, 'm'), stem(2, 'o', 0)}, {2, 3, 1, 0}},
        {"a heavy file standing for every id below it", {stem(3, 'u'), stem(4, 'c'), stem(6, 'c')}, {6, 5, 6, 3}},
        {"an abandoned marker beside a late file of its id",
         {stem(1, 'c'), stem(2, 'c'), stem(2, 'm'), stem(3, 'm')},
         {3, 4, 1, 0}},
        {"a revert marker", {stem(1, 'c'), stem(2, 'c'), stem(3, 'c'), stem(4, 'w', 1)}, {4, 5, 1, 0}},
        {"a level merge over range files",
         {stem(2, 'o', 1), stem(4, 'o', 3), stem(4, 'p', 1), stem(5, 'm')},
         {5, 6, 4, 4}},
        {"a range whose first id lies past its own", {stem(1, 'c'), stem(3, 'o', 7)}, {3, 2, 3, 3}},
    };
    return rows;
}

TEST(commit_id_marks, an_assembly_keeps_the_marks_its_names_give)
{
    for (const auto& r : logs()) {
        SCOPED_TRACE(r.name);
        // The model is held against the hand-counted marks first, since other tests here rely on
        // it for logs without a hand count.
        expect_marks(model_marks(r.stems), r.expected);
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
        const auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(r.stems));
        ASSERT_TRUE(raw->id_marks.has_value());
        expect_marks(*raw->id_marks, r.expected);
        EXPECT_EQ(morvlog::impl::lowest_unlisted_id(*raw), r.expected.lowest_unlisted);
    }
}

TEST(commit_id_marks, an_extension_moves_the_marks_on_as_an_assembly_of_every_file)
{
    // Each log installed up to its last file but `tail`, then extended by
    // the listing from the installed state's last id on.
    for (const auto& r : logs()) {
        // At least one file stays in the installed part, because before.back() below needs it.
        for (std::size_t tail = 1; tail < r.stems.size(); ++tail) {
            SCOPED_TRACE(std::string(r.name) + ", files added: " + std::to_string(tail));
            std::vector<std::string> before(r.stems.begin(), r.stems.end() - static_cast<std::ptrdiff_t>(tail));
            auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
            auto installed = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(before));
            installed->visible_commits = morvlog::impl::collect_visible_commits(*installed);
            installed->chain = morvlog::impl::collect_chain_commits(*installed);
            owner->set_cached_raw_snapshot(installed);
            // The listing starts at the last installed id and not one past it, since more files of
            // that id may follow. With 1c and 2c installed, the listing brings 2c again along with
            // 2m and 3m, and the repeated 2c must not upset the marks.
            const auto relisted = static_cast<std::uint32_t>(std::stoul(before.back().substr(0, 10)));
            std::vector<std::string> listed;
            for (const auto& s : r.stems) {
                if (std::stoul(s.substr(0, 10)) >= relisted) {
                    listed.push_back(s);
                }
            }
            const auto extended =
                morvlog::impl::extend_installed_raw_snapshot(owner, *installed, relisted, files_of(listed));
            // A null result means the extension declined this tail, which is allowed; only the
            // states it does build are held to the model.
            if (!extended) {
                continue;
            }
            ASSERT_TRUE(extended->id_marks.has_value());
            expect_marks(*extended->id_marks, model_marks(r.stems));
        }
    }
}

TEST(commit_id_marks, moving_on_file_by_file_gives_the_walk_of_every_file_or_refuses)
{
    // Random logs of plain files with repeated ids and gaps, and now and
    // then a range, heavy or earlier file, which the marks refuse to take.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> stems;
        commit_id_marks marks;
        std::uint32_t id = 0;
        for (int k = 0; k < 40; ++k) {
            const auto pick = rng() % 20;
            std::string next;
            // With id above 2, the first id of the range falls between 1 and id - 1, so the hex
            // field is never 0 and the file is no compaction marker.
            if (pick == 0 && id > 2) {
                next = stem(id, 'o', 1 + rng() % (id - 1));
            } else if (pick == 1 && id > 0) {
                next = stem(id, 'u');
            } else if (pick == 2 && id > 3) {
                // The earlier file lies one to three below id, and id is at least 4 here, so it
                // cannot drop under 1. The variable id itself stays, and the next plain file goes
                // on from there.
                next = stem(id - 1 - rng() % 3, 'c');
            } else {
                // One time in four the id repeats. Otherwise it moves on by 1, or now and then by
                // 2 to 4: from 6, a step of 3 gives 9 and leaves 7 and 8 without files.
                id += rng() % 4 == 0 ? 0 : 1 + (rng() % 5 == 0 ? rng() % 3 + 1 : 0);
                id = std::max<std::uint32_t>(id, 1);
                next = stem(id, rng() % 2 == 0 ? 'c' : 'm');
            }
            const auto file = files_of({next}).front();
            const auto before = marks;
            stems.push_back(next);
            if (morvlog::extend_commit_id_marks(marks, file)) {
                expect_marks(marks, model_marks(stems));
            } else {
                expect_marks(marks, before);
                // Only a range file, a u file or an id below the highest may be refused. A plain
                // file that repeats the highest id has to be taken.
                EXPECT_TRUE(is_range(next[10]) || next[10] == 'u' || file.commit_id() < before.highest) << next;
                // The caller walks the commits instead.
                std::vector<std::shared_ptr<morvlog::commit>> commits;
                for (const auto& f : files_of(stems)) {
                    auto c = std::make_shared<morvlog::commit>();
                    c->file = f;
                    commits.push_back(std::move(c));
                }
                // The walk gives full marks again after a refusal, so the next file can be added
                // to them.
                marks = morvlog::walk_commit_id_marks(commits);
                expect_marks(marks, model_marks(stems));
            }
            // Every later step builds on these marks, so one error would repeat through the rest
            // of the log.
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST(commit_id_marks, the_installed_predecessor_check_answers_as_a_count_of_every_id)
{
    for (const auto& r : logs()) {
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
        auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(r.stems));
        owner->set_cached_raw_snapshot(raw);
        // Base 2 is the first with an id below it, and the range runs past the highest id to reach
        // bases that cannot be settled. For plain commits 1 to 3, base 4 is settled while 5 and 6
        // are not.
        for (std::uint32_t base = 2; base <= r.expected.highest + 3; ++base) {
            SCOPED_TRACE(std::string(r.name) + ", base " + std::to_string(base));
            EXPECT_EQ(morvlog::impl::installed_predecessors_present(*owner, base),
                      model_predecessors_present(r.stems, base));
        }
    }
}

} // namespace
