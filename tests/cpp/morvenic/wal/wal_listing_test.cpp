// Parsing WAL listings, the timestamps of the lease and marker files, and
// the fold plan built from decoded outcomes.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_fold_plan.hpp"
#include "morvenic/wal/wal_lease.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "nd/kinds/vector_array.hpp"

namespace {

using morvenic::impl::fold_inputs;
using morvenic::impl::wal_decode_outcome;
using morvenic::impl::wal_entry;
using morvenic::impl::wal_listing_item;

// A row that expects no item gives just its name and `false`; its numbers stay zero and go
// uncompared, because the loop moves on right after the size check.
struct name_case {
    std::string name;
    bool listed;
    std::uint32_t writer = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
};

TEST(wal_listing, parses_the_names_of_entry_files_and_skips_everything_else)
{
    // The writer is read as hexadecimal and the sequence as decimal: "0000002a_7.wal" gives 2 * 16
    // + 10 = 42 and 7. With two fields the seconds are absent and the timestamp is 0; with three,
    // the first field is the timestamp. A tail after the sequence's digits is ignored ("7x" reads
    // as 7, "3_" as 3), but a fourth field with content refuses the name. "1ffffffff" needs more
    // than 32 bits and 18446744073709551616 is one past the largest 64-bit value, so both names
    // are skipped rather than wrapped.
    const std::vector<name_case> cases = {
        {"0000000000999_0000002a_7.wal", true, 42, 7, 999},
        {"0000002a_7.wal", true, 42, 7, 0},
        {"0000002A_7.wal", true, 42, 7, 0},
        {"1_2_3_.wal", true, 2, 3, 1},
        {"0000002a_7x.wal", true, 42, 7, 0},
        {"0001700000000_000000ff_18446744073709551615.wal", true, 255, 18446744073709551615ull, 1700000000},
        {"a_b_c_.wal", false},
        {"1_2_3_4.wal", false},
        {"1__3.wal", false},
        {"_1_3.wal", false},
        {".wal", false},
        {"x.wal", false},
        {"zz_7.wal", false},
        {"1ffffffff_7.wal", false},
        {"2a_18446744073709551616.wal", false},
        {"0000002a_7.walx", false},
        {"0000002a_7.wa", false},
        {".fold.lease", false},
        {".rebuild", false},
        {"2a_-7.wal", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage::resource_meta object;
        // The folder holds underscores of its own, so the fields come out right just when the
        // parser splits the last path component alone.
        object.path = "_morvenic_wal/main/" + c.name;
        object.size = 77;
        storage::meta_list objects;
        objects.push_back(object);
        const auto items = morvenic::impl::parse_wal_listing(objects);
        // Has to be an assertion that ends the test: the lines below index `items[0]`, which does
        // not exist when a name was wrongly skipped.
        ASSERT_EQ(items.size(), c.listed ? 1u : 0u);
        if (!c.listed) {
            continue;
        }
        EXPECT_EQ(items[0].writer_id, c.writer);
        EXPECT_EQ(items[0].sequence, c.sequence);
        EXPECT_EQ(items[0].timestamp, c.timestamp);
        // The item carries the full object path, folder included, not the bare file name that was
        // parsed.
        EXPECT_EQ(items[0].path, object.path);
        EXPECT_EQ(items[0].size, 77u);
    }
}

TEST(wal_listing, keeps_the_listed_order_and_reads_a_name_without_folder)
{
    storage::meta_list objects(3);
    // Writer 5 comes before writer 3 in the listing and in the expected items, so a parser that
    // sorted by writer would fail here. The unrelated "skip.txt" between them drops out without
    // leaving an empty item.
    objects[0].path = "d/5_1.wal";
    objects[1].path = "skip.txt";
    objects[2].path = "3_0.wal";
    const auto items = morvenic::impl::parse_wal_listing(objects);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].writer_id, 5u);
    EXPECT_EQ(items[1].writer_id, 3u);
    EXPECT_EQ(items[1].path, "3_0.wal");
}

TEST(wal_marker_timestamp, reads_the_number_after_the_first_colon)
{
    // What stands before the first colon is not looked at, so ":9" and "x:1:2" both parse. Reading
    // starts right after that colon and stops at the first character that is no digit: "17abc"
    // gives 17 and "1:2" gives 1. A leading minus is accepted, a leading plus or blank is not, and
    // a number past the 64-bit signed range yields no value instead of a clamped one.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42:1700000000123", 1700000000123},
        {"42:-5", -5},
        {"42:17abc", 17},
        {":9", 9},
        {"x:1:2", 1},
        {"abc", std::nullopt},
        {"42:", std::nullopt},
        {"42:abc", std::nullopt},
        {"42: 5", std::nullopt},
        {"42:+5", std::nullopt},
        {"42:99999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(morvenic::impl::wal_marker_timestamp(content), expected);
    }
}

