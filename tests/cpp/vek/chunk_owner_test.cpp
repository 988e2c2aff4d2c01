/*
 * Checks how a chunk name is resolved to the commit that holds it and to a path, and how tensor
 * metadata decides the way chunks are loaded. A chain lists commits from newest to oldest, and the
 * first chunk_set that names a chunk decides; a chunk in none of them belongs to the last commit.
 * The final test runs the same rules end to end, from stored version files through checkout and
 * open_tensor to the row values.
 */
#include <gtest/gtest.h>

#include "vek/chunk_owner.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/version_control.hpp"

namespace {

using namespace former_fixtures;

// The values are homes of {commit, key}, where an empty part means the listing commit or the
// tensor's own key. "own" is listed twice so that the order of the chain matters. The last commit
// has no set, as it takes whatever the others do not list.
std::vector<vek::commit_chunks> chain_of_three()
{
    std::vector<vek::commit_chunks> chain(3);
    chain[0].commit_id = "h";
    chain[1].commit_id = "m";
    chain[2].commit_id = "";
    chain[0].chunk_set = {{"own", {}}, {"moved", {"x", "k2"}}, {"elsewhere", {"x", ""}}};
    chain[1].chunk_set = {{"mid", {}}, {"own", {}}};
    return chain;
}

TEST(chunk_owner, the_newest_listing_commit_owns_a_chunk_and_says_where_it_lies)
{
    const auto chain = chain_of_three();
    struct case_ {
        std::string name;
        std::size_t owner;
        std::string path;
    };
    // "moved" is owned by commit 0 although its path lies under x: the owner is the commit that
    // lists the chunk, not the directory that stores it. The last commit's path has no "versions/"
    // prefix.
    for (const auto& c : std::vector<case_>{{"own", 0, "versions/h/k/chunks/own"},
                                            {"moved", 0, "versions/x/k2/chunks/moved"},
                                            {"elsewhere", 0, "versions/x/k/chunks/elsewhere"},
                                            {"mid", 1, "versions/m/k/chunks/mid"},
                                            {"unlisted", 2, "k/chunks/unlisted"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vek::chunk_owner(chain, c.name), c.owner);
        EXPECT_EQ(vek::chunk_path(chain, "k", c.name), c.path);
    }
}

TEST(chunk_owner, stored_names_that_leave_their_directory_are_refused)
{
    // The commit must be a single path component, so "a/b" is refused, and the key may be neither
    // absolute nor climb with "..".
    for (const auto& home : std::vector<vek::chunk_home>{{"..", ""}, {"a/b", ""}, {"x", "../k"}, {"x", "/etc"}}) {
        SCOPED_TRACE(home.commit_id + " " + home.key);
        std::vector<vek::commit_chunks> chain(2);
        chain[0].commit_id = "h";
        chain[0].chunk_set = {{"c", home}};
        EXPECT_THROW(vek::chunk_path(chain, "k", "c"), vek::dataset_corrupted);
    }
}

TEST(chunk_owner, loading_follows_the_tensor_metadata)
{
    vek::tensor_meta fixed;
    fixed.dtype = 9; // float32
    fixed.htype = vek::htype::generic;
    fixed.min_shape = fixed.max_shape = {3, 4};
    struct case_ {
        std::string what;
        std::function<void(vek::tensor_meta&)> change;
        std::int32_t samples;
        bool tiled;
        bool whole;
        bool fixed_shape;
    };
    // Apart from the first row, a case changes the metadata, count or tiling of a tensor that
    // qualifies for fixed_shape. The two results are independent: the largest int32 count sets
    // `whole` and keeps `fixed_shape`, chunk compression and tiling set `whole` and clear it, and
    // the remaining changes leave both false.
    for (const auto& c : std::vector<case_>{
             {"fixed", [](vek::tensor_meta&) {}, 10, false, false, true},
             {"lz4", [](vek::tensor_meta& m) { m.chunk_compression = 1; }, 10, false, true, false},
             {"tiled", [](vek::tensor_meta&) {}, 10, true, true, false},
             {"whole count", [](vek::tensor_meta&) {}, 2147483647, false, true, true},
             {"polygon", [](vek::tensor_meta& m) { m.htype = 14; }, 10, false, false, false},
             {"no shape", [](vek::tensor_meta& m) { m.min_shape.clear(); }, 10, false, false, false},
             {"str", [](vek::tensor_meta& m) { m.dtype = 11; }, 10, false, false, false},
             {"png", [](vek::tensor_meta& m) { m.sample_compression = 2; }, 10, false, false, false},
             {"sequence", [](vek::tensor_meta& m) { m.is_sequence = true; }, 10, false, false, false},
             {"link", [](vek::tensor_meta& m) { m.is_link = true; }, 10, false, false, false},
             {"link lz4",
              [](vek::tensor_meta& m) {
                  m.is_link = true;
                  m.chunk_compression = 1;
              },
              10, false, true, false},
         }) {
        SCOPED_TRACE(c.what);
        auto meta = fixed;
        c.change(meta);
        const auto loading = vek::loading_for(meta, c.samples, c.tiled);
        EXPECT_EQ(loading.whole, c.whole);
        EXPECT_EQ(loading.fixed_shape, c.fixed_shape);
    }
}

// A branch of two commits over the first: chunks written in each commit are
// read from where their commit put them.
TEST(chunk_owner, rows_of_a_tensor_read_from_the_commit_that_wrote_their_chunk)
{
    memory_dataset d("chain");
    const std::string first(vek::first_commit_id);
    d.put("version_control_info.json",
          former_writer::version_control_json({{"main", "c2"}},
                                              {{first, "", {"c1"}}, {"c1", first, {"c2"}}, {"c2", "c1", {}}}));
    d.put("versions/c2/dataset_meta.json", R"({"tensors": ["v"]})");
    d.put("versions/c2/v/tensor_meta.json", R"({"dtype": "int32", "length": 4})");
    // The pairs are a chunk and the last row it holds, so row n lies in chunk n + 1.
    d.put("versions/c2/v/chunks_index/unsharded",
          former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 1}, {3, 2}, {4, 3}}));
    // Chunk 4 is c2's own, while chunk 3 is read from c1 under the key "old", at
    // versions/c1/old/chunks/3. Chunk 1 is in no set and so falls to the first commit. The values
    // 10 to 13 differ, so a chunk read from the wrong place would show.
    d.put("versions/c2/v/chunk_set", "4,3:c1:old");
    d.put("versions/c1/v/chunk_set", "2");
    d.put("v/chunks/1", former_writer::plain_chunk({int32_sample(10)}));
    d.put("versions/c1/v/chunks/2", former_writer::plain_chunk({int32_sample(11)}));
    d.put("versions/c1/old/chunks/3", former_writer::plain_chunk({int32_sample(12)}));
    d.put("versions/c2/v/chunks/4", former_writer::plain_chunk({int32_sample(13)}));
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    ASSERT_EQ(checkpoint->chain, (std::vector<std::string>{"c2", "c1", ""}));
    const auto [tensor, error] = open_tensor(checkpoint, "v");
    ASSERT_FALSE(error);
    for (std::int32_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const auto got = read_row(*tensor, row);
        ASSERT_FALSE(got.error);
        EXPECT_EQ(got.data, int32_sample(10 + row).data);
    }
}

} // namespace
