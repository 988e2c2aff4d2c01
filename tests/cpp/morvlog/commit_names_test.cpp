/*
 * Checks the text form of commit file paths as plain values, without any storage. Paths are first
 * built from a branch, an id, a client and a kind, then their fields are read back or rewritten in
 * place. The later tests cover which names the checks accept, how names sort and which branch ids
 * may become folders. The tables hold independent cases, so rows can be added without touching the
 * loops.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "morvlog/commit/commit_file.hpp"

namespace {

using morvlog::commit_file;

TEST(commit_names, built_names)
{
    struct row {
        const char* branch;
        std::uint32_t id;
        std::uint32_t client;
        char kind;
        const char* path;
    };
    // The id fills ten decimal digits and the client eight hex digits, so id 42 with client 255
    // and kind w gives 0000000042w000000ff. The largest 32-bit value still fits both fields.
    const row rows[] = {
        {"_meta", 1, 0, 'c', "_morvenic_log/_meta/0000000001c00000000.jsonl"},
        {"b1", 4294967295u, 4294967295u, 'o', "_morvenic_log/b1/4294967295offffffff.jsonl"},
        {"b1", 42, 255, 'w', "_morvenic_log/b1/0000000042w000000ff.jsonl"},
        {"a\\b", 7, 0, 'm', "_morvenic_log/a/b/0000000007m00000000.jsonl"},
    };
    for (const auto& r : rows) {
        const auto f = commit_file::make(r.branch, r.id, r.client, r.kind);
        EXPECT_EQ(f.path, r.path);
        EXPECT_FALSE(f.size || f.last_modified);
        // The backslash branch becomes two folders, a/b, and only its path is checked.
        if (std::string(r.branch) != "a\\b") {
            EXPECT_EQ(f.commit_id(), r.id);
            EXPECT_EQ(f.client_id(), r.client);
            EXPECT_EQ(f.kind(), r.kind);
        }
    }
    EXPECT_EQ(morvlog::meta_first_commit_path(), "_morvenic_log/_meta/0000000001c00000000.jsonl");
}

TEST(commit_names, reading_names)
{
    // The stem is the 19 characters before the suffix: ten for the id, one for the kind, eight for
    // the client. An added .lz4 does not shift them.
    const commit_file lz4{"d/0000000012w0000abcd.jsonl.lz4", {}, {}};
    EXPECT_EQ(lz4.file_name(), "0000000012w0000abcd.jsonl.lz4");
    EXPECT_EQ(lz4.stem(), "0000000012w0000abcd");
    EXPECT_EQ(lz4.client_id(), 0xabcdu);
    EXPECT_EQ((commit_file{"d/0000000012w0000ABCD.jsonl", {}, {}}).client_id(), 0xabcdu);
    // The id is read up to its first non-digit: 00000000a9 gives 0, while a000000009 has no digit
    // to begin with and throws.
    EXPECT_EQ((commit_file{"d/00000000a9c00000000.jsonl", {}, {}}).commit_id(), 0u);
    EXPECT_THROW((commit_file{"d/a000000009c00000000.jsonl", {}, {}}).commit_id(), std::invalid_argument);
    EXPECT_THROW((commit_file{"d/0000000009czzzzzzzz.jsonl", {}, {}}).client_id(), std::invalid_argument);
    EXPECT_THROW((commit_file{"short", {}, {}}).stem(), std::out_of_range);

    // Both setters overwrite characters in place, so length and suffix stay as they are; client
    // 100 is written as hex 00000064.
    std::string p = "d/0000000012c00000000.jsonl.lz4";
    commit_file::set_kind(p, 'm');
    EXPECT_EQ(p, "d/0000000012m00000000.jsonl.lz4");
    commit_file::set_client_id(p, 100);
    EXPECT_EQ(p, "d/0000000012m00000064.jsonl.lz4");
}

TEST(commit_names, checks)
{
    struct row {
        const char* text;
        bool file_name;
        bool stem;
    };
    // The file name check looks at length and suffix, so 19 letters pass. The stem check also
    // looks at the kind: m passes where r and v do not.
    const row rows[] = {
        {"0000000012w0000abcd.jsonl", true, false}, {"x/0000000012w0000abcd.jsonl.lz4", true, false},
        {"000000012w0000abcd.jsonl", false, false}, {"0000000012w0000abcd.json", false, false},
        {"abcdefghijklmnopqrs.jsonl", true, false}, {"0000000012m0000abcd", false, true},
        {"0000000012r0000abcd", false, false},      {"0000000012v0000abcd", false, false},
        {"0000000012m0000abc", false, false},       {"0000000012m0000abcde", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(morvlog::is_commit_file_name(r.text), r.file_name) << r.text;
        EXPECT_EQ(morvlog::is_commit_stem(r.text), r.stem) << r.text;
    }
    // Names from storage get the full form check before their fields are read.
    EXPECT_FALSE(morvlog::is_well_formed_commit_file_name("abcdefghijklmnopqrs.jsonl"));
    // Ten digits can exceed a 32-bit id: 9999999999 is above 4294967295.
    EXPECT_FALSE(morvlog::is_well_formed_commit_file_name("9999999999c00000000.jsonl"));
    EXPECT_TRUE(morvlog::is_well_formed_commit_file_name("0000000012w0000abcd.jsonl"));
}

TEST(commit_names, range_markers_and_order)
{
    struct row {
        const char* name;
        bool marker;
    };
    // A marker needs both kind o and client 0; either one alone is not enough.
    const row rows[] = {{"0000000107o00000000.jsonl", true},
                        {"0000000107o00000064.jsonl", false},
                        {"0000000107c00000000.jsonl", false},
                        {"0000000107w00000000.jsonl", false},
                        {"0000000107u05f5e0ff.jsonl", false}};
    for (const auto& r : rows) {
        EXPECT_EQ((commit_file{r.name, {}, {}}).is_empty_range_marker(), r.marker) << r.name;
    }
    // The id decides first, so 9 with kind w sorts before 10 with kind c; for equal ids the kind
    // letter decides. Neighbours are compared both ways to show that the order is strict.
    const char* ordered[] = {"0000000009w00000001.jsonl", "0000000010c00000000.jsonl", "0000000010m00000000.jsonl",
                             "0000000010o00000000.jsonl", "0000000010u00000000.jsonl", "0000000010w00000000.jsonl"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(morvlog::commit_file_less({ordered[i], {}, {}}, {ordered[i + 1], {}, {}})) << ordered[i];
        EXPECT_FALSE(morvlog::commit_file_less({ordered[i + 1], {}, {}}, {ordered[i], {}, {}}));
    }
}

TEST(commit_names, branch_ids_from_records_stay_inside_the_log)
{
    // The id becomes a folder of the path, so a separator or a dot name would change where the
    // path leads.
    for (const char* bad : {"", ".", "..", "a/b", "..\\x", "a\nb"}) {
        EXPECT_ANY_THROW(morvlog::check_branch_id(bad)) << bad;
    }
    EXPECT_NO_THROW(morvlog::check_branch_id("_meta"));
    EXPECT_NO_THROW(morvlog::check_branch_id("f3c9a1e2-branch"));
}

} // namespace