TEST(wal_marker_timestamp, reads_back_the_body_a_lease_is_written_with)
{
    // The id is the upper end of the range a process draws its writer id from, and the negative
    // time shows that the sign survives being written and parsed again.
    const auto body = morvenic::impl::fold_lease_body(4294967294u, -12);
    const std::string text(body.begin(), body.end());
    EXPECT_EQ(text, "4294967294:-12");
    EXPECT_EQ(morvenic::impl::wal_marker_timestamp(text), -12);
}

// --- the fold plan

nd::array ints(std::vector<std::int64_t> values)
{
    const auto n = static_cast<std::int64_t>(values.size());
    // The single dimension of the shape has to equal the number of values, which is why it is
    // taken from the same vector.
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{n});
}

// How a file's read ended, as `selection_of` turns it into an outcome: `decoded` fills the entry,
// `undecodable` fills the error, and `unread` leaves both empty.
enum class read_as { decoded, unread, undecodable };

struct staged_file {
    std::uint32_t writer;
    std::uint64_t sequence;
    read_as outcome = read_as::decoded;
};

// Inputs as the selection hands them over, with one outcome per file; the
// decoded entry of (w, s) holds s as its value and "m<s>" as its message.
std::pair<fold_inputs, std::vector<wal_decode_outcome>> selection_of(const std::vector<staged_file>& files)
{
    fold_inputs inputs;
    inputs.pending_files = std::make_shared<std::vector<wal_listing_item>>();
    std::vector<wal_decode_outcome> outcomes;
    auto sorted = files;
    // Orders by writer first and by sequence within a writer, so a case may list its files in a
    // mixed order: {9,1}, {2,10}, {9,2} becomes 2_10, 9_1, 9_2.
    std::sort(sorted.begin(), sorted.end(), [](const staged_file& a, const staged_file& b) {
        return std::pair(a.writer, a.sequence) < std::pair(b.writer, b.sequence);
    });
    for (const auto& f : sorted) {
        wal_listing_item item{f.writer, f.sequence, "w" + std::to_string(f.writer) + "_" + std::to_string(f.sequence),
                              10, 0};
        // The same item goes into the flat list and into its writer's group. Both are filled in
        // sorted order, so walking the groups one after another meets the files in the order of
        // the flat list, which the pairing of files with outcomes depends on.
        inputs.pending_files->push_back(item);
        inputs.pending_groups[f.writer].push_back(item);
        wal_decode_outcome outcome;
        if (f.outcome == read_as::decoded) {
            wal_entry entry;
            // The header's own ids are not what the plan carries.
            entry.writer_id = 999;
            entry.sequence = 999;
            entry.row_count = 1;
            entry.columns.emplace("n", ints({static_cast<std::int64_t>(f.sequence)}));
            entry.message = "m" + std::to_string(f.sequence);
            outcome.entry = std::move(entry);
        } else if (f.outcome == read_as::undecodable) {
            // The exception is stored, not thrown. Its text comes back as the `reason` of the
            // damaged entry in the last test of this group, so the two strings have to stay equal.
            outcome.error = std::make_exception_ptr(morvenic::wal_decode_exception("WAL entry has bad magic"));
        }
        // An outcome is added for an unread file too, though it holds nothing; leaving it out
        // would shift the later outcomes onto the wrong files.
        outcomes.push_back(std::move(outcome));
    }
    inputs.stale_paths = {"stale_a", "stale_b"};
    return {std::move(inputs), std::move(outcomes)};
}

