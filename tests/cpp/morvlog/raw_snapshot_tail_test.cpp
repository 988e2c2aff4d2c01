// The installed state with its newest commits assembled again beside new
// range files and markers must be the state an assembly of every file
// gives, or no state at all; so must a cut of a resolved state.
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_tail.hpp"

#include "commit_lists.hpp"

namespace {

using raw_ptr = std::shared_ptr<morvlog::raw_snapshot>;

using morvlog_test::file_of;
using morvlog_test::files_of;
using morvlog_test::ids_of;
using morvlog_test::stems_of;

// The resolved state of `stems` as a load of a branch without base and
// merge sources makes it, with nothing installed to reuse.
raw_ptr assembled(const std::shared_ptr<morvlog::branch>& owner, const std::vector<std::string>& stems)
{
    auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(stems),
                                                 std::make_shared<morvlog::raw_snapshot>());
    raw->visible_commits = morvlog::impl::collect_visible_commits(*raw);
    raw->chain = morvlog::impl::collect_chain_commits(*raw);
    raw->resolved = true;
    return raw;
}

// Every field a load reads, against the whole assembly of the same files.
void expect_whole(const morvlog::raw_snapshot& got, const morvlog::raw_snapshot& whole)
{
    EXPECT_EQ(stems_of(got.commits), stems_of(whole.commits));
    EXPECT_EQ(ids_of(got.commits), ids_of(whole.commits));
    EXPECT_EQ(stems_of(got.visible_commits), stems_of(whole.visible_commits));
    EXPECT_EQ(stems_of(got.chain), stems_of(whole.chain));
    EXPECT_EQ(stems_of(got.compactions_in_flight), stems_of(whole.compactions_in_flight));
    EXPECT_EQ(got.covered, whole.covered);
    EXPECT_EQ(got.reverted, whole.reverted);
    EXPECT_EQ(got.version, whole.version);
    EXPECT_EQ(morvlog::id_marks_of(got), morvlog::id_marks_of(whole));
    ASSERT_EQ(got.commits.size(), whole.commits.size());
    for (std::size_t i = 0; i < whole.commits.size(); ++i) {
        EXPECT_EQ(got.commits[i]->file, whole.commits[i]->file) << i;
        EXPECT_EQ(got.commits[i]->coverage, whole.commits[i]->coverage) << i;
    }
}

