/*
 * Checks how a list of commit files, built in memory from bare file stems, becomes a snapshot of a
 * branch, and how that snapshot is then cut or searched. Helpers make the listed files and a fresh
 * branch; the tests hand both to build_raw_snapshot and compare the commits, version ids, markers
 * and covered or reverted sets that come out. The branch carries state between builds: the
 * installed snapshot whose commits a later build may reuse, and the revert anchors a build leaves
 * on it. Expected version ids are literals or are recomputed by feeding stems to a version_chain
 * in listing order.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"

namespace {

using morvlog::commit_file;

// Nanoseconds since the epoch by the wall clock, the unit of a listed file's last_modified. The
// value moves with each run, so tests may rely on an age but not on an exact time.
std::int64_t seconds_ago(std::int64_t seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() - std::chrono::seconds(seconds)).time_since_epoch())
        .count();
}

// Listed a minute after it was written: a marker among the files is a live
// compaction's.
commit_file listed(const std::string& stem, const char* suffix = ".jsonl")
{
    // A stem such as 0000000009o00000005 is ten decimal digits of commit number, a letter for the
    // kind of file and eight hexadecimal digits. In a range file the last part is the first commit
    // covered, here 5 to 9; an o file that ends in zeros is a compaction marker; in a w file it is
    // the commit reverted to, so 0000000a means 10.
    return commit_file{"_morvenic_log/b1/" + stem + suffix, 10, seconds_ago(60)};
}

std::vector<commit_file> files_of(std::initializer_list<const char*> stems)
{
    // The order of the arguments is kept. Callers give stems in ascending order, which puts a
    // commit before the range file or marker with the same number.
    std::vector<commit_file> out;
    for (const char* s : stems) {
        out.push_back(listed(s));
    }
    return out;
}

// The stems of a commit list or a vector of commits, in order.
template <typename Commits>
std::vector<std::string> names(const Commits& commits)
{
    std::vector<std::string> out;
    for (const auto& c : commits) {
        out.push_back(c->stem);
    }
    return out;
}

std::shared_ptr<morvlog::branch> main_branch()
{
    // A new branch object for each call, so a snapshot cached on one cannot reach another test.
    // The creation time lies one nanosecond short of the next full second, which makes truncating
    // and rounding it give different results.
    return std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
}

TEST(raw_snapshot_assembly, virtual_first_commit_and_version_ids)
{
    auto owner = main_branch();
    auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt,
                                                 files_of({"0000000001c00000000", "0000000002c00000000"}));
    // Two files give three commits, because the virtual first commit is put in front; a file's
    // index in commits is therefore one more than its index in the listing.
    ASSERT_EQ(raw->commits.size(), 3u);
    const auto& first = *raw->commits[0];
    EXPECT_FALSE(first.file);
    EXPECT_EQ(first.stem, "0000000000v00000000");
    EXPECT_EQ(first.version_id, "0000000000v00000000");
    EXPECT_EQ(first.message, std::optional<std::string>("Dataset created"));
    // The creation time 1700000123999999999 is cut down to its whole second; rounding would have
    // given 1700000124000000000.
    EXPECT_EQ(first.timestamp, 1700000123000000000);
    // An id keeps the commit number, puts v in place of the letter and ends in digits that depend
    // on the chain of files so far. The literals pin that result: a changed chain would orphan ids
    // already handed out.
    EXPECT_EQ(raw->commits[1]->version_id, "0000000001v5f2642f7");
    EXPECT_EQ(raw->commits[2]->version_id, "0000000002v1e88a099");
    EXPECT_EQ(raw->version, "0000000002c00000000");
    // Assembly works from the listing alone and leaves the contents of the commit unread.
    EXPECT_FALSE(raw->commits[1]->is_parsed());

    // With nothing listed the virtual commit is the newest one, so asking for it by name succeeds
    // while asking for commit 1 throws.
    auto empty = morvlog::impl::build_raw_snapshot(owner, std::nullopt, {});
    EXPECT_EQ(empty->version, "0000000000v00000000");
    EXPECT_NO_THROW(morvlog::impl::build_raw_snapshot(owner, std::string("0000000000v00000000"), {}));
    EXPECT_THROW(morvlog::impl::build_raw_snapshot(owner, std::string("0000000001c00000000"), {}),
                 morvlog::version_not_found_exception);
}

TEST(raw_snapshot_assembly, cut_at_a_requested_version)
{
    auto owner = main_branch();
    const auto all = files_of({"0000000001c00000000", "0000000002c00000000", "0000000003c00000000"});
    struct row {
        std::string version;
        std::size_t commits; // virtual first commit included
        bool found;
    };
    // A version may be given as a stem or as a version id. Cutting at 0000000002c00000000 leaves
    // the virtual commit and commits 1 and 2, hence 3; the last row has the number of a listed
    // commit but digits that do not match its chain, so it names nothing.
    const row rows[] = {
        {"0000000002c00000000", 3, true},  {"0000000001v5f2642f7", 2, true},
        {"0000000003c00000000", 4, true},  {"0000000004c00000000", 0, false}, // after the newest commit
        {"0000000002v00000000", 0, false},
    };
    for (const auto& r : rows) {
        if (!r.found) {
            EXPECT_THROW(morvlog::impl::build_raw_snapshot(owner, r.version, all), morvlog::version_not_found_exception)
                << r.version;
            continue;
        }
        EXPECT_EQ(morvlog::impl::build_raw_snapshot(owner, r.version, all)->commits.size(), r.commits) << r.version;
    }
}

TEST(raw_snapshot_assembly, a_branch_from_another_chains_its_own_ids)
{
    auto parent = main_branch();
    auto child =
        std::make_shared<morvlog::branch>("b2", "dev", 5, morvlog::branch::parent_link{parent, "0000000003c00000000"});
    auto raw = morvlog::impl::build_raw_snapshot(child, std::nullopt, files_of({"0000000001c00000000"}));
    EXPECT_EQ(raw->commits[0]->message,
              std::optional<std::string>("Branch created from main at revision 0000000003c00000000"));
    morvlog::version_chain chain;
    // The chain of a branch with a parent starts from its own branch id. Chains for the main
    // branch in these tests leave this field unset, so the same file name yields a different id on
    // each branch.
    chain.base_branch_id = "b2";
    chain.add_file("0000000001c00000000");
    EXPECT_EQ(raw->commits[1]->version_id, morvlog::make_version_id(chain));
    EXPECT_NE(raw->commits[1]->version_id, "0000000001v5f2642f7");
}

TEST(raw_snapshot_assembly, reuse_of_installed_commits_stops_at_the_first_new_file)
{
    auto owner = main_branch();
    auto before = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt, files_of({"0000000001c00000000", "0000000003c00000000", "0000000004c00000000"}));
    // The second build finds reusable commits only through the snapshot installed on the branch,
    // so this has to come before it.
    owner->set_cached_raw_snapshot(before);
    auto after = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt,
        files_of({"0000000001c00000000", "0000000002c00000000", "0000000003c00000000", "0000000004c00000000"}));
    // These compare pointers, not contents. Commit 1 is the same object in both snapshots; the new
    // file 2 ends the reuse, so commits 3 and 4, at indexes 3 and 4 now and 2 and 3 before, are
    // new objects even though their files were listed both times.
    EXPECT_EQ(after->commits[1], before->commits[1]);
    EXPECT_NE(after->commits[3], before->commits[2]);
    EXPECT_NE(after->commits[4], before->commits[3]);
    // The reused commit keeps its id: its chain did not change.
    EXPECT_EQ(after->commits[1]->version_id, "0000000001v5f2642f7");
}

TEST(raw_snapshot_assembly, a_reused_commit_whose_chain_changed_is_copied_not_renamed)
{
    auto owner = main_branch();
    auto before = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt, files_of({"0000000001c00000000", "0000000002c00000000", "0000000003c00000000"}));
    // Taken as a copy, so that the last check would notice if the second build changed the id
    // inside the shared commit object.
    const auto old_id = before->commits[3]->version_id;
    owner->set_cached_raw_snapshot(before);
    auto after = morvlog::impl::build_raw_snapshot(owner, std::nullopt,
                                                   files_of({"0000000001c00000000", "0000000003c00000000"}));
    ASSERT_EQ(after->commits.size(), 3u);
    EXPECT_EQ(after->commits[1], before->commits[1]);
    EXPECT_EQ(after->commits[2]->stem, "0000000003c00000000");
    // Commit 3 is the same file, but its chain now runs from 1 straight to 3 without 2, which
    // gives it another id.
    EXPECT_NE(after->commits[2]->version_id, old_id);
    // Readers of the installed snapshot keep the id they were given.
    EXPECT_EQ(before->commits[3]->version_id, old_id);
}

TEST(raw_snapshot_assembly, a_marker_older_than_the_locks_time_to_live_is_stale_not_in_flight)
{
    // The ages are derived from the constant itself, so the rows stay on either side of the limit
    // when it is changed. One second of margin absorbs the time that passes before the assembly
    // reads the clock.
    const auto ttl = morvlog::impl::stale_marker_seconds;
    struct row {
        const char* what;
        std::int64_t age;
        bool stale;
    };
    const std::vector<row> rows{
        {"a live compaction's", 60, false},
        {"a second short of the time to live", ttl - 1, false},
        {"past the time to live", ttl + 1, true},
        {"a day old", 86400, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto files =
            files_of({"0000000001c00000000", "0000000002c00000000", "0000000002o00000000", "0000000003c00000000"});
        // Index 2 is the marker 0000000002o00000000; the commits around it keep their age of one
        // minute.
        files[2].last_modified = seconds_ago(r.age);
        const auto raw = morvlog::impl::build_raw_snapshot(main_branch(), std::nullopt, files);
        // Neither kind of marker is a commit.
        ASSERT_EQ(raw->commits.size(), 4u);
        EXPECT_EQ(raw->compactions_in_flight.size(), r.stale ? 0u : 1u);
        ASSERT_EQ(raw->stale_markers.size(), r.stale ? 1u : 0u);
        if (r.stale) {
            EXPECT_EQ(raw->stale_markers[0].stem(), "0000000002o00000000");
        }
        // A cut past a live marker is refused where markers are not allowed;
        // a stale one refuses nothing and goes with the cut.
        const auto cut = morvlog::impl::cut_raw_snapshot(*raw, "0000000003c00000000", true, false);
        EXPECT_EQ(cut != nullptr, r.stale);
        if (cut) {
            EXPECT_EQ(cut->stale_markers.size(), 1u);
        }
    }
}

TEST(raw_snapshot_assembly, compacted_reverted_and_in_flight_files)
{
    auto owner = main_branch();
    // Commits 4 to 9, a level-0 range file for 5..9, a revert of 12 to 10,
    // and a compaction in flight after commit 12.
    auto raw = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt,
        files_of({"0000000004c00000000", "0000000005m00000000", "0000000006m00000000", "0000000007m00000000",
                  "0000000008m00000000", "0000000009m00000000", "0000000009o00000005", "0000000010c00000000",
                  "0000000011c00000000", "0000000012c00000000", "0000000012o00000000", "0000000013w0000000a"}));
    EXPECT_EQ(raw->compactions_in_flight.size(), 1u);
    EXPECT_EQ(raw->compactions_in_flight[0]->stem, "0000000012o00000000");
    for (const char* covered : {"0000000005m00000000", "0000000006m00000000", "0000000009m00000000"}) {
        EXPECT_EQ(raw->covered.count(covered), 1u) << covered;
    }
    EXPECT_EQ(raw->covered.count("0000000004c00000000"), 0u);
    // The revert file 13 points at 0000000a, which is 10, so commits 11 and 12 are undone while 10
    // stays.
    EXPECT_EQ(raw->reverted, (std::unordered_set<std::string>{"0000000011c00000000", "0000000012c00000000"}));
    // The anchor is recorded on the branch as a side effect of the build, and it is what makes
    // commit 10 protected.
    EXPECT_EQ(owner->revert_anchors(), (std::set<std::string>{"0000000010c00000000"}));
    EXPECT_TRUE(owner->is_protected("0000000010c00000000"));
    // What remains visible is 4, the range file in place of 5 to 9, and 10. The virtual commit,
    // the marker and the revert file itself are left out too.
    EXPECT_EQ(names(morvlog::impl::collect_visible_commits(*raw)),
              (std::vector<std::string>{"0000000004c00000000", "0000000009o00000005", "0000000010c00000000"}));

    // The range file with the id of a listed commit extends that commit's
    // version chain, and later ids chain from it.
    morvlog::version_chain chain;
    for (const char* s : {"0000000004c00000000", "0000000005m00000000", "0000000006m00000000", "0000000007m00000000",
                          "0000000008m00000000", "0000000009m00000000"}) {
        chain.add_file(s);
    }
    // Index 6 is commit 9 and index 7 the range file that ends at 9. Both ids start with
    // 0000000009v, so only the digits after it tell them apart.
    EXPECT_EQ(raw->commits[6]->version_id, morvlog::make_version_id(chain));
    chain.add_file("0000000009o00000005");
    EXPECT_EQ(raw->commits[7]->version_id, morvlog::make_version_id(chain));
    EXPECT_NE(raw->commits[7]->version_id, raw->commits[6]->version_id);
    EXPECT_EQ(raw->commits[7]->version_id.substr(0, 11), "0000000009v");
}

// The version ids a chain over `stems` hands out, by stem.
std::vector<std::string> chain_ids(const std::vector<std::string>& stems)
{
    morvlog::version_chain chain;
    std::vector<std::string> ids;
    for (const auto& s : stems) {
        // The chain accumulates, so the id at index i depends on the stems from 0 to i and on
        // their order.
        chain.add_file(s);
        ids.push_back(morvlog::make_version_id(chain));
    }
    return ids;
}

// A version id handed out while files were listed that are gone from the
// listing now (a collection took the commits a range file stands for, or a
// handle never listed a range file) names the commit it named then.
TEST(raw_snapshot_assembly, versions_of_a_former_listing_name_their_commit_again)
{
    const std::vector<std::string> before = {"0000000001m00000000", "0000000002m00000000", "0000000003m00000000",
                                             "0000000003o00000001", "0000000004c00000000", "0000000005m00000000",
                                             "0000000005o00000005", "0000000006m00000000"};
    const auto ids = chain_ids(before);
    const std::vector<std::string> collected = {"0000000003o00000001", "0000000004c00000000", "0000000005m00000000",
                                                "0000000005o00000005", "0000000006m00000000"};
    // A handle that listed up to commit 5 before the second range file.
    const auto missed =
        chain_ids({"0000000001m00000000", "0000000002m00000000", "0000000003m00000000", "0000000003o00000001",
                   "0000000004c00000000", "0000000005m00000000", "0000000006m00000000"});
    struct case_ {
        std::string version;
        std::optional<std::string> stem;
    };
    // ids[4] was made from five names, of which only the last two are still listed, so matching it
    // takes the names of commits 1 to 3 that the first range file stands for. missed[6] is an id
    // for commit 6 from a chain without 0000000005o00000005, and so differs from ids[7].
    const std::vector<case_> cases = {
        {ids[1], std::nullopt},          // commit 2: removed, and no range file ends at it
        {ids[2], "0000000003o00000001"}, // commit 3: removed, its range file holds its state
        {ids[3], "0000000003o00000001"},
        {ids[4], "0000000004c00000000"},
        {ids[7], "0000000006m00000000"},
        {missed[6], "0000000006m00000000"},
        {"0000000006v0", std::nullopt},        // a made-up id of a listed commit
        {"0000000006m00000000", std::nullopt}, // a name is looked up as it is
    };
    auto owner = main_branch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(morvlog::impl::former_version_stem(*owner, collected, c.version), c.stem);
    }
    // The assembly takes such a version as the commit it names.
    std::vector<commit_file> files;
    for (const auto& s : collected) {
        files.push_back(listed(s));
    }
    // The former id is resolved first, and the snapshot then reports the stem of the commit and
    // not the id it was asked for.
    auto raw = morvlog::impl::build_raw_snapshot(owner, ids[4], files);
    EXPECT_EQ(raw->version, "0000000004c00000000");
    EXPECT_THROW(morvlog::impl::build_raw_snapshot(owner, ids[1], files), morvlog::version_not_found_exception);
    // A range file's ids are bounded before anything is made up for them.
    EXPECT_EQ(morvlog::impl::former_version_stem(*owner, {"4000000000o00000001"}, ids[2]), std::nullopt);
}

TEST(raw_snapshot_cuts, cuts_and_refusals)
{
    auto owner = main_branch();
    auto raw = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt,
        files_of({"0000000001c00000000", "0000000002c00000000", "0000000002o00000000", "0000000003c00000000"}));
    struct row {
        std::string version;
        bool inclusive;
        bool markers_allowed;
        std::optional<std::string> cut_version; // empty: refused
        std::size_t markers;
    };
    // The marker sorts after commit 2, so an inclusive cut there leaves it out and is not refused.
    // An exclusive cut at 2 ends at commit 1, and a cut at 3 has the marker behind it and depends
    // on markers_allowed.
    const row rows[] = {
        {"0000000002c00000000", true, false, "0000000002c00000000", 0},
        {"0000000002c00000000", false, false, "0000000001c00000000", 0},
        {"0000000001v5f2642f7", true, false, "0000000001c00000000", 0},
        {"0000000003c00000000", true, true, "0000000003c00000000", 1},
        {"0000000003c00000000", true, false, std::nullopt, 0}, // a marker precedes it
        {"0000000004c00000000", true, true, std::nullopt, 0},  // newer than the source
        {"0000000002x00000000", true, true, std::nullopt, 0},  // names nothing
    };
    for (const auto& r : rows) {
        auto cut = morvlog::impl::cut_raw_snapshot(*raw, r.version, r.inclusive, r.markers_allowed);
        ASSERT_EQ(cut != nullptr, r.cut_version.has_value()) << r.version;
        if (cut) {
            EXPECT_EQ(cut->version, *r.cut_version) << r.version;
            EXPECT_EQ(cut->compactions_in_flight.size(), r.markers) << r.version;
            // The virtual first commit survives every successful cut.
            EXPECT_EQ(cut->commits.front()->stem, "0000000000v00000000");
        }
    }
}

TEST(raw_snapshot_cuts, level_runs)
{
    auto owner = main_branch();
    auto raw = morvlog::impl::build_raw_snapshot(
        owner, std::nullopt,
        files_of({"0000000001c00000000", "0000000003p00000002", "0000000004o00000004", "0000000005m00000000",
                  "0000000006o00000006", "0000000007m00000000"}));
    // The letter gives the level: o files are level 0 and p files level 1. Commits 5 and 7 lie
    // between or after the range files without ending the run or joining it, and a level with no
    // files gives an empty run.
    EXPECT_EQ(names(morvlog::impl::select_level_run(*raw, 0)),
              (std::vector<std::string>{"0000000004o00000004", "0000000006o00000006"}));
    EXPECT_EQ(names(morvlog::impl::select_level_run(*raw, 1)), (std::vector<std::string>{"0000000003p00000002"}));
    EXPECT_TRUE(morvlog::impl::select_level_run(*raw, 2).empty());
}

} // namespace