TEST(wal_fold_plan, takes_per_writer_the_run_of_read_files_in_sequence_order)
{
    struct plan_case {
        std::string name;
        std::vector<staged_file> files;
        std::vector<std::string> folded;
    };
    // In the second case 7_3 is folded, the unread 7_4 ends the run, and 7_5 stays behind although
    // it was decoded. A jump in the numbers is different: 2_10 and 2_12 are both taken because no
    // pending file lies between them. A stopped writer does not affect the others, so 2_10 is
    // folded while 9_2 waits behind the unread 9_1.
    const std::vector<plan_case> cases = {
        {"all decoded", {{7, 3}, {7, 4}, {7, 5}}, {"w7_3", "w7_4", "w7_5"}},
        {"a gap in the middle stops the run", {{7, 3}, {7, 4, read_as::unread}, {7, 5}}, {"w7_3"}},
        {"an unread first file takes nothing of its writer", {{7, 3, read_as::unread}, {7, 4}}, {}},
        {"gaps in the numbers do not stop the run", {{2, 10}, {2, 12}, {9, 1}}, {"w2_10", "w2_12", "w9_1"}},
        {"writers are independent", {{9, 1, read_as::unread}, {2, 10}, {9, 2}}, {"w2_10"}},
        {"every first file unread", {{1, 0, read_as::unread}, {2, 0, read_as::unread}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [inputs, outcomes] = selection_of(c.files);
        const auto plan = morvenic::impl::make_fold_plan(std::move(inputs), std::move(outcomes));
        EXPECT_EQ(plan.folded_paths, c.folded);
        // Ends the case on a mismatch, since the loop below indexes `c.folded` by the position of
        // the entry.
        ASSERT_EQ(plan.entries.size(), c.folded.size());
        for (std::size_t k = 0; k < plan.entries.size(); ++k) {
            const auto& e = plan.entries[k];
            // The staged entries carry 999 for both ids, so this name can match just when the plan
            // took writer and sequence from the listing item.
            EXPECT_EQ("w" + std::to_string(e.writer_id) + "_" + std::to_string(e.sequence), c.folded[k]);
            EXPECT_EQ(e.message, "m" + std::to_string(e.sequence));
            // Value and message were both made from the sequence of the file, so these two checks
            // show that the rows belong to the path and ids they are listed with.
            EXPECT_EQ(e.columns.at("n").value<std::int64_t>(0), static_cast<std::int64_t>(e.sequence));
        }
        // The stale paths are handed through unchanged, also in the cases where no file is folded.
        EXPECT_EQ(plan.stale_paths, (std::vector<std::string>{"stale_a", "stale_b"}));
    }
}

// The pending files must be the groups one after another: a selection whose
// files of one writer came in another order than its group would pair one
// file's rows with another's path and sequence. Where the checks are built,
// the plan stops instead.
TEST(wal_fold_plan_checks_death, outcomes_paired_with_other_files_abort_where_checks_are_on)
{
#if !defined(MORVENIC_CHECKS)
    GTEST_SKIP() << "this build leaves the hot-path checks out";
#else
    // In this style the death test runs its statement in a freshly started copy of the test
    // program, not just in a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<staged_file> files{{4, 1}, {4, 2}};
    // Files and outcomes are reversed together, so they still match each other, but the group of
    // writer 4 keeps the order 1, 2 while the flat list now runs 2, 1. The first outcome therefore
    // belongs to sequence 2 while the group offers sequence 1, and that mismatch has to abort. The
    // pattern leaves the source position open as a run of digits.
    EXPECT_DEATH(
        {
            auto selected = selection_of(files);
            std::reverse(selected.first.pending_files->begin(), selected.first.pending_files->end());
            std::reverse(selected.second.begin(), selected.second.end());
            static_cast<void>(morvenic::impl::make_fold_plan(std::move(selected.first), std::move(selected.second)));
        },
        "wal_fold_plan\\.cpp:[0-9]+: an outcome is paired with another file of its writer");
#endif
}

TEST(wal_fold_plan, an_undecodable_entry_is_set_aside_and_its_writer_goes_on)
{
    struct damage_case {
        std::string name;
        std::vector<staged_file> files;
        std::vector<std::string> folded;
        std::vector<std::string> damaged;
    };
    // A damaged file differs from an unread one in that the run passes over it: with 2_1
    // undecodable, 2_0 and 2_2 are folded and 2_1 is reported. In the last case 2_0 is reported,
    // the unread 2_1 then stops the run, and 2_2 is left out of both lists.
    const std::vector<damage_case> cases = {
        {"alone", {{5, 0, read_as::undecodable}}, {}, {"w5_0"}},
        {"in the middle of a run", {{2, 0}, {2, 1, read_as::undecodable}, {2, 2}}, {"w2_0", "w2_2"}, {"w2_1"}},
        {"first of its writer, others untouched",
         {{5, 0, read_as::undecodable}, {5, 1}, {2, 0}},
         {"w2_0", "w5_1"},
         {"w5_0"}},
        {"before a gap, which still stops the run",
         {{2, 0, read_as::undecodable}, {2, 1, read_as::unread}, {2, 2}},
         {},
         {"w2_0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [inputs, outcomes] = selection_of(c.files);
        const auto plan = morvenic::impl::make_fold_plan(std::move(inputs), std::move(outcomes));
        EXPECT_EQ(plan.folded_paths, c.folded);
        std::vector<std::string> damaged;
        for (const auto& d : plan.damaged) {
            damaged.push_back(d.path);
            // As with folded entries, the ids of a damaged file come from its listing item; no
            // decoded header exists to take them from.
            EXPECT_EQ(d.path, "w" + std::to_string(d.writer_id) + "_" + std::to_string(d.sequence));
            EXPECT_EQ(d.reason, "WAL entry has bad magic");
        }
        EXPECT_EQ(damaged, c.damaged);
    }
}

} // namespace
