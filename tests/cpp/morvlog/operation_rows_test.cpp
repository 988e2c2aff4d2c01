/*
 * Checks how log operations hold, count, remap and serialise the rows they touch, and how sequence
 * lengths are packed into runs. Many tests walk a table of cases: they build a set or an
 * operation, or decode one from a one-member JSON record, then compare its runs, its description
 * or the text it writes back. Small helpers flatten row sets into comparable pairs and make
 * datafile descriptors from literal metadata. No test depends on the result of another.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/run_set.hpp"
#include "morvlog/operations/sequence_summary.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "operation_test_support.hpp"

namespace {

using namespace morvenic::impl;
using operation_test::decode;
using runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Flattens a set into (first, length) pairs in the set's own order, so a comparison checks how the
// runs are split as well as which ids are present.
runs runs_of(const row_id_set& set)
{
    runs out;
    for (const auto& [first, length] : set.runs()) {
        out.emplace_back(first, length);
    }
    return out;
}

// Input ranges exclude their end, while expected runs carry a length: inserting {10, 20} gives the
// run {10, 10}.
struct insertion_case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // [first, end)
    runs expected;
    std::uint64_t total;
};

TEST(operation_rows, run_sets_keep_maximal_runs_and_exact_totals)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The cases cover touching, repeated, out-of-order, overlapping and contained ranges. In the
    // sixth, [1, 9) bridges three separate runs into 0 to 9, ten ids. Empty {3, 3} and reversed
    // {9, 4} add nothing.
    const std::vector<insertion_case> cases = {
        {{{5, 6}, {6, 7}, {7, 8}, {10, 11}}, {{5, 3}, {10, 1}}, 4},
        {{{5, 6}, {5, 6}}, {{5, 1}}, 1},
        {{{5, 6}, {7, 8}, {6, 7}}, {{5, 3}}, 3},
        {{{10, 20}, {0, 5}, {4, 12}}, {{0, 20}}, 20},
        {{{10, 20}, {12, 15}}, {{10, 10}}, 10},
        {{{0, 2}, {4, 6}, {8, 10}, {1, 9}}, {{0, 10}}, 10},
        {{{3, 3}, {9, 4}}, {}, 0},
        {{{20, 21}, {19, 20}}, {{19, 2}}, 2},
        {{{max - 1, max}, {max - 2, max - 1}}, {{max - 2, 2}}, 2},
    };
    for (const auto& c : cases) {
        row_id_set set;
        for (const auto& [first, end] : c.ranges) {
            set.insert_range(first, end);
        }
        EXPECT_EQ(runs_of(set), c.expected);
        // The total must count distinct ids, so overlaps may not be added twice: {10, 20} with
        // {12, 15} stays at 10.
        EXPECT_EQ(set.size(), c.total);
    }
    // The largest value itself is a value like any other.
    row_id_set top;
    // An exclusive end cannot lie past the largest value, so that id goes in through insert
    // instead of insert_range. Inserting it a second time must leave the size at 2.
    top.insert(max);
    top.insert(max - 1);
    top.insert(max);
    EXPECT_EQ(runs_of(top), (runs{{max - 1, 2}}));
    EXPECT_EQ(top.size(), 2U);
    EXPECT_TRUE(top.contains(max));
}

// When refused is true the expected runs are not looked at, as reading the list must throw.
struct stored_list_case {
    std::string list;
    runs expected;
    bool refused;
};

// Stored ranges up to the largest value read whole; ranges and values
// beyond it are refused instead of wrapping into a smaller or empty set.
TEST(operation_rows, stored_ranges_past_the_largest_value_are_refused)
{
    // A stored pair is [first, length], and its last id is first + length - 1. So [1, 2^64-1] ends
    // exactly at the largest id and is read, while [2, 2^64-1] ends one past it and is refused.
    // One bad range refuses the whole list, even after a valid 3.
    const std::vector<stored_list_case> ids = {
        {"[[18446744073709551614,2]]", {{18446744073709551614ULL, 2}}, false},
        {"[[18446744073709551615,1]]", {{18446744073709551615ULL, 1}}, false},
        {"[[0,18446744073709551615]]", {{0, 18446744073709551615ULL}}, false},
        {"[[5,0]]", {}, false},
        {"[[18446744073709551614,3]]", {}, true},
        {"[[18446744073709551615,2]]", {}, true},
        {"[[1,18446744073709551615]]", {{1, 18446744073709551615ULL}}, false},
        {"[[2,18446744073709551615]]", {}, true},
        {"[3,[18446744073709551615,18446744073709551615]]", {}, true},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.list);
        const auto parsed = icm::parse_json(c.list);
        if (c.refused) {
            EXPECT_THROW(row_id_set::from_json(parsed), icm::exception);
        } else {
            EXPECT_EQ(runs_of(row_id_set::from_json(parsed)), c.expected);
        }
    }
    // Row offsets have the same rule with a 32-bit limit. In [4294967200,4294967295] each number
    // fits on its own but their sum does not, so the range must be refused; a lone 4294967296 is
    // already too large.
    const std::vector<stored_list_case> offsets = {
        {"[[4294967294,2]]", {{4294967294ULL, 2}}, false},
        {"[4294967295]", {{4294967295ULL, 1}}, false},
        {"[[4294967295,2]]", {}, true},
        {"[[4294967200,4294967295]]", {}, true},
        {"[4294967296]", {}, true},
        {"[[4294967296,1]]", {}, true},
    };
    for (const auto& c : offsets) {
        SCOPED_TRACE(c.list);
        const auto parsed = icm::parse_json(c.list);
        if (c.refused) {
            EXPECT_THROW(row_offset_set::from_json(parsed), icm::exception);
            continue;
        }
        // The runs are copied by hand because runs_of takes only a row_id_set.
        runs got;
        const auto set = row_offset_set::from_json(parsed);
        for (const auto& [first, length] : set.runs()) {
            got.emplace_back(first, length);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(operation_rows, row_offsets_read_and_write_their_list)
{
    const auto op = decode(R"({"addCompaction":{"b":[{"blockId":4,"offsets":[0,[2,3]]}]}})");
    // A cast to a reference throws if the record decoded to another operation type, and at(0)
    // throws if it has no blocks. The block is a reference into op, which must stay alive.
    const auto& block = dynamic_cast<const add_compaction_op&>(*op).blocks.at(0);
    EXPECT_EQ(block.blockId, 4U);
    // The list mixes a single offset with a [first, length] pair: 0, then 2, 3 and 4, which makes
    // four offsets and leaves 1 out.
    EXPECT_EQ(block.offsets.size(), 4U);
    for (const std::uint32_t offset : {0U, 2U, 3U, 4U}) {
        EXPECT_TRUE(block.offsets.contains(offset)) << offset;
    }
    EXPECT_FALSE(block.offsets.contains(1));
}

struct remap_case {
    std::string record;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mapping;
    std::string written;
    std::string description;
};

// The first matching pair wins, and an id without a pair maps to itself.
std::uint64_t through(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& mapping, std::uint64_t id)
{
    for (const auto& [from, to] : mapping) {
        if (from == id) {
            return to;
        }
    }
    return id;
}

TEST(operation_rows, remapping_row_ids_rebuilds_the_set)
{
    // In the first case 1 maps to 0 and is dropped, while 2 and 3 both become 9 and count once, so
    // one row is left. In the second, two runs become the neighbours 100 to 103 and are written as
    // one pair.
    const std::vector<remap_case> cases = {
        // Deleted rows that no longer exist (0) leave the set.
        {R"({"deleteRows":{"rowIds":[[1,3]]}})",
         {{1, 0}, {2, 9}, {3, 9}},
         R"({"deleteRows":{"rowIds":[9]}})",
         "Deleted 1 rows"},
        {R"({"deleteRows":{"rowIds":[[5,3],10]}})",
         {{5, 100}, {6, 101}, {7, 102}, {10, 103}},
         R"({"deleteRows":{"rowIds":[[100,4]]}})",
         "Deleted 4 rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        auto op = decode(c.record);
        dynamic_cast<row_id_container_operation&>(*op).remap_row_ids(
            [&](std::uint64_t id) { return through(c.mapping, id); });
        EXPECT_EQ(op->to_json(), c.written);
        EXPECT_EQ(op->describe(), c.description);
    }
    // Updated rows keep every image, 0 included.
    row_id_set ids;
    for (const std::uint64_t id : {5U, 6U, 7U, 10U}) {
        ids.insert(id);
    }
    update_data_op update(ids, morvenic_core::datafile(), 3);
    EXPECT_EQ(update.describe(), "Updated 4 rows in column 3");
    // 6 joins 5, 10 becomes 0 and 7 stays, so four rows shrink to three: 0, 5 and 7.
    update.remap_row_ids([](std::uint64_t id) { return id == 6 ? 5 : (id == 10 ? 0 : id); });
    EXPECT_EQ(runs_of(update.rowIds), (runs{{0, 1}, {5, 1}, {7, 1}}));
    EXPECT_EQ(update.describe(), "Updated 3 rows in column 3");
}

TEST(operation_rows, heavy_remap_maps_ids_inside_moved_ranges_only)
{
    heavy_remap_op op;
    // Each entry is first old id, count, first new id. 105 lies 5 into the first range and gives
    // 500 + 5 = 505; 110 is just past its ten ids and is not mapped.
    op.mapping = {{100, 10, 500}, {200, 1, 7}};
    const std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, bool>>> cases = {
        {100, {500, true}}, {105, {505, true}}, {109, {509, true}}, {110, {0, false}},
        {99, {0, false}},   {0, {0, false}},    {200, {7, true}},   {201, {0, false}},
    };
    // The second half of the result tells whether the id was moved. It is needed because an
    // unmapped id also gives 0.
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(op.map_row_id(id), expected) << id;
    }
    EXPECT_EQ(heavy_remap_op().map_row_id(5), (std::pair<std::uint64_t, bool>{0, false}));
}

using run_triples = std::vector<nd::sequence_record::entry>;

TEST(operation_rows, sequence_runs_grow_by_appends)
{
    // An entry is length, offset of the run's first sequence, index of its last sequence. For 3,
    // 3, 5, 5, 2 the second run starts at 2 * 3 = 6 and the third at 6 + 2 * 5 = 16. Equal lengths
    // share a run only when adjacent, so 3, 5, 3 keeps three; a zero length moves no offset.
    const std::vector<std::pair<std::vector<std::uint32_t>, run_triples>> cases = {
        {{3, 3, 5, 5, 2}, {{3, 0, 1}, {5, 6, 3}, {2, 16, 4}}},
        {{3, 5, 3}, {{3, 0, 0}, {5, 3, 1}, {3, 8, 2}}},
        {{0, 4}, {{0, 0, 0}, {4, 0, 1}}},
    };
    for (const auto& [lengths, expected] : cases) {
        sequence_runs list;
        for (const auto length : lengths) {
            append_sequences(list, length);
        }
        EXPECT_EQ(run_triples(list.begin(), list.end()), expected);
    }
    // Offsets wrap modulo 2^32.
    sequence_runs wrapping;
    // The last run holds one sequence of length 1 at 4294967295, so the next one starts at 2^32,
    // which wraps to 0.
    wrapping.push_back({4294967295U, 0, 0});
    wrapping.push_back({1, 4294967295U, 1});
    append_sequences(wrapping, 5);
    EXPECT_EQ(wrapping.back(), (nd::sequence_record::entry{5, 0, 2}));
}

// Builds a descriptor from literal metadata. The row count goes into both the header shape and the
// datafile, and the sequence record is null unless given. The time is taken from the clock at each
// call, so text comparisons should use descriptors from one call.
morvenic_core::datafile stored_file(std::string path, std::uint64_t bytes, std::int32_t rows,
                                    std::unique_ptr<nd::sequence_record> sequence = {})
{
    const nd::type element_type(nd::dtype::float32, icm::shape{-1});
    return morvenic_core::datafile(
        storage::resource_meta{std::move(path), bytes, std::chrono::system_clock::now(), "etag"},
        nd::header_info(icm::shape{rows}, 0, false, false, std::move(sequence)),
        morvenic_core::chunk_datafile_format_v2{element_type}, rows);
}

std::unique_ptr<nd::sequence_record> sequence_of(run_triples entries)
{
    auto record = std::make_unique<nd::sequence_record>();
    for (const auto& e : entries) {
        record->sequences.push_back(e);
    }
    record->flag = 1;
    return record;
}

TEST(operation_rows, added_blocks_count_rows_and_bytes_of_their_files)
{
    // The operation adds up its files: 4 + 6 = 10 rows and 1000 + 24 = 1024 bytes.
    add_block_op op({stored_file("c/a", 1000, 4), stored_file("c/b", 24, 6)}, 3, 7);
    EXPECT_EQ(op.describe(), "Appended 10 rows to column 3");
    EXPECT_EQ(op.size_in_bytes(), 1024U);
    const auto text = op.to_json();
    const auto back = decode(text);
    EXPECT_EQ(back->to_json(), text);
    EXPECT_EQ(back->describe(), "Appended 10 rows to column 3");
    const auto written = icm::parse_json(text)["addBlock"];
    // Pins the order of the written members. These files carry no sequence record, so no "si"
    // member appears.
    EXPECT_EQ(written.keys(), (std::vector<std::string>{"d", "c", "b"}));

    // The older list of single descriptors reads into the same block.
    const auto legacy = "{\"addBlock\":{\"f\":[" + morvenic_core::datafile_to_json(op.datafiles[0]).dump() + "," +
                        morvenic_core::datafile_to_json(op.datafiles[1]).dump() + "],\"c\":3,\"b\":7}}";
    const auto from_legacy = decode(legacy);
    EXPECT_EQ(from_legacy->describe(), "Appended 10 rows to column 3");
    EXPECT_EQ(from_legacy->size_in_bytes(), 1024U);
    // Reading the older list and writing it again must give the current form, byte for byte.
    EXPECT_EQ(from_legacy->to_json(), text);
}

struct summary_case {
    std::vector<std::optional<run_triples>> files;
    std::string si; // empty: no "si"
};

TEST(operation_rows, added_blocks_summarise_the_sequences_of_their_files)
{
    // Later files continue the offsets and indexes of earlier ones. In the first case lengths 3, 3
    // and then 3, 5 give three 3s ending at index 2, and a 5 at offset 9. The summary stops at the
    // first file without a record, so nothing is written if that is the first file. A present but
    // empty record still gives "{}".
    const std::vector<summary_case> cases = {
        {{run_triples{{3, 0, 1}}, run_triples{{3, 0, 0}, {5, 3, 1}}}, "[[3,0,2],[5,9,3]]"},
        {{run_triples{{2, 0, 0}}, run_triples{{4, 0, 2}}}, "[[2,0,0],[4,2,3]]"},
        {{std::nullopt, run_triples{{4, 0, 2}}}, ""},
        {{run_triples{{2, 0, 0}}, std::nullopt, run_triples{{4, 0, 2}}}, "[[2,0,0]]"},
        {{run_triples{}}, "{}"},
    };
    for (const auto& c : cases) {
        std::vector<morvenic_core::datafile> files;
        for (const auto& runs_of_file : c.files) {
            files.push_back(stored_file("c/" + std::to_string(files.size()), 10, 3,
                                        runs_of_file ? sequence_of(*runs_of_file) : nullptr));
        }
        const add_block_op op(std::move(files), 1, 2);
        const auto written = icm::parse_json(op.to_json())["addBlock"];
        SCOPED_TRACE(op.to_json());
        if (c.si.empty()) {
            EXPECT_FALSE(written.contains("si"));
        } else {
            // Ends the test here if the member is absent, before the next line reads it.
            ASSERT_TRUE(written.contains("si"));
            EXPECT_EQ(written["si"].dump(), c.si);
        }
    }
}

TEST(operation_rows, updates_read_nested_and_flat_data_files)
{
    row_id_set ids;
    // The end is excluded, so this adds 5, 6 and 7, written as [5,3]; the lone 10 is written as a
    // bare number.
    ids.insert_range(5, 8);
    ids.insert(10);
    const update_data_op op(ids, stored_file("c/u", 77, 4), 3);
    EXPECT_EQ(op.size_in_bytes(), 77U);
    const auto text = op.to_json();
    const auto written = icm::parse_json(text)["updateData"];
    EXPECT_EQ(written["r"].dump(), "[[5,3],10]");
    EXPECT_EQ(decode(text)->to_json(), text);

    // An older record holds a first-form descriptor either under "f" or
    // flat, beside "r" and "c"; both read alike.
    const nd::type element_type(nd::dtype::float32, icm::shape{-1});
    // The members are kept without outer braces so the same text can be wrapped under "f" or
    // placed straight beside "r" and "c".
    const auto descriptor = std::string(R"("path":"P","checksum":"K","bytes":5,"format":{"t":"chunk",)") +
                            R"("s":{"t":"b","d":100},"d":{"c":null,"s":"png"}},"type":)" +
                            morvenic_core::nd_type_to_json(element_type).dump();
    const auto nested = decode(R"({"updateData":{"r":[[5,3],10],"c":3,"f":{)" + descriptor + "}}}");
    // The nested form is checked first because the flat one is then compared with it; two equally
    // wrong readings would otherwise agree.
    ASSERT_EQ(nested->describe(), "Updated 4 rows in column 3");
    const auto flat = decode(R"({"updateData":{"r":[[5,3],10],"c":3,)" + descriptor + "}}");
    EXPECT_EQ(flat->to_json(), nested->to_json());
    EXPECT_EQ(flat->size_in_bytes(), 5U);
    EXPECT_EQ(flat->describe(), "Updated 4 rows in column 3");
}

} // namespace
