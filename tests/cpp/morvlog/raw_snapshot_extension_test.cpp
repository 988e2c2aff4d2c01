// The installed state extended by the files listed past it must be the state
// an assembly of every file gives, or no extension at all.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_extension.hpp"

#include "commit_lists.hpp"

namespace {

using raw_ptr = std::shared_ptr<morvlog::raw_snapshot>;

using morvlog_test::files_of;
using morvlog_test::ids_of;
using morvlog_test::stems_of;

// The resolved state of `stems` as a load makes it: assembled, then its
// visible commits and chain collected.
raw_ptr assembled(const std::shared_ptr<morvlog::branch>& owner, const std::vector<std::string>& stems)
{
    auto raw = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(stems));
    raw->visible_commits = morvlog::impl::collect_visible_commits(*raw);
    raw->chain = morvlog::impl::collect_chain_commits(*raw);
    return raw;
}

// The version ids of a chain over the stems in order, counted by hand: a run
// of files of one id hashes the id before it with each file's hex field.
std::vector<std::string> model_version_ids(const std::vector<std::string>& stems)
{
    std::vector<std::string> ids{std::string(morvlog::empty_version_id)};
    for (std::size_t i = 0; i < stems.size(); ++i) {
        morvlog::version_chain chain;
        chain.current_id = stems[i].substr(0, 10);
        std::size_t first = i;
        while (first > 0 && stems[first - 1].compare(0, 10, stems[i], 0, 10) == 0) {
            --first;
        }
        chain.parts.push_back(ids[first]);
        for (std::size_t j = first; j <= i; ++j) {
            chain.parts.push_back(stems[j].substr(11, 8));
        }
        ids.push_back(morvlog::make_version_id(chain));
    }
    return ids;
}

