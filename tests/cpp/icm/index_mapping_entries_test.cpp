/*
 * Checks the two bulk readers of an index mapping, copy_entries for a window of consecutive
 * entries and map_entries for a list of positions, against entries written out by hand. One table
 * of selections, from plain kinds to nested chains and merges, feeds both tests, so a row added
 * there is read both ways. Neither test changes the selections, and the table is built anew for
 * each test.
 */
#include "icm/index_mapping_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mapping = icm::index_mapping_t<long>;
using narrow_mapping = icm::index_mapping_t<int>;

icm::vector<long> values(std::initializer_list<long> v)
{
    return icm::vector<long>(v.begin(), v.end());
}

mapping merged(std::initializer_list<mapping> parts)
{
    return mapping::merged(icm::vector<mapping>(parts.begin(), parts.end()));
}

struct entries_case {
    std::string name;
    mapping rows;
    // Every entry, written out.
    std::vector<long> entries;
};

// One selection of every kind, and the nestings a query result makes: a
// merged selection of per-chunk parts, and a chain over it.
std::vector<entries_case> cases()
{
    // Five parts, the third empty, give ten entries: 7, 3, 9 at positions 0 to 2, 20, 22, 24 at 3
    // to 5, 0, 1 at 6 and 7, and 4, 4 at 8 and 9. A chain that asks for position 9 therefore gets
    // 4.
    const mapping parts = merged({mapping::list(values({7, 3, 9})), mapping::slice(20, 26, 2), mapping(),
                                  mapping::trivial(2), mapping::repeated(4, 2)});
    return {
        {"trivial", mapping::trivial(5), {0, 1, 2, 3, 4}},
        {"slice", mapping::slice(3, 12, 4), {3, 7, 11}},
        {"descending slice", mapping::slice(9, 2, -3), {9, 6, 3}},
        {"list", mapping::list(values({5, 1, 5, 0})), {5, 1, 5, 0}},
        {"single index", mapping::single_index(8), {8}},
        {"repeated", mapping::repeated(6, 3), {6, 6, 6}},
        {"cast", mapping::cast(narrow_mapping::list(icm::vector<int>{4, 2, 9})), {4, 2, 9}},
        {"merged", parts, {7, 3, 9, 20, 22, 24, 0, 1, 4, 4}},
        {"chain over a merged selection",
         mapping::chain(parts, mapping::list(values({9, 0, 3, 5, 2, 3}))),
         {4, 7, 20, 24, 9, 20}},
        {"chain over a slice", mapping::chain(mapping::slice(100, 200, 10), mapping::slice(1, 9, 3)), {110, 140, 170}},
        {"chain of chains",
         mapping::chain(mapping::chain(mapping::list(values({50, 60, 70, 80})), mapping::slice(3, -1, -1)),
                        mapping::list(values({0, 3, 1}))),
         {80, 50, 70}},
        {"merged of chains",
         merged({mapping::chain(mapping::list(values({1, 2, 3})), mapping::list(values({2, 0}))),
                 mapping::chain(mapping::trivial(10), mapping::slice(4, 6, 1))}),
         {3, 1, 4, 5}},
    };
}

TEST(index_mapping_entries, windows_of_every_kind_copy_the_entries_in_order)
{
    for (const auto& test : cases()) {
        SCOPED_TRACE(test.name);
        // The loops below take their bounds from the written entries, so a size mismatch has to
        // end the test before windows are asked for that the selection does not have.
        ASSERT_EQ(test.rows.size(), test.entries.size());
        const std::size_t n = test.entries.size();
        // Every window, the empty ones and the whole selection included.
        for (std::size_t first = 0; first <= n; ++first) {
            for (std::size_t end = first; end <= n; ++end) {
                // One slot more than the window holds, filled with -99, a value no selection in
                // the table contains. For the empty window 2..2 it is the only slot, so the output
                // pointer still points at an element.
                std::vector<long> out(end - first + 1, -99);
                icm::copy_entries(test.rows, first, end, out.data());
                const std::vector<long> want(test.entries.begin() + first, test.entries.begin() + end);
                EXPECT_EQ(std::vector<long>(out.begin(), out.end() - 1), want) << first << ".." << end;
                EXPECT_EQ(out.back(), -99) << "wrote past the window " << first << ".." << end;
            }
        }
    }
}

TEST(index_mapping_entries, mapped_positions_read_the_entries_at_them)
{
    for (const auto& test : cases()) {
        SCOPED_TRACE(test.name);
        const auto n = static_cast<long>(test.entries.size());
        // Descending, repeated and ascending positions, looked up apart and
        // in place.
        std::vector<long> positions;
        // For five entries the positions become 4, 2, 0, then 0, 0, then 0 to 4. Position 0 is
        // valid since no selection in the table is empty.
        for (long p = n - 1; p >= 0; p -= 2) {
            positions.push_back(p);
        }
        positions.push_back(0);
        positions.push_back(0);
        for (long p = 0; p < n; ++p) {
            positions.push_back(p);
        }
        // Worked out before the in-place call below, which overwrites the positions.
        std::vector<long> want;
        for (const long p : positions) {
            want.push_back(test.entries[static_cast<std::size_t>(p)]);
        }
        std::vector<long> out(positions.size());
        icm::map_entries(test.rows, positions.data(), positions.size(), out.data());
        EXPECT_EQ(out, want);
        // Input and output are the same array here, so a position must be read before its slot is
        // written.
        icm::map_entries(test.rows, positions.data(), positions.size(), positions.data());
        EXPECT_EQ(positions, want);
    }
}

} // namespace