TEST(raw_snapshot_tail, equals_an_assembly_of_every_file_or_refuses)
{
    struct row {
        const char* name;
        std::vector<std::string> installed;
        std::uint32_t from;
        // The branch's files of ids from `from` on.
        std::vector<std::string> listed;
        bool reassembles;
        // How many installed commits, the virtual first one included, are
        // handed on as they are.
        std::size_t kept;
    };
    const row rows[] = {
        {"a range file that took the last id after the listing",
         {"0000000001m00000000", "0000000002m00000000", "0000000003m00000000"},
         3,
         {"0000000003m00000000", "0000000003o00000001", "0000000004m00000000"},
         true,
         1},
        {"a new range file over the newest installed ids",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000"},
         3,
         {"0000000003m00000000", "0000000004m00000000", "0000000004o00000002", "0000000005m00000000"},
         true,
         2},
        {"a compaction marker past the installed ids",
         {"0000000001m00000000", "0000000002m00000000"},
         2,
         {"0000000002m00000000", "0000000003m00000000", "0000000003o00000000"},
         true,
         2},
        {"a level file over an installed range file and the commits after it",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000003o00000002",
          "0000000004m00000000", "0000000005m00000000", "0000000005o00000004"},
         5,
         {"0000000005m00000000", "0000000005o00000004", "0000000006m00000000", "0000000006o00000006",
          "0000000006p00000002"},
         true,
         2},
        {"an installed range file reaching below the new one's first id",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000004m00000000",
          "0000000004o00000002"},
         4,
         {"0000000004m00000000", "0000000004o00000002", "0000000005m00000000", "0000000005o00000002"},
         true,
         2},
        {"a new range file over an installed one that leaves its commits uncovered",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000004m00000000",
          "0000000004o00000002"},
         4,
         {"0000000004m00000000", "0000000004o00000002", "0000000005m00000000", "0000000005o00000004"},
         false,
         0},
        {"a level file that leaves the commits of an installed range file uncovered",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000003o00000002",
          "0000000004m00000000"},
         4,
         {"0000000004m00000000", "0000000005m00000000", "0000000005p00000003"},
         false,
         0},
        {"the ids from a gap on, listed again",
         {"0000000001c00000000", "0000000002m00000000", "0000000004m00000000"},
         2,
         {"0000000002m00000000", "0000000003m00000000", "0000000004m00000000", "0000000005m00000000"},
         true,
         2},
        {"a revert marker among the new files",
         {"0000000001c00000000", "0000000002c00000000"},
         2,
         {"0000000002c00000000", "0000000003w00000001"},
         false,
         0},
        {"a revert marker among the installed commits assembled again",
         {"0000000001c00000000", "0000000002c00000000", "0000000003w00000001", "0000000004m00000000"},
         4,
         {"0000000004m00000000", "0000000005m00000000", "0000000005o00000003"},
         false,
         0},
        {"a covered commit gone from the new listing",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000003o00000002"},
         3,
         {"0000000003o00000002", "0000000004m00000000", "0000000004o00000004"},
         false,
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
        const auto installed = assembled(owner, r.installed);
        const auto tail =
            morvlog::impl::reassemble_installed_tail(owner, *installed, r.from, files_of(r.listed), false);
        ASSERT_EQ(tail != nullptr, r.reassembles);
        if (!tail) {
            continue;
        }
        std::vector<std::string> all;
        for (const auto& s : r.installed) {
            if (morvlog::commit_file{file_of(s)}.commit_id() < r.from) {
                all.push_back(s);
            }
        }
        all.insert(all.end(), r.listed.begin(), r.listed.end());
        expect_whole(*tail, *assembled(owner, all));
        EXPECT_TRUE(tail->resolved);
        for (std::size_t i = 0; i < r.kept; ++i) {
            EXPECT_EQ(tail->commits[i], installed->commits[i]) << i;
        }
    }
}

TEST(raw_snapshot_tail, branches_that_resolve_through_others_are_assembled_whole)
{
    const auto listed = files_of({"0000000002c00000000", "0000000002o00000001"});
    {
        SCOPED_TRACE("a branch made from another");
        auto parent = std::make_shared<morvlog::branch>("b1", "main", 1);
        auto child = std::make_shared<morvlog::branch>("b2", "dev", 5,
                                                       morvlog::branch::parent_link{parent, "0000000003c00000000"});
        auto installed = assembled(child, {"0000000001c00000000", "0000000002c00000000"});
        EXPECT_EQ(morvlog::impl::reassemble_installed_tail(child, *installed, 2, listed, false), nullptr);
    }
    {
        SCOPED_TRACE("the meta branch");
        auto meta = std::make_shared<morvlog::branch>("_meta", "_meta", 1);
        auto installed = assembled(meta, {"0000000001c00000000", "0000000002c00000000"});
        EXPECT_EQ(morvlog::impl::reassemble_installed_tail(meta, *installed, 2, listed, false), nullptr);
    }
    {
        SCOPED_TRACE("a state whose visible commits were never collected");
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
        auto installed = morvlog::impl::build_raw_snapshot(owner, std::nullopt,
                                                           files_of({"0000000001c00000000", "0000000002c00000000"}));
        EXPECT_EQ(morvlog::impl::reassemble_installed_tail(owner, *installed, 2, listed, false), nullptr);
    }
}