TEST(raw_snapshot_extension, equals_an_assembly_of_every_file_or_refuses)
{
    struct row {
        const char* name;
        std::vector<std::string> installed;
        // The listing from the installed state's last id on.
        std::vector<std::string> listed;
        bool extends;
        // The visible commits of the whole state, when extended.
        std::vector<std::string> visible;
    };
    const row rows[] = {
        {"plain appends",
         {"0000000001c00000000", "0000000002m00000000"},
         {"0000000002m00000000", "0000000003m00000000", "0000000004c00000000"},
         true,
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000004c00000000"}},
        {"an id claimed and not stored yet",
         {"0000000001c00000000", "0000000002m00000000"},
         {"0000000002m00000000", "0000000004m00000000", "0000000005m00000000"},
         true,
         {"0000000001c00000000", "0000000002m00000000", "0000000004m00000000", "0000000005m00000000"}},
        {"an abandoned marker beside a late file of its id",
         {"0000000001c00000000", "0000000002c00000000", "0000000002m00000000"},
         {"0000000002c00000000", "0000000002m00000000", "0000000003c00000000", "0000000003m00000000",
          "0000000004m00000000"},
         true,
         {"0000000001c00000000", "0000000002c00000000", "0000000002m00000000", "0000000003c00000000",
          "0000000003m00000000", "0000000004m00000000"}},
        {"past a range file and the commits it stands for",
         {"0000000001m00000000", "0000000002m00000000", "0000000002o00000001", "0000000003m00000000"},
         {"0000000003m00000000", "0000000004m00000000"},
         true,
         {"0000000002o00000001", "0000000003m00000000", "0000000004m00000000"}},
        {"past a revert marker",
         {"0000000001c00000000", "0000000002c00000000", "0000000003c00000000", "0000000004w00000001"},
         {"0000000004w00000001", "0000000005c00000000"},
         true,
         {"0000000001c00000000", "0000000005c00000000"}},
        {"a range file that took the last id after the listing",
         {"0000000001m00000000", "0000000002m00000000", "0000000003m00000000"},
         {"0000000003m00000000", "0000000003o00000001", "0000000004m00000000"},
         false,
         {}},
        {"a new range file over installed ids",
         {"0000000001m00000000", "0000000002m00000000", "0000000003m00000000"},
         {"0000000003m00000000", "0000000004m00000000", "0000000004o00000002"},
         false,
         {}},
        {"a compaction marker",
         {"0000000001m00000000", "0000000002m00000000"},
         {"0000000002m00000000", "0000000003m00000000", "0000000003o00000000"},
         false,
         {}},
        {"a new revert marker",
         {"0000000001c00000000", "0000000002c00000000"},
         {"0000000002c00000000", "0000000003w00000001"},
         false,
         {}},
        {"a last id's file gone from the listing",
         {"0000000001c00000000", "0000000002c00000000", "0000000002m00000000"},
         {"0000000002m00000000", "0000000003m00000000"},
         false,
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
        const auto installed = assembled(owner, r.installed);
        owner->set_cached_raw_snapshot(installed);
        const auto relisted = installed->commits.back()->file->commit_id();
        const auto listed = files_of(r.listed);
        const auto extended = morvlog::impl::extend_installed_raw_snapshot(owner, *installed, relisted, listed);
        ASSERT_EQ(extended != nullptr, r.extends);
        if (!extended) {
            continue;
        }
        std::vector<std::string> all = r.installed;
        for (const auto& s : r.listed) {
            if (s.compare(0, 10, r.installed.back(), 0, 10) != 0) {
                all.push_back(s);
            }
        }
        std::vector<std::string> with_first{std::string(morvlog::empty_version_id)};
        with_first.insert(with_first.end(), all.begin(), all.end());
        EXPECT_EQ(stems_of(extended->commits), with_first);
        EXPECT_EQ(ids_of(extended->commits), model_version_ids(all));
        EXPECT_EQ(extended->version, all.back());
        EXPECT_EQ(stems_of(extended->visible_commits), r.visible);
        // The installed commits are handed on, parsed contents and all.
        for (std::size_t i = 0; i < installed->commits.size(); ++i) {
            EXPECT_EQ(extended->commits[i], installed->commits[i]);
        }
        // Every field a load reads is what an assembly of every file gives.
        owner->set_cached_raw_snapshot(nullptr);
        const auto whole = assembled(owner, all);
        EXPECT_EQ(stems_of(extended->commits), stems_of(whole->commits));
        EXPECT_EQ(ids_of(extended->commits), ids_of(whole->commits));
        EXPECT_EQ(stems_of(extended->visible_commits), stems_of(whole->visible_commits));
        EXPECT_EQ(stems_of(extended->chain), stems_of(whole->chain));
        EXPECT_EQ(extended->covered, whole->covered);
        EXPECT_EQ(extended->reverted, whole->reverted);
        EXPECT_TRUE(extended->compactions_in_flight.empty());
        for (std::size_t i = 0; i < whole->commits.size(); ++i) {
            EXPECT_EQ(extended->commits[i]->file, whole->commits[i]->file) << i;
            EXPECT_EQ(extended->commits[i]->coverage, whole->commits[i]->coverage) << i;
        }
    }
}

// The names that range files and revert markers hide are handed from state
// to state as they are, never copied per commit; a state that takes one more
// name (resolving a copy, as a load does) takes its own set, and every
// earlier state keeps exactly the names it had.
TEST(raw_snapshot_extension, hidden_names_are_shared_on_and_a_later_state_never_changes_an_earlier_one)
{
    auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
    const auto installed = assembled(owner, {"0000000001m00000000", "0000000002m00000000", "0000000002o00000001",
                                             "0000000003c00000000", "0000000004c00000000", "0000000005w00000003"});
    owner->set_cached_raw_snapshot(installed);
    const std::unordered_set<std::string> covered{"0000000001m00000000", "0000000002m00000000"};
    const std::unordered_set<std::string> reverted{"0000000004c00000000"};
    ASSERT_EQ(installed->covered, covered);
    ASSERT_EQ(installed->reverted, reverted);

    auto state = installed;
    for (std::uint32_t id = 6; id < 10; ++id) {
        const auto stem = [](std::uint32_t n) { return morvlog::format_commit_id(n) + "c00000000"; };
        auto next = morvlog::impl::extend_installed_raw_snapshot(owner, *state, id - 1,
                                                                 files_of({state->commits.back()->stem, stem(id)}));
        ASSERT_NE(next, nullptr) << id;
        EXPECT_EQ(&next->covered.names(), &installed->covered.names()) << id;
        EXPECT_EQ(&next->reverted.names(), &installed->reverted.names()) << id;
        owner->set_cached_raw_snapshot(next);
        state = next;
    }

    // A resolved copy that hides one more name of each kind.
    auto copy = std::make_shared<morvlog::raw_snapshot>(*state);
    copy->covered.insert("0000000003c00000000");
    copy->reverted.insert("0000000009c00000000");
    copy->covered.insert("0000000001m00000000");
    auto wider = covered;
    wider.insert("0000000003c00000000");
    EXPECT_EQ(copy->covered, wider);
    EXPECT_EQ(copy->reverted, (std::unordered_set<std::string>{"0000000004c00000000", "0000000009c00000000"}));
    for (const auto& earlier : {installed, state}) {
        EXPECT_EQ(earlier->covered, covered);
        EXPECT_EQ(earlier->reverted, reverted);
    }
    // A copy of the copy shares its set until it inserts in turn.
    auto again = std::make_shared<morvlog::raw_snapshot>(*copy);
    EXPECT_EQ(&again->covered.names(), &copy->covered.names());
    again->covered.insert("0000000006c00000000");
    EXPECT_EQ(copy->covered, wider);
    EXPECT_EQ(again->covered.size(), wider.size() + 1);
}

TEST(raw_snapshot_extension, states_that_resolve_through_others_are_assembled_whole)
{
    const auto listed = files_of({"0000000002c00000000", "0000000003c00000000"});
    {
        SCOPED_TRACE("a compaction in flight in the installed state");
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1);
        auto installed = assembled(owner, {"0000000001c00000000", "0000000002c00000000"});
        auto marker = files_of({"0000000002o00000000"});
        installed->compactions_in_flight.push_back(morvlog::impl::make_unparsed_commit(marker[0]));
        EXPECT_EQ(morvlog::impl::extend_installed_raw_snapshot(owner, *installed, 2, listed), nullptr);
    }
    {
        SCOPED_TRACE("a branch made from another");
        auto parent = std::make_shared<morvlog::branch>("b1", "main", 1);
        auto child = std::make_shared<morvlog::branch>("b2", "dev", 5,
                                                       morvlog::branch::parent_link{parent, "0000000003c00000000"});
        auto installed = assembled(child, {"0000000001c00000000", "0000000002c00000000"});
        EXPECT_EQ(morvlog::impl::extend_installed_raw_snapshot(child, *installed, 2, listed), nullptr);
    }
    {
        SCOPED_TRACE("the meta branch");
        auto meta = std::make_shared<morvlog::branch>("_meta", "_meta", 1);
        auto installed = assembled(meta, {"0000000001c00000000", "0000000002c00000000"});
        EXPECT_EQ(morvlog::impl::extend_installed_raw_snapshot(meta, *installed, 2, listed), nullptr);
    }
}

// An assembly over an installed state hands on the commits the listing
// repeats from the first on and chains the rest from where they end: the
// ids are those of a chain counted over every file, and those of an
// assembly without an installed state.
TEST(raw_snapshot_assembly_over_an_installed_state, gives_every_commit_the_id_of_the_whole_chain)
{
    struct row {
        const char* name;
        std::vector<std::string> installed;
        std::vector<std::string> listed;
        // How many of the listed files are handed on from the installed state.
        std::size_t handed_on;
        bool model;
    };
    const row rows[] = {
        {"new files after the installed ones",
         {"0000000001c00000000", "0000000002m00000000"},
         {"0000000001c00000000", "0000000002m00000000", "0000000003m00000000", "0000000004c00000000"},
         2,
         true},
        {"a range file joining the last id",
         {"0000000001m00000000", "0000000002m00000000", "0000000003m00000000"},
         {"0000000001m00000000", "0000000002m00000000", "0000000003m00000000", "0000000003o00000001",
          "0000000004m00000000"},
         3,
         true},
        {"a second file of the last id",
         {"0000000001c00000000", "0000000002c00000000"},
         {"0000000001c00000000", "0000000002c00000000", "0000000002m00000000", "0000000003m00000000"},
         2,
         true},
        {"a file gone from the middle",
         {"0000000001c00000000", "0000000002c00000000", "0000000003c00000000"},
         {"0000000001c00000000", "0000000003c00000000", "0000000004c00000000"},
         1,
         true},
        {"a file new in the middle",
         {"0000000001c00000000", "0000000003c00000000"},
         {"0000000001c00000000", "0000000002c00000000", "0000000003c00000000"},
         1,
         true},
        {"fewer files than installed",
         {"0000000001c00000000", "0000000002c00000000", "0000000003c00000000"},
         {"0000000001c00000000", "0000000002c00000000"},
         2,
         true},
        {"files of id 0 before the others",
         {"0000000000c00000000", "0000000001c00000000"},
         {"0000000000c00000000", "0000000001c00000000", "0000000002c00000000"},
         2,
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
        const auto installed = assembled(owner, r.installed);
        owner->set_cached_raw_snapshot(installed);
        const auto over = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(r.listed));
        owner->set_cached_raw_snapshot(nullptr);
        const auto alone = morvlog::impl::build_raw_snapshot(owner, std::nullopt, files_of(r.listed));
        ASSERT_EQ(over->commits.size(), r.listed.size() + 1);
        EXPECT_EQ(ids_of(over->commits), ids_of(alone->commits));
        if (r.model) {
            EXPECT_EQ(ids_of(over->commits), model_version_ids(r.listed));
        }
        for (std::size_t i = 1; i <= r.listed.size(); ++i) {
            EXPECT_EQ(over->commits[i]->stem, r.listed[i - 1]);
            const bool handed_on = i < installed->commits.size() && over->commits[i] == installed->commits[i];
            EXPECT_EQ(handed_on, i <= r.handed_on) << i;
        }
    }
}

} // namespace

