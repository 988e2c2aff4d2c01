// Which commit files of a branch's log folder the analysis lets go, which
// range files it refuses and why, over listings built by hand.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvenic_api/cleanup/gc_analysis.hpp"

namespace {

using morvenic_api::gc_options;
using morvenic_api::gc_report;
using morvlog::commit_file;

// Modification times are counted in nanoseconds, and this factor turns the whole seconds used in
// the cases into them.
constexpr std::int64_t second = 1'000'000'000;
// A fixed clock makes the age limits exact to the second, whenever the tests run. The value is
// 2e18, which still fits a signed 64-bit integer (about 9.2e18 at most).
constexpr std::int64_t now = 2'000'000'000LL * second;
// Counted in seconds, unlike the two constants above, because both the ages given to the file
// helper and the grace in the options are in seconds.
constexpr std::int64_t day = 86400;

// A file of id `id`, kind `kind` and hex field `hex`, `age` seconds old
// (no modification time when `age` is negative), of `size` bytes.
commit_file file(std::uint32_t id, char kind, std::uint32_t hex, std::int64_t age = 2 * day, std::uint64_t size = 10)
{
    // The id is padded to ten digits, so names sort as text in the order of their ids. For
    // example, id 3, kind p and hex 1 give 0000000003p00000001. The modification time starts out
    // unset.
    commit_file f{fmt::format("_morvenic_log/b/{:010}{}{:08x}.jsonl", id, kind, hex), size, std::nullopt};
    // Zero counts as a real age, that of a file written right now; only a negative one leaves the
    // time unset.
    if (age >= 0) {
        f.last_modified = now - age * second;
    }
    return f;
}

// Must use the same name format as the file helper, because expected stems are compared with what
// the analysis reads out of those paths.
std::string stem(std::uint32_t id, char kind, std::uint32_t hex)
{
    return fmt::format("{:010}{}{:08x}", id, kind, hex);
}

// Rows fill this aggregate by position. The trailing numbers convert into one another without
// complaint, so a field added or moved here must be added or moved in every row as well.
struct analysis_case {
    const char* name;
    // Written in id order for reading; the loop reverses a copy before the analysis sees it.
    std::vector<commit_file> listed;
    // Ids that must stay readable. Root 2 blocks the folded range, since that range covers ids 1
    // to 3.
    std::unordered_set<std::uint32_t> roots;
    // The third value is the retro window, counted back from the head. With the head at 4, a
    // window of 2 refuses the range ending at 3, while a window of 1 reaches exactly to it and
    // lets it go.
    gc_options options;
    // Compared as an ordered list, so a row must name its stems in ascending order, each one once.
    std::vector<std::string> candidates;
    // Each refusal reads reason@stem, and several are joined by commas without a space. A range
    // that is merely below the lowest level leaves no entry here.
    std::string refusals;
    // In these rows it equals the highest id of a c file, and is 0 when the folder holds none.
    std::uint64_t head_base;
    // The highest id of a range that was accepted; it stays 0 when every range is refused or too
    // low.
    std::uint64_t floor_base;
    // Counts range files whether or not they are used, so refused and too-low ones are included.
    // An o file with a zero hex field is a compaction marker and is not counted.
    std::int64_t carriers;
    std::int64_t below_level;
    // Old r files that are released. When releasing them would empty the folder, the row expects 0
    // here, not the number listed.
    std::int64_t reserves;
    std::int64_t unsettled_markers;
    // Only accepted ranges count here, so a refused one shows up in the carriers but not in this
    // number.
    std::size_t ranges;
};

// The shared listing: the p file of id 3 has hex field 1, the first id it covers, so it stands for
// ids 1 to 3. File 4 lies above the range and stays, as does the range file itself.
const std::vector<commit_file> folded{file(1, 'c', 0), file(2, 'c', 0), file(3, 'c', 0), file(3, 'p', 1),
                                      file(4, 'c', 0)};
const std::vector<std::string> first_three{stem(1, 'c', 0), stem(2, 'c', 0), stem(3, 'c', 0)};

TEST(gc_analysis, releases_what_settled_ranges_cover_and_refuses_the_rest)
{
    // Many rows sit exactly on a default limit, such as a day of grace, so changing a default
    // changes their expected results.
    const gc_options defaults{};
    // Neighbouring rows pin both sides of a limit. A range aged a day less one second is refused,
    // and one aged exactly a day is accepted. A compaction marker aged 1800 seconds still blocks,
    // while one aged 1801 does not; that marker is itself kept, so only files 1 and 3 go.
    const std::vector<analysis_case> cases{
        {"an empty folder", {}, {}, defaults, {}, "", 0, 0, 0, 0, 0, 0, 0},
        {"a settled level-1 range releases what it covers", folded, {}, defaults, first_three, "", 4, 3, 1, 0, 0, 0, 1},
        {"a level-0 range below the lowest level releases nothing",
         {file(1, 'c', 0), file(2, 'c', 0), file(2, 'o', 1), file(3, 'c', 0)},
         {},
         defaults,
         {},
         "",
         3,
         0,
         1,
         1,
         0,
         0,
         0},
        {"a range above the retro window is refused",
         folded,
         {},
         {1, day, 2, true},
         {},
         "inside_retro_window@0000000003p00000001",
         4,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a retro window reaching exactly the range lets it go",
         folded,
         {},
         {1, day, 1, true},
         first_three,
         "",
         4,
         3,
         1,
         0,
         0,
         0,
         1},
        {"a range younger than the grace is unsettled",
         {file(1, 'c', 0), file(2, 'c', 0), file(2, 'p', 1, day - 1), file(3, 'c', 0)},
         {},
         defaults,
         {},
         "unsettled@0000000002p00000001",
         3,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a range exactly the grace old qualifies",
         {file(1, 'c', 0), file(2, 'c', 0), file(2, 'p', 1, day), file(3, 'c', 0)},
         {},
         defaults,
         {stem(1, 'c', 0), stem(2, 'c', 0)},
         "",
         3,
         2,
         1,
         0,
         0,
         0,
         1},
        {"a range without a modification time is unsettled",
         {file(1, 'c', 0), file(2, 'p', 1, -1), file(3, 'c', 0)},
         {},
         defaults,
         {},
         "unsettled@0000000002p00000001",
         3,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a covered revert marker blocks the range",
         {file(1, 'c', 0), file(2, 'w', 0), file(3, 'c', 0), file(3, 'p', 1), file(4, 'c', 0)},
         {},
         defaults,
         {},
         "revert_marker@0000000003p00000001",
         4,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a covered revert anchor blocks the range",
         {file(1, 'c', 0), file(2, 'c', 0), file(2, 'p', 1), file(5, 'w', 2), file(6, 'c', 0)},
         {},
         defaults,
         {},
         "revert_anchor@0000000002p00000001",
         6,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a covered pinned base blocks the range",
         folded,
         {2},
         defaults,
         {},
         "pinned_root@0000000003p00000001",
         4,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a covered compaction in flight blocks the range",
         {file(1, 'c', 0), file(2, 'o', 0, 60), file(3, 'c', 0), file(3, 'p', 1), file(4, 'c', 0)},
         {},
         defaults,
         {},
         "compaction_in_flight@0000000003p00000001",
         4,
         0,
         1,
         0,
         0,
         0,
         0},
        {"a marker its compaction outlived by the locks' time to live blocks nothing and stays",
         {file(1, 'c', 0), file(2, 'o', 0, 1801), file(3, 'c', 0), file(3, 'p', 1), file(4, 'c', 0)},
         {},
         defaults,
         {stem(1, 'c', 0), stem(3, 'c', 0)},
         "",
         4,
         3,
         1,
         0,
         0,
         0,
         1},
        {"a marker exactly as old as the locks' time to live still blocks",
         {file(1, 'c', 0), file(2, 'o', 0, 1800), file(3, 'c', 0), file(3, 'p', 1), file(4, 'c', 0)},
         {},
         defaults,
         {},
         "compaction_in_flight@0000000003p00000001",
         4,
         0,
         1,
         0,
         0,
         0,
         0},
        {"two ranges over the same files release each file once",
         {file(1, 'c', 0), file(2, 'c', 0), file(2, 'p', 1), file(2, 'q', 1), file(3, 'c', 0)},
         {},
         defaults,
         {stem(1, 'c', 0), stem(2, 'c', 0)},
         "",
         3,
         2,
         2,
         0,
         0,
         0,
         2},
        {"files below a range's first id stay",
         {file(1, 'c', 0), file(2, 'c', 0), file(3, 'c', 0), file(3, 'p', 2), file(4, 'c', 0)},
         {},
         defaults,
         {stem(2, 'c', 0), stem(3, 'c', 0)},
         "",
         4,
         3,
         1,
         0,
         0,
         0,
         1},
        {"old r-kind files are reserves, young ones unsettled markers",
         {file(1, 'c', 0), file(2, 'r', 0), file(3, 'r', 0, 10), file(4, 'c', 0)},
         {},
         defaults,
         {stem(2, 'r', 0)},
         "",
         4,
         0,
         0,
         0,
         1,
         1,
         0},
        {"a folder that would be emptied keeps everything",
         {file(1, 'r', 0), file(2, 'r', 0)},
         {},
         defaults,
         {},
         "would_empty_branch@0000000002r00000000",
         0,
         0,
         0,
         0,
         0,
         0,
         0},
        {"refusals are listed in the order found",
         {file(1, 'c', 0), file(2, 'p', 1, 5), file(3, 'c', 0), file(4, 'p', 3, 5), file(5, 'c', 0)},
         {},
         defaults,
         {},
         "unsettled@0000000002p00000001,unsettled@0000000004p00000003",
         5,
         0,
         2,
         0,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new report for each row, because the analysis writes its counts and lists into the one
        // it is given and nothing from an earlier row may remain.
        gc_report report;
        report.branch = "b";
        // The listing comes in storage order; the analysis sorts it itself.
        auto listed = c.listed;
        std::reverse(listed.begin(), listed.end());
        // The refusals come back as the return value, while everything else is read from the
        // report.
        const auto refusals = morvenic_api::analyze_commit_files(listed, c.roots, c.options, now, report);
        EXPECT_EQ(report.candidate_stems, c.candidates);
        EXPECT_EQ(refusals, c.refusals);
        EXPECT_EQ(report.listed, static_cast<std::int64_t>(c.listed.size()));
        EXPECT_EQ(report.head_base, c.head_base);
        EXPECT_EQ(report.floor_base, c.floor_base);
        EXPECT_EQ(report.carriers, c.carriers);
        EXPECT_EQ(report.below_level, c.below_level);
        EXPECT_EQ(report.reserves, c.reserves);
        EXPECT_EQ(report.unsettled_markers, c.unsettled_markers);
        EXPECT_EQ(report.ranges.size(), c.ranges);
        EXPECT_EQ(report.candidate_files, static_cast<std::int64_t>(c.candidates.size()));
        // No row passes a size, so each file has the default 10 bytes; three candidates make 30.
        EXPECT_EQ(report.candidate_bytes, 10 * static_cast<std::int64_t>(c.candidates.size()));
        // Stops the test on a mismatch, since the loop below indexes the paths by the number of
        // expected stems.
        ASSERT_EQ(report.candidate_paths.size(), c.candidates.size());
        for (std::size_t i = 0; i < c.candidates.size(); ++i) {
            // Paths and stems must run in parallel: entry i of both lists names the same file.
            EXPECT_EQ(report.candidate_paths[i], "_morvenic_log/b/" + c.candidates[i] + ".jsonl");
        }
    }
}

// Checks the per-range summary with default options and no pinned roots. The folded listing has
// one accepted range, so exactly one summary is expected.
TEST(gc_analysis, summarises_each_used_range_by_stems)
{
    gc_report report;
    (void)morvenic_api::analyze_commit_files(folded, {}, {}, now, report);
    ASSERT_EQ(report.carrier_summaries.size(), 1u);
    EXPECT_EQ(report.carrier_summaries[0].stem, stem(3, 'p', 1));
    EXPECT_EQ(report.carrier_summaries[0].covered_stems, first_three);
    // Three covered files of 10 bytes each; the range file's own 10 bytes are not part of the sum.
    EXPECT_EQ(report.carrier_summaries[0].covered_bytes, 30);
}

TEST(parse_commit_base, reads_ten_leading_digits)
{
    // Ten digits are needed at the very start and whatever follows them is ignored, so nine
    // digits, a leading letter or a letter among the first ten give no value. 4294967295 is the
    // largest id that fits 32 bits.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"0000000007c00000000", 7u},   {"4294967295", 4294967295u},  {"000000001", std::nullopt},
        {"v000000001c", std::nullopt}, {"00000000x1", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(morvenic_api::parse_commit_base(text), expected);
    }
    // Ten proper digits that exceed 32 bits are an error, not a missing value: one more than the
    // largest id throws where malformed text returns nothing.
    EXPECT_THROW((void)morvenic_api::parse_commit_base("4294967296"), std::invalid_argument);
}

// Collection is switched on only by an exact word. A different case or a trailing space falls back
// to off, so a mistyped setting deletes nothing.
TEST(gc_mode, is_read_exactly)
{
    const std::vector<std::pair<const char*, morvenic_api::gc_mode>> cases{
        {nullptr, morvenic_api::gc_mode::off},       {"", morvenic_api::gc_mode::off},
        {"shadow", morvenic_api::gc_mode::shadow},   {"SHADOW", morvenic_api::gc_mode::off},
        {"collect", morvenic_api::gc_mode::collect}, {"collect ", morvenic_api::gc_mode::off},
        {"on", morvenic_api::gc_mode::collect},      {"On", morvenic_api::gc_mode::off},
    };
    for (const auto& [text, mode] : cases) {
        // The null case gets a label of its own, to keep it apart from the empty string in a
        // failure message.
        SCOPED_TRACE(text ? text : "(unset)");
        EXPECT_EQ(morvenic_api::gc_mode_from_text(text), mode);
    }
}

} // namespace