// A log as concurrent writers and folds leave it: plain and small commits,
// ids claimed and stored late, markers of folds in flight, range files over
// the newest small commits and level files over the newest ranges. Each
// state is the installed one for the next listing, which is read from the
// installed state's last id on (or from its first gap); every result must
// equal the assembly of all files, and most listings must take the
// shortcut.
TEST(raw_snapshot_tail, states_over_a_random_log_of_folds_equal_the_assembly_of_every_file)
{
    std::mt19937 rng(11);
    auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
    std::vector<std::string> files{"0000000001c00000000"};
    auto installed = assembled(owner, files);
    std::uint32_t next = 2;
    int reassembled = 0;
    int listings = 0;
    // An id claimed and not stored yet; 0 for none.
    std::uint32_t late = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> added;
        const auto steps = 1 + rng() % 4;
        for (std::uint32_t k = 0; k < steps; ++k) {
            switch (rng() % 6) {
            case 0: {
                // A fold of the newest small commits: the range file takes
                // the id of the last one and covers from the first. A fold
                // waits for every id below its run to be stored.
                if (late != 0) {
                    break;
                }
                std::vector<std::string> all = files;
                all.insert(all.end(), added.begin(), added.end());
                std::sort(all.begin(), all.end());
                std::size_t first = all.size();
                while (first > 0 && all[first - 1][10] == 'm') {
                    --first;
                }
                if (all.size() - first >= 2) {
                    const auto last = morvlog::commit_file{file_of(all.back())}.commit_id();
                    const auto from = morvlog::commit_file{file_of(all[first])}.commit_id();
                    added.push_back(morvlog::format_commit_id(last) + "o" + morvlog::format_client_id(from));
                }
                break;
            }
            case 1:
                // A marker of a fold in flight at the newest id.
                if (next > 2) {
                    added.push_back(morvlog::format_commit_id(next - 1) + "o00000000");
                }
                break;
            case 2:
                // An id claimed now and stored in a later round.
                if (late == 0) {
                    late = next++;
                }
                break;
            default: added.push_back(morvlog::format_commit_id(next++) + (rng() % 3 == 0 ? "c00000000" : "m00000000"));
            }
        }
        if (late != 0 && rng() % 3 == 0) {
            added.push_back(morvlog::format_commit_id(late) + "m00000000");
            late = 0;
        }
        // Markers stand until their fold ends: the listing after this one
        // no longer holds them.
        std::erase_if(files, [](const std::string& s) { return s.compare(11, 8, "00000000") == 0 && s[10] == 'o'; });
        files.insert(files.end(), added.begin(), added.end());
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());

        const auto marks = morvlog::id_marks_of(*installed);
        const auto last = installed->commits.back()->file->commit_id();
        const auto from =
            marks.lowest_unlisted <= marks.highest ? static_cast<std::uint32_t>(marks.lowest_unlisted - 1) : last;
        std::vector<std::string> listed;
        std::vector<std::string> below;
        for (const auto& s : files) {
            (morvlog::commit_file{file_of(s)}.commit_id() >= from ? listed : below).push_back(s);
        }
        ++listings;
        const auto whole = assembled(owner, files);
        auto tail = morvlog::impl::reassemble_installed_tail(owner, *installed, from, files_of(listed), false);
        if (tail) {
            ++reassembled;
            expect_whole(*tail, *whole);
            if (HasFailure()) {
                return;
            }
            installed = tail;
        } else {
            installed = whole;
        }
    }
    EXPECT_GT(reassembled, listings * 9 / 10);
}

// A cut of a resolved state before its newest plain commits takes the
// resolution from it; a cut before a range file or a revert marker cannot,
// and is left to be resolved whole.
TEST(raw_snapshot_tail, a_cut_takes_the_resolution_of_its_source_only_before_plain_commits)
{
    struct row {
        const char* name;
        std::vector<std::string> stems;
        std::string cut_before;
        bool resolved;
    };
    const row rows[] = {
        {"plain commits past the cut",
         {"0000000001m00000000", "0000000002m00000000", "0000000002o00000001", "0000000003m00000000",
          "0000000004c00000000", "0000000005m00000000"},
         "0000000004c00000000",
         true},
        {"a range file past the cut",
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000003o00000002"},
         "0000000003m00000000",
         false},
        {"a revert marker past the cut",
         {"0000000001c00000000", "0000000002c00000000", "0000000003w00000001"},
         "0000000002c00000000",
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
        const auto source = assembled(owner, r.stems);
        const auto cut = morvlog::impl::cut_raw_snapshot(*source, r.cut_before, false, true);
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->resolved, r.resolved);
        if (!cut->resolved) {
            continue;
        }
        std::vector<std::string> before;
        for (const auto& s : r.stems) {
            if (s < r.cut_before) {
                before.push_back(s);
            }
        }
        expect_whole(*cut, *assembled(owner, before));
    }
}

} // namespace