// States extended one from another over a long history share their earlier
// commits; each must still be exactly what an assembly of its own files
// gives after later states, and forks of one state by different listings,
// were made from it. The lengths cross the blocks the commit lists are kept
// in, and the level above them.
TEST(raw_snapshot_extension, every_state_of_a_long_extended_history_equals_its_own_assembly)
{
    auto owner = std::make_shared<morvlog::branch>("b1", "main", 1700000123999999999ull);
    const auto stem = [](std::uint32_t id, char kind) { return morvlog::format_commit_id(id) + kind + "00000000"; };
    std::vector<std::string> files{stem(1, 'c'), stem(2, 'm')};
    struct state {
        raw_ptr raw;
        std::vector<std::string> files;
    };
    std::vector<state> states{{assembled(owner, files), files}};
    for (std::uint32_t id = 3; id < 1100; id += 1 + id % 3) {
        const auto& from = states.back();
        const auto last = from.raw->commits.back()->file->commit_id();
        // A fork: the same state extended by a different commit of the next
        // id, which must leave the state and its other extensions alone.
        const auto fork = morvlog::impl::extend_installed_raw_snapshot(owner, *from.raw, last,
                                                                       files_of({from.files.back(), stem(id, 'c')}));
        ASSERT_NE(fork, nullptr);
        std::vector<std::string> listed{from.files.back()};
        for (std::uint32_t k = id; k < id + 1 + id % 3; ++k) {
            listed.push_back(stem(k, 'm'));
        }
        auto next = morvlog::impl::extend_installed_raw_snapshot(owner, *from.raw, last, files_of(listed));
        ASSERT_NE(next, nullptr);
        auto next_files = from.files;
        next_files.insert(next_files.end(), listed.begin() + 1, listed.end());
        auto fork_files = from.files;
        fork_files.push_back(stem(id, 'c'));
        states.push_back({fork, fork_files});
        states.push_back({std::move(next), std::move(next_files)});
    }
    owner->set_cached_raw_snapshot(nullptr);
    for (std::size_t i = 0; i < states.size(); i += 1 + i % 5) {
        SCOPED_TRACE(i);
        const auto& s = states[i];
        const auto whole = assembled(owner, s.files);
        std::vector<std::string> with_first{std::string(morvlog::empty_version_id)};
        with_first.insert(with_first.end(), s.files.begin(), s.files.end());
        EXPECT_EQ(stems_of(s.raw->commits), with_first);
        EXPECT_EQ(ids_of(s.raw->commits), model_version_ids(s.files));
        EXPECT_EQ(ids_of(s.raw->commits), ids_of(whole->commits));
        EXPECT_EQ(stems_of(s.raw->visible_commits), s.files);
        EXPECT_EQ(stems_of(s.raw->chain), stems_of(whole->chain));
        EXPECT_EQ(s.raw->version, s.files.back());
        EXPECT_EQ(morvlog::id_marks_of(*s.raw), morvlog::walk_commit_id_marks(whole->commits));
    }
}
