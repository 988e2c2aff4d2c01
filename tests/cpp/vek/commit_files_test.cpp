/*
 * Checks the parsers for the small files of a commit: the tensor list with its renames and hidden
 * tensors, the chunk set text and the binary sequence index. The tests feed literal input straight
 * to a parser and compare the resulting fields, or expect dataset_corrupted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "vek/commit_files.hpp"
#include "vek/errors.hpp"
#include "vek/former_writer.hpp"

namespace {

using names = std::vector<std::pair<std::string, std::string>>;

names listed(const std::vector<vek::listed_tensor>& tensors)
{
    names out;
    for (const auto& t : tensors) {
        out.emplace_back(t.name, t.key);
    }
    return out;
}

TEST(dataset_meta, renames_and_hidden_tensors)
{
    const auto meta = vek::read_dataset_meta(icm::parse_json(R"({
        "tensors": ["images", "_images_shape", "labels", "group/boxes"],
        "hidden_tensors": ["_images_shape"],
        "tensor_names": {"pictures": "images", "again": "images", "other": 3},
        "version": "2.8.1"})"));
    // The first rename of a key wins, so "again" is dropped, as is "other", whose value is not a
    // string. A key without a rename is its own name. The hidden tensor leaves the main list
    // although "tensors" names it.
    EXPECT_EQ(listed(meta.tensors),
              (names{{"pictures", "images"}, {"labels", "labels"}, {"group/boxes", "group/boxes"}}));
    EXPECT_EQ(listed(meta.hidden_tensors), (names{{"_images_shape", "_images_shape"}}));
}

TEST(dataset_meta, files_without_a_tensor_list_list_nothing)
{
    // The last text shows that a hidden name counts only if "tensors" lists it too.
    for (const char* text : {"null", "{}", "[]", R"({"tensors": "images"})", R"({"hidden_tensors": ["a"]})"}) {
        SCOPED_TRACE(text);
        const auto meta = vek::read_dataset_meta(icm::parse_json(text));
        EXPECT_TRUE(meta.tensors.empty());
        EXPECT_TRUE(meta.hidden_tensors.empty());
    }
}

TEST(dataset_meta, keys_that_leave_the_commit_directory_are_refused)
{
    // In the raw string the two backslashes are a JSON escape, so the key tested is a, one
    // backslash, b.
    for (const char* key : {"..", "../x", "a/../../b", "/abs", "a//b", R"(a\\b)", "", "a/"}) {
        SCOPED_TRACE(key);
        const std::string text = std::string(R"({"tensors": [")") + key + R"("]})";
        EXPECT_THROW((void)vek::read_dataset_meta(icm::parse_json(text)), vek::dataset_corrupted);
    }
    EXPECT_EQ(vek::tensor_directory("versions/c2/", "group/boxes"), "versions/c2/group/boxes/");
}

TEST(chunk_set, items_name_chunks_with_their_commit_and_key)
{
    std::unordered_map<std::string, vek::chunk_home> set = {{"old", {"c0", "k0"}}};
    // Entries already present win: "old" keeps c0, and the second a1 does not replace the first.
    // The empty item between the commas is skipped, which leaves four entries.
    vek::read_chunk_set(set, "a1,b2:c1,,c3:c2:img/x,a1:zz,old:c9");
    ASSERT_EQ(set.size(), 4u);
    EXPECT_EQ(set.at("a1").commit_id, "");
    EXPECT_EQ(set.at("b2").commit_id, "c1");
    EXPECT_EQ(set.at("b2").key, "");
    EXPECT_EQ(set.at("c3").commit_id, "c2");
    EXPECT_EQ(set.at("c3").key, "img/x");
    EXPECT_EQ(set.at("old").commit_id, "c0");
}

TEST(sequence_index, entries_of_twelve_bytes_follow_the_version)
{
    former_writer::bytes file = {5, '2', '.', '8', '.', '1'};
    // 2^40 does not fit 32 bits, so this entry shows that the value is read at its full eight
    // bytes.
    former_writer::put_u64(file, 1ull << 40);
    former_writer::put_u32(file, 3);
    former_writer::put_u64(file, 7);
    former_writer::put_u32(file, 9);
    file.push_back(0xaa); // a trailing remainder is ignored
    vek::sequence_encoder encoder;
    vek::read_sequence_encoder(encoder, file);
    EXPECT_EQ(encoder.version, "2.8.1");
    ASSERT_EQ(encoder.entries.size(), 2u);
    EXPECT_EQ(encoder.entries[0].value, 1ull << 40);
    EXPECT_EQ(encoder.entries[0].last_row, 3u);
    EXPECT_EQ(encoder.entries[1].value, 7u);
    EXPECT_EQ(encoder.entries[1].last_row, 9u);

    // The length byte promises nine characters and only one follows.
    const former_writer::bytes truncated = {9, '2'};
    EXPECT_THROW(vek::read_sequence_encoder(encoder, truncated), vek::dataset_corrupted);
    // The encoder still holds the earlier version, which reading an empty file must clear.
    vek::read_sequence_encoder(encoder, {});
    EXPECT_EQ(encoder.version, "");
}

} // namespace
