// The refusal reasons of the commit-file garbage collection and the records
// and text a pass reports.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/compaction/gc_refusals.hpp"

namespace {

TEST(gc_refusals, every_code_has_its_name_and_others_are_unknown)
{
    // The codes 0 to 6 have names; 7 is the first one past them and 0xFFFFFFFF the largest 32-bit
    // value, and both must give "unknown".
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "unsettled"},         {1, "inside_retro_window"},  {2, "pinned_root"},        {3, "revert_marker"},
        {4, "revert_anchor"},     {5, "compaction_in_flight"}, {6, "would_empty_branch"}, {7, "unknown"},
        {0xFFFFFFFFu, "unknown"},
    };
    for (const auto& [code, name] : cases) {
        // Adds the code to a failure message, since all cases share one assertion.
        SCOPED_TRACE(code);
        EXPECT_EQ(morvlog::gc_refusal_reason_name(code), name);
    }
}

TEST(gc_refusals, records_keep_the_stems_and_the_text_names_each_refusal)
{
    // The expected stem writes the first number in decimal and the second in hexadecimal: 40
    // becomes 0000000040 and 31 becomes 0000001f, joined by the kind letter.
    const auto range = morvlog::commit_file::make("b1", 40, 31, 'p');
    const auto marker = morvlog::commit_file{"_morvenic_log/b1/0000000035w00000010.jsonl.lz4", 10, 5};
    morvlog::gc_refusal_list list;
    EXPECT_EQ(morvlog::gc_refusals_text(list), "");
    morvlog::gc_add_refusal(list, range, morvlog::gc_refusal_reason::revert_marker, marker);
    // No causing file is given here, so the record's causing stem must stay empty.
    morvlog::gc_add_refusal(list, range, morvlog::gc_refusal_reason::unsettled);
    ASSERT_EQ(list.records.size(), 2U);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.records[0].refused_stem, "0000000040p0000001f");
    EXPECT_EQ(list.records[0].reason, 3);
    EXPECT_EQ(list.records[0].causing_stem, "0000000035w00000010");
    EXPECT_EQ(list.records[1].causing_stem, "");
    // Entries keep the order they were added in, and show the refused stem but not the causing
    // one.
    EXPECT_EQ(morvlog::gc_refusals_text(list), "revert_marker@0000000040p0000001f,unsettled@0000000040p0000001f");
}

TEST(commit_file_order, same_stem_with_either_extension_sorts_equal)
{
    const morvlog::commit_file plain{"_morvenic_log/b/0000000002c00000001.jsonl", {}, {}};
    const morvlog::commit_file packed{"_morvenic_log/b/0000000002c00000001.jsonl.lz4", {}, {}};
    // Both directions are checked because a single false result would also fit a strict order the
    // other way round.
    EXPECT_FALSE(morvlog::commit_file_less(plain, packed));
    EXPECT_FALSE(morvlog::commit_file_less(packed, plain));
}

} // namespace
