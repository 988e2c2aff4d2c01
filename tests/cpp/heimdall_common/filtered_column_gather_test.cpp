/*
 * Reads filtered columns over a large source and compares them with values worked out from the
 * selected row numbers alone. selections() supplies mappings of different shapes, entries_of()
 * expands a mapping into row numbers, and expected_rows() turns those into the values a correct
 * read must show. The source can be told to serve its blocks in pieces, so that gathering across
 * piece borders is covered too. A recording allocator shows whether the values were written into
 * the caller's memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

// Reads of many selected rows copy them out of the fetched blocks at once.
// Every read is checked against the values the test column holds (row r of
// the scalar column is 100 + r; row r of the wide column holds r * 10 ...).
namespace {

using heimdall_common_test::hundreds;
using heimdall_common_test::row_elements;
using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using mapping = icm::index_mapping_t<long>;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

// Valid rows are 0 to 29999. The number 30000 itself, one past the last, is the marker for a
// missing row.
constexpr std::int64_t source_rows = 30000;

// The step may be negative: every(29999, -7, 300) runs down from 29999 to 27906.
icm::vector<long> every(long first, long step, long count)
{
    icm::vector<long> rows;
    for (long i = 0; i < count; ++i) {
        rows.push_back(first + i * step);
    }
    return rows;
}

// Keeps the order of the parts and any repeated rows, as the tests rely on both.
icm::vector<long> joined(std::initializer_list<icm::vector<long>> parts)
{
    icm::vector<long> rows;
    for (const auto& part : parts) {
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

// Rows {5, 30000} give {105, null}: the marker becomes an empty value and is not looked up.
values expected_rows(const std::vector<long>& rows)
{
    values out;
    for (const long r : rows) {
        out.emplace_back(r == source_rows ? std::nullopt : std::optional<std::int64_t>(100 + r));
    }
    return out;
}

// Memory for one read, recorded so that a test can see where the values
// landed.
class recording_allocator final : public nd::array_allocator {
public:
    // The block carries shared ownership of its memory. Only the bare address is recorded, so the
    // list of blocks does not keep the memory alive and serves for comparing addresses.
    nd::destination_block allocate(std::uint64_t bytes, nd::dtype, const icm::shape&) override
    {
        auto memory = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
        blocks.push_back(memory.get());
        return {memory.get(), bytes, memory};
    }
    // Passes the block's owner on to the buffer, so the memory lives as long as the array that
    // shows it.
    nd::array wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape) override
    {
        return nd::adapt_buffer(base::read_buffer(block.data, block.length, block.owner), shape, dtype);
    }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    // The columns read with this allocator hold int64 values, so the string calls just return
    // empty results.
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }

    std::vector<const std::uint8_t*> blocks;
};

struct selection_case {
    std::string name;
    mapping rows;
};

// Dense and scattered selections of every kind a query result makes: lists
// in and out of order, merged per-chunk parts, slices, repeats, several far
// runs and the missing-row marker.
std::vector<selection_case> selections()
{
    // The parts follow one another in the merged mapping: 900 even rows, 200 rows of a slice and
    // 300 descending rows, 1400 entries in all.
    const mapping parts = mapping::merged(icm::vector<mapping>{
        mapping::list(every(0, 2, 900)), mapping::slice(5000, 5600, 3), mapping::list(every(29999, -7, 300))});
    // The first 500 rows climb from 17 to 6504. The rest are reversed and fall from 26004 to 6517,
    // so the list jumps once and then runs backwards.
    icm::vector<long> shuffled = every(17, 13, 2000);
    std::reverse(shuffled.begin() + 500, shuffled.end());
    return {
        {"ascending list", mapping::list(every(3, 2, 5000))},
        {"list out of order with repeats", mapping::list(joined({shuffled, every(17, 13, 40)}))},
        {"merged parts", parts},
        {"slice of step 3", mapping::slice(10, 29000, 3)},
        {"descending slice", mapping::slice(29990, 100, -5)},
        {"one row repeated", mapping::repeated(777, 500)},
        {"few rows far apart", mapping::list(icm::vector<long>{0, 29999, 15000})},
        {"runs far apart", mapping::list(joined({every(0, 5, 400), every(20000, 3, 300), every(9000, 1, 100)}))},
        {"with the marker", mapping::list(joined({every(29000, 1, 1000), {source_rows}, every(29500, 2, 10)}))},
    };
}

// Expands the mapping entry by entry through its index operator, giving the row numbers that the
// read is checked against.
std::vector<long> entries_of(const mapping& m)
{
    std::vector<long> out;
    for (std::size_t i = 0; i < m.size(); ++i) {
        out.push_back(m[i]);
    }
    return out;
}

TEST(filtered_column_gather, selections_of_every_kind_read_the_rows_they_show)
{
    // Runs the whole table twice, with the setting at 0 and at 4096, because rows next to each
    // other in the result may then come from different pieces.
    for (const std::int64_t pieces : {0, 4096}) {
        for (const auto& test : selections()) {
            SCOPED_TRACE(test.name + (pieces != 0 ? " from blocks in pieces" : ""));
            const auto c = scalar_column("c", hundreds(source_rows));
            c->set_range_pieces(pieces);
            const auto filtered = heimdall_common::make_filtered_column(c, test.rows);
            const auto entries = entries_of(test.rows);
            const auto n = static_cast<std::int64_t>(entries.size());
            // The whole selection and a window inside it.
            for (const auto& [start, end] : {std::pair<std::int64_t, std::int64_t>{0, n}, {n / 3, n - n / 4}}) {
                // The window starts and ends inside the selection. For the 1400 merged entries it
                // is 466 to 1050, which begins in the first part and ends in the second.
                const nd::array result = await(filtered->request_range(start, end, {}, nullptr));
                const std::vector<long> shown(entries.begin() + start, entries.begin() + end);
                EXPECT_EQ(result.dtype(), nd::dtype::int64);
                EXPECT_EQ(result.shape()[0], end - start);
                EXPECT_EQ(row_values(result), expected_rows(shown)) << start << ".." << end;
            }
        }
    }
}

TEST(filtered_column_gather, a_result_filtered_again_reads_through_both_selections)
{
    const auto c = scalar_column("c", hundreds(source_rows));
    c->set_range_pieces(1000);
    // Positions 0 to 4999 show rows 29000 down to 14003 in steps of 3, and positions 5000 to 7999
    // show rows 0 to 2999.
    const auto first = heimdall_common::make_filtered_column(
        c, mapping::merged(icm::vector<mapping>{mapping::list(every(29000, -3, 5000)), mapping::trivial(3000)}));
    // Walks the odd positions backwards from 7999 to 1, so the read crosses from the second part
    // into the first.
    const auto again = heimdall_common::make_filtered_column(first, mapping::slice(7999, 0, -2));
    std::vector<long> shown;
    for (long p = 7999; p > 0; p -= 2) {
        // Position 7999 is row 2999, 5001 is row 1, 4999 is row 14003 and 1 is row 28997.
        shown.push_back(p < 5000 ? 29000 - 3 * p : p - 5000);
    }
    EXPECT_EQ(row_values(await(again->request_range(0, again->size(), {}, nullptr))), expected_rows(shown));
}

TEST(filtered_column_gather, scalar_rows_land_in_the_callers_memory)
{
    struct case_t {
        const char* name;
        icm::vector<long> rows;
        bool lands;
    };
    const std::vector<case_t> cases = {
        {"dense", every(1, 2, 10000), true},
        {"one run of scattered rows", every(5, 40, 700), true},
        {"several runs", joined({every(0, 5, 400), every(20000, 3, 300)}), true},
        // The null row is not a number: the rows are read as a view.
        {"with the marker", joined({every(29000, 1, 100), {source_rows}}), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto c = scalar_column("c", hundreds(source_rows));
        c->set_range_pieces(4096);
        // The mapping gets a copy of the rows, because the expected values are computed from them
        // after the read.
        const auto filtered = heimdall_common::make_filtered_column(c, mapping::list(icm::vector<long>(test.rows)));
        const auto allocator = std::make_shared<recording_allocator>();
        const nd::array result = await(filtered->request_range(0, filtered->size(), {}, allocator));
        EXPECT_EQ(row_values(result), expected_rows({test.rows.begin(), test.rows.end()}));
        if (test.lands) {
            // One block must hold the whole result, even when the rows come from several distant
            // runs or from many pieces.
            ASSERT_EQ(allocator->blocks.size(), 1u);
            ASSERT_TRUE(result.is_contiguous());
            // The result starts at the recorded address and spans 8 bytes a row, so the values
            // were gathered straight into that block and not copied there from elsewhere.
            EXPECT_EQ(result.data().data(), allocator->blocks.front());
            EXPECT_EQ(result.data().size(), test.rows.size() * sizeof(std::int64_t));
        } else {
            // The allocator must not be asked at all in this case, not merely have its block left
            // unused.
            EXPECT_TRUE(allocator->blocks.empty());
        }
    }
}

TEST(filtered_column_gather, rows_of_several_values_copy_out_in_selection_order)
{
    const auto c = heimdall_common_test::wide_column("c", 5000, 3);
    c->set_range_pieces(700);
    // 1500 rows run down from 4999 to 2001, then come rows 10 to 29, then row 10 twice more. Row
    // 10 therefore appears three times and has to be copied out each time.
    const icm::vector<long> rows = joined({every(4999, -2, 1500), every(10, 1, 20), {10, 10}});
    const auto filtered = heimdall_common::make_filtered_column(c, mapping::list(icm::vector<long>(rows)));
    const nd::array result = await(filtered->request_range(0, filtered->size(), {}, nullptr));
    std::vector<std::vector<std::int64_t>> expected;
    std::vector<std::int64_t> flat;
    for (const long r : rows) {
        // Row r holds three values, so row 10 gives 100, 101 and 102.
        expected.push_back({r * 10, r * 10 + 1, r * 10 + 2});
        flat.insert(flat.end(), expected.back().begin(), expected.back().end());
    }
    EXPECT_EQ(row_elements(result), expected);
    // Copied out in one pass, as numpy conversions and evaluation do.
    std::vector<std::int64_t> copied(flat.size() + 1, -1);
    // The byte count leaves out the extra element at the end of the buffer, which was set to -1
    // and must still be -1 afterwards. A copy that ran too far would overwrite it.
    nd::impl::copy_array_data(result, reinterpret_cast<std::uint8_t*>(copied.data()), flat.size() * 8);
    EXPECT_EQ(std::vector<std::int64_t>(copied.begin(), copied.end() - 1), flat);
    EXPECT_EQ(copied.back(), -1);
    // Evaluation has to produce the same values in the same order as the direct copy.
    const nd::array dense = nd::eval(result);
    EXPECT_EQ(heimdall_common_test::elements(dense), flat);
}

} // namespace
