/*
 * Checks the readers of the small index files for chunk ids, tiles and credential keys, and the
 * error classes. Files are built with former_writer or by hand, passed to a reader, and the
 * entries or lookups compared with expected values. Damaged input has two outcomes here: the chunk
 * id reader keeps the pairs that are whole, while the tile and credentials readers throw and leave
 * earlier content as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vek/chunk_id_encoder.hpp"
#include "vek/creds_encoder.hpp"
#include "vek/errors.hpp"
#include "vek/former_writer.hpp"
#include "vek/tile_map.hpp"

namespace {

using former_writer::bytes;
using entries_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Flattens the entries to plain pairs so that a whole list can be compared at once. The last row
// is signed here, which is why the expected values are cast before comparing.
std::vector<std::pair<std::uint64_t, std::int64_t>> entries_of(const vek::chunk_id_encoder& e)
{
    std::vector<std::pair<std::uint64_t, std::int64_t>> out;
    for (const auto& entry : e.entries) {
        out.emplace_back(entry.chunk_id, entry.last_row);
    }
    return out;
}

TEST(chunk_id_encoder, stored_versions_choose_the_integer_width)
{
    const entries_t written = {{10, 9}, {0xabcdef, 19}};
    // Both ids and the second last row exceed 32 bits, so these entries survive only when 8-byte
    // values are written and read.
    const entries_t wide = {{0xffffffffffffffffull, 9}, {1ull << 40, 1ull << 33}};
    struct version_case {
        const char* name;
        bytes file;
        entries_t expected;
        std::string version;
    };
    // Versions have to be compared part by part as numbers: as text, "2.10.0" would sort before
    // "2.7.5" and its width byte would be taken for data.
    const std::vector<version_case> cases = {
        {"2.7.5 has no width byte", former_writer::chunk_index("2.7.5", 0, written), written, "2.7.5"},
        {"2.7.6 with width 8", former_writer::chunk_index("2.7.6", 8, wide), wide, "2.7.6"},
        {"2.7.6 with width 4", former_writer::chunk_index("2.7.6", 4, written), written, "2.7.6"},
        {"width other than 8 means 4", former_writer::chunk_index("2.7.6", 5, written), written, "2.7.6"},
        {"3.0 is later than 2.7.5", former_writer::chunk_index("3.0", 8, wide), wide, "3.0"},
        {"2.10.0 is later than 2.7.5", former_writer::chunk_index("2.10.0", 4, written), written, "2.10.0"},
        {"2.7 is not later than 2.7.5", former_writer::chunk_index("2.7", 0, written), written, "2.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vek::chunk_id_encoder encoder;
        vek::read_chunk_id_encoder(encoder, c.file);
        EXPECT_EQ(encoder.version, c.version);
        std::vector<std::pair<std::uint64_t, std::int64_t>> expected;
        for (const auto& [id, last] : c.expected) {
            expected.emplace_back(id, static_cast<std::int64_t>(last));
        }
        EXPECT_EQ(entries_of(encoder), expected);
    }
}

TEST(chunk_id_encoder, short_files_and_incomplete_pairs_give_what_is_whole)
{
    // Two pairs take 16 bytes; the extra value makes 20 and leaves half a pair, which must be
    // dropped.
    bytes five_values = former_writer::chunk_index("2.7.5", 0, {{1, 4}, {2, 9}});
    former_writer::put_u32(five_values, 77);
    struct short_case {
        const char* name;
        bytes file;
        std::size_t entries;
    };
    // The first byte is the version's length. A 9 promises more than the two characters that
    // follow, while the 5 is satisfied but leaves nothing for the width byte that 2.7.6 calls for.
    const std::vector<short_case> cases = {
        {"empty file", {}, 0},
        {"version longer than the file", {9, '2', '.'}, 0},
        {"width byte missing", {5, '2', '.', '7', '.', '6'}, 0},
        {"twenty bytes of 32-bit values", five_values, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vek::chunk_id_encoder encoder;
        vek::read_chunk_id_encoder(encoder, c.file);
        EXPECT_EQ(encoder.entries.size(), c.entries);
    }
}

TEST(chunk_id_encoder, rows_map_to_chunks_and_local_indices)
{
    struct lookup_case {
        entries_t entries;
        std::int64_t row;
        std::int64_t part;
        std::int32_t samples;
        std::uint32_t local;
        std::string name;
    };
    // Each entry carries the last row of its chunk, inclusive, so {11, 19} covers rows 10 to 19.
    const entries_t three = {{10, 9}, {11, 19}, {12, 29}};
    // Chunks 2 and 3 both end at row 5, so that one row is spread over two chunks and the part
    // number chooses between them.
    const entries_t tiled = {{1, 4}, {2, 5}, {3, 5}, {4, 9}};
    // In the first list row 29 falls in chunk 12, rows 20 to 29, giving local index 9 of 10 and
    // the name "c". In the second, row 7 is the second of the four rows 6 to 9. Part 2 of row 5
    // has no chunk of its own: the lookup stays at chunk 3 with local index 1, one past its single
    // sample.
    const std::vector<lookup_case> cases = {
        {three, 0, 0, 10, 0, "a"}, {three, 10, 0, 10, 0, "b"}, {three, 29, 0, 10, 9, "c"}, {tiled, 5, 0, 1, 0, "2"},
        {tiled, 5, 1, 1, 0, "3"},  {tiled, 5, 2, 1, 1, "3"},   {tiled, 7, 0, 4, 1, "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " part " + std::to_string(c.part));
        vek::chunk_id_encoder encoder;
        vek::read_chunk_id_encoder(encoder, former_writer::chunk_index("2.7.6", 8, c.entries));
        const auto found = vek::chunk_id_encoder_lookup(encoder, c.row, c.part);
        EXPECT_EQ(found.samples, c.samples);
        EXPECT_EQ(found.local_index, c.local);
        EXPECT_EQ(found.chunk_name, c.name);
    }
}

TEST(chunk_id_encoder, names_are_lowercase_hexadecimal)
{
    // The names carry no prefix or padding, and 0 still gives one digit.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0"}, {255, "ff"}, {0x1000, "1000"}, {0xffffffffffffffffull, "ffffffffffffffff"}};
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vek::chunk_name_from_id({id, 0}), name);
    }
}

TEST(tile_map, worked_example_of_134_bytes_gives_two_rows_of_six_extents)
{
    const bytes file =
        former_writer::tiles_index("2.8.1", {{3, {1000, 700, 3}, {256, 256, 3}}, {8, {300, 20, 1}, {128, 16, 1}}});
    // 6 bytes of version, 16 for the two counts, and two entries of 56 bytes each.
    ASSERT_EQ(file.size(), 134u);
    vek::tile_map map;
    vek::read_tile_map(map, file);
    // The key is the row; the value joins the sample's extents and the tile's extents, in that
    // order.
    const vek::tile_map expected = {{3, {1000, 700, 3, 256, 256, 3}}, {8, {300, 20, 1, 128, 16, 1}}};
    EXPECT_EQ(map, expected);
    // Partly filled tiles count in full: 1000 / 256 rounds up to 4, 700 / 256 to 3, and 3 / 3 is
    // 1.
    EXPECT_EQ(vek::tiles_per_dimension(map.at(3)), (std::vector<std::uint32_t>{4, 3, 1}));
    EXPECT_EQ(vek::tiles_per_dimension(map.at(8)), (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST(tile_map, first_entry_of_a_row_wins_also_over_an_earlier_load)
{
    vek::tile_map map = {{1, {9, 9}}};
    // Row 2 comes twice and row 1 is already in the map, so only {10, 4} may be added.
    vek::read_tile_map(map, former_writer::tiles_index("1.0", {{2, {10}, {4}}, {2, {20}, {8}}, {1, {30}, {8}}}));
    const vek::tile_map expected = {{1, {9, 9}}, {2, {10, 4}}};
    EXPECT_EQ(map, expected);
}

TEST(tile_map, files_without_entries_add_nothing)
{
    bytes no_entries;
    // A version of length 0 and an entry count of 0, with no dimension count after them; this must
    // still be accepted.
    no_entries.push_back(0);
    former_writer::put_u64(no_entries, 0);
    for (const bytes& file : {bytes{}, no_entries}) {
        vek::tile_map map;
        vek::read_tile_map(map, file);
        EXPECT_TRUE(map.empty());
    }
}

TEST(tile_map, truncated_or_mutated_files_are_refused_and_change_nothing)
{
    const bytes file =
        former_writer::tiles_index("2.8.1", {{3, {1000, 700, 3}, {256, 256, 3}}, {8, {300, 20, 1}, {128, 16, 1}}});
    std::vector<std::pair<std::string, bytes>> cases;
    // Every prefix that still declares two entries but lacks some of them.
    for (std::size_t length = 1; length < file.size(); ++length) {
        cases.emplace_back("prefix " + std::to_string(length), bytes(file.begin(), file.begin() + length));
    }
    // Overwrites eight bytes, lowest first, in a copy of the file, so each case has a single
    // altered field.
    auto with_u64 = [&](std::size_t at, std::uint64_t value) {
        bytes mutated = file;
        for (int b = 0; b < 8; ++b) {
            mutated[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
        }
        return mutated;
    };
    // The version takes 6 bytes, which puts the entry count at offset 6 and the dimension count at
    // 14.
    cases.emplace_back("huge entry count", with_u64(6, 0xffffffffull));
    cases.emplace_back("huge dimensions", with_u64(14, 0xffffffffffffffffull));
    // At 16 bytes per dimension, 2^60 dimensions need 2^64 bytes, which wraps to 0 in 64 bits. An
    // entry would then seem to take only its 8 bytes of row number and to fit the file.
    cases.emplace_back("dimensions whose entry size wraps", with_u64(14, 1ull << 60));
    // Four dimensions make an entry 72 bytes, so two need 144 where only 112 are left.
    cases.emplace_back("one dimension too many", with_u64(14, 4));
    for (const auto& [name, bytes_] : cases) {
        SCOPED_TRACE(name);
        const bytes exact(bytes_.begin(), bytes_.end());
        // Row 100 appears in none of the files, so a size of 1 afterwards shows that nothing was
        // added before the throw.
        vek::tile_map map = {{100, {1, 1}}};
        EXPECT_THROW(vek::read_tile_map(map, exact), vek::dataset_corrupted);
        EXPECT_EQ(map.size(), 1u);
    }
}

TEST(creds_encoder, entries_are_read_in_place_and_rows_find_their_key)
{
    auto file = former_writer::creds_index("2.8.1", {{1, 99}, {2, 199}});
    ASSERT_EQ(file.size(), 1u + 5 + 16);
    // Four extra bytes are half a pair and must not count as an entry.
    for (std::size_t extra : {0, 4}) {
        SCOPED_TRACE(extra);
        bytes padded = file;
        padded.resize(file.size() + extra, 0xee);
        vek::creds_encoder encoder;
        encoder.assign(base::read_buffer::copy_of(std::span<const std::uint8_t>(padded)));
        ASSERT_EQ(encoder.size(), 2u);
        EXPECT_EQ(encoder.key_number(1), 2u);
        EXPECT_EQ(encoder.last_row(1), 199u);
        // The stored row is inclusive, so 99 still belongs to key 1. Row 250 lies past the last
        // entry and gets the last key.
        const std::vector<std::pair<std::int64_t, std::uint32_t>> rows = {{0, 1},   {50, 1},  {99, 1},
                                                                          {100, 2}, {150, 2}, {250, 2}};
        for (const auto& [row, key] : rows) {
            SCOPED_TRACE(row);
            EXPECT_EQ(encoder.key_number_for_row(row), key);
        }
    }
}

TEST(creds_encoder, empty_files_have_no_entries_and_short_ones_are_refused)
{
    vek::creds_encoder encoder;
    encoder.assign({});
    EXPECT_EQ(encoder.size(), 0u);
    // With no entries to search, the lookup answers 0.
    EXPECT_EQ(encoder.key_number_for_row(3), 0u);

    encoder.assign(
        base::read_buffer::copy_of(std::span<const std::uint8_t>(former_writer::creds_index("1.0", {{4, 9}}))));
    // Declares a version of seven characters, but only two follow.
    const bytes short_file = {7, '1', '.'};
    EXPECT_THROW(encoder.assign(base::read_buffer::copy_of(std::span<const std::uint8_t>(short_file))),
                 vek::dataset_corrupted);
    // The failed assign must keep the entries loaded before it, so key 4 is still found.
    EXPECT_EQ(encoder.key_number_for_row(0), 4u);
}

TEST(errors, classes_carry_their_fixed_texts_and_parameters)
{
    const vek::dataset_corrupted corrupted("Failed to load chunk.");
    // The reason passed in does not show in this text; it is found only among the parameters.
    EXPECT_STREQ(corrupted.what(), "dataset_corrupted");
    EXPECT_EQ(corrupted.parameters(),
              (base::exception_parameters{{"message", "Dataset is corrupted"}, {"reason", "Failed to load chunk."}}));

    const vek::dataset_not_found missing("mem://former/ds");
    EXPECT_STREQ(missing.what(), "Dataset 'mem://former/ds' not_found");
    EXPECT_EQ(missing.parameters(),
              (base::exception_parameters{{"resource", "mem://former/ds"}, {"reason", "dataset_meta.json not found"}}));

    const vek::link_tensor_shape_request_error link("images", "no shapes");
    EXPECT_STREQ(link.what(), "link_tensor_shape_request_failed");
    EXPECT_EQ(link.parameters(), (base::exception_parameters{{"resource", "images"}, {"message", "no shapes"}}));

    // Wrapped and rethrown, an error keeps its class.
    const auto wrapped = std::make_exception_ptr(vek::dataset_not_found("x"));
    EXPECT_TRUE(base::holds<vek::dataset_not_found>(wrapped));
    // The check matches base classes as a catch clause would, but not an unrelated class from the
    // same family.
    EXPECT_TRUE(base::holds<vek::exception>(wrapped));
    EXPECT_FALSE(base::holds<vek::dataset_corrupted>(wrapped));
}

} // namespace
