#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "icm/roaring.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/index/inverted/inverted_lookup.hpp"
#include "nd/kinds/vector_array.hpp"

namespace {

using morvenic::impl::bit_matches;
using morvenic::impl::id_matches;
using morvenic::impl::listed_matches;
using morvenic::impl::part_matches;
using morvenic::impl::rank_matches;
using morvenic::impl::row_id_index;
using morvenic::impl::row_ids;

std::uint64_t id(std::uint32_t segment, std::uint32_t offset)
{
    return row_id_index::make_row_id(segment, offset);
}

// Three segments, rows deleted in two of them and a current segment with
// pending rows.
row_id_index container_rows()
{
    row_id_index index;
    index.add_run(9, 20000);
    index.add_run(4, 3000);
    index.add_run(77, 50);
    for (std::uint32_t offset = 100; offset < 20000; offset += 7) {
        index.erase(id(9, offset));
    }
    index.erase(id(4, 0));
    index.erase(id(4, 2999));
    index.open_segment();
    index.append(500);
    return index;
}

// Row id to position by walking every position.
std::map<std::uint64_t, std::uint64_t> positions_by_walk(const row_id_index& index)
{
    std::map<std::uint64_t, std::uint64_t> out;
    for (std::uint64_t p = 0; p < index.size(); ++p) {
        out[index.row_id_at(p)] = p;
    }
    return out;
}

std::vector<std::uint64_t> ids_of(const icm::roaring& set)
{
    std::vector<std::uint64_t> out;
    for (const std::uint64_t v : set) {
        out.push_back(v);
    }
    return out;
}

struct conversion_case {
    std::string name;
    // Every k-th candidate id is searched, shuffled or in order.
    std::uint32_t every;
    bool shuffled;
};

// The candidates: every id the runs ever had, deleted ones included, plus
// ids of a segment without a run.
std::vector<std::uint64_t> candidates(const row_id_index& index)
{
    std::vector<std::uint64_t> out;
    for (std::uint32_t o = 0; o < 20000; ++o) {
        out.push_back(id(9, o));
    }
    for (std::uint32_t o = 0; o < 3000; ++o) {
        out.push_back(id(4, o));
    }
    for (std::uint32_t o = 0; o < 60; ++o) {
        out.push_back(id(77, o));
    }
    for (std::uint32_t o = 0; o < 510; ++o) {
        out.push_back(id(index.current_segment(), o));
    }
    out.push_back(id(12345, 3));
    return out;
}

TEST(row_ids_to_row_sets, gives_the_positions_of_the_live_ids_whatever_their_order_and_density)
{
    const row_id_index index = container_rows();
    const auto expected_positions = positions_by_walk(index);
    const auto all = candidates(index);
    for (const conversion_case& c : std::vector<conversion_case>{{"every id in order", 1, false},
                                                                 {"every id shuffled", 1, true},
                                                                 {"dense shuffled", 3, true},
                                                                 {"sparse shuffled", 997, true},
                                                                 {"sparse in order", 997, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> picked;
        for (std::size_t k = 0; k < all.size(); k += c.every) {
            picked.push_back(all[k]);
        }
        if (c.shuffled) {
            std::mt19937 rng(17);
            std::shuffle(picked.begin(), picked.end(), rng);
        }
        // Two searches for part 0 overlapping, the tail for part 1.
        const std::size_t half = picked.size() / 2;
        std::vector<row_ids> found{row_ids(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(half + 5)),
                                   row_ids(picked.begin() + static_cast<std::ptrdiff_t>(half), picked.end())};
        std::vector<row_ids> tail{{}, row_ids(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(half))};
        const auto sets = morvenic::impl::row_ids_to_row_sets(index, {2, 0}, found, tail);
        ASSERT_EQ(sets.size(), 2u);
        std::set<std::uint64_t> want0;
        for (const std::uint64_t i : picked) {
            if (const auto it = expected_positions.find(i); it != expected_positions.end()) {
                want0.insert(it->second);
            }
        }
        std::set<std::uint64_t> want1;
        for (std::size_t k = 0; k < half; ++k) {
            if (const auto it = expected_positions.find(picked[k]); it != expected_positions.end()) {
                want1.insert(it->second);
            }
        }
        EXPECT_EQ(ids_of(sets[0]), std::vector<std::uint64_t>(want0.begin(), want0.end()));
        EXPECT_EQ(ids_of(sets[1]), std::vector<std::uint64_t>(want1.begin(), want1.end()));
    }
}

TEST(row_ids_to_row_sets, positions_past_two_to_the_32_land_in_their_own_bucket)
{
    row_id_index index;
    index.add_run(5, 0xFFFFFFF0u);
    index.add_run(6, 0x40u);
    std::vector<row_ids> found{{id(6, 0x3F), id(5, 3), id(6, 0x10), id(5, 0xFFFFFFEFu), id(6, 0x10)}};
    std::vector<row_ids> tail;
    const auto sets = morvenic::impl::row_ids_to_row_sets(index, {1}, found, tail);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(ids_of(sets[0]),
              (std::vector<std::uint64_t>{3, 0xFFFFFFEFu, 0xFFFFFFF0ull + 0x10, 0xFFFFFFF0ull + 0x3F}));
}

struct bits_case {
    std::string name;
    std::uint64_t first_id;
    std::uint64_t block_rows;
    // Every k-th block position matches.
    std::uint32_t every;
};

// Matches given as block position bits or lists land at the positions of
// their row ids: at once for blocks whose rows are all live, through the ids
// for blocks with deleted rows, ids of another segment or past the run.
TEST(part_matches_to_row_sets, gives_for_block_positions_the_positions_their_row_ids_give)
{
    const row_id_index index = container_rows();
    const auto expected_positions = positions_by_walk(index);
    for (const bits_case& c : std::vector<bits_case>{
             {"live block of the second run", id(4, 1), 2998, 1},
             {"live block, every third row", id(4, 1), 2998, 3},
             {"live rows before the first deletion", id(9, 0), 100, 2},
             {"block with deleted rows", id(9, 0), 20000, 5},
             {"block past the run's end", id(77, 10), 50, 1},
             {"pending rows of the current segment", id(index.current_segment(), 0), 500, 7},
         }) {
        SCOPED_TRACE(c.name);
        bit_matches dense;
        dense.first_id = c.first_id;
        dense.block_rows = c.block_rows;
        dense.bits.assign((c.block_rows + 63) / 64, 0);
        std::set<std::uint64_t> want;
        for (std::uint64_t p = 0; p < c.block_rows; p += c.every) {
            dense.bits[p / 64] |= std::uint64_t{1} << (p % 64);
            if (const auto it = expected_positions.find(c.first_id + p); it != expected_positions.end()) {
                want.insert(it->second);
            }
        }
        // A listed search of the same block: positions 1, 1 + 2k, ...
        listed_matches listed;
        listed.first_id = c.first_id;
        listed.block_rows = c.block_rows;
        icm::vector<std::int32_t> listed_positions;
        for (std::uint64_t p = 1; p < c.block_rows; p += 2 * c.every) {
            listed_positions.push_back(static_cast<std::int32_t>(p));
            if (const auto it = expected_positions.find(c.first_id + p); it != expected_positions.end()) {
                want.insert(it->second);
            }
        }
        listed.count = listed_positions.size();
        listed.lists.push_back(nd::impl::make_vector_array(std::move(listed_positions)));
        // An id search of the same row set joins the bits.
        id_matches ids;
        ids.ids = {id(77, 3), id(9, 100), id(4, 5)};
        for (const std::uint64_t i : ids.ids) {
            if (const auto it = expected_positions.find(i); it != expected_positions.end()) {
                want.insert(it->second);
            }
        }
        std::vector<part_matches> found;
        found.push_back(std::move(dense));
        found.push_back(std::move(ids));
        found.push_back(std::move(listed));
        std::vector<row_ids> tail;
        const auto sets = morvenic::impl::part_matches_to_row_sets(index, {3}, found, tail);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(ids_of(sets[0]), std::vector<std::uint64_t>(want.begin(), want.end()));
    }
}

// Several searches giving bits, over live blocks that follow each other (at
// positions that are not multiples of 64), leave gaps or lie far apart, give
// the positions of their row ids, as one part's parts and as separate parts.
TEST(part_matches_to_row_sets, bits_of_several_blocks_give_the_positions_of_their_rows)
{
    row_id_index index;
    index.add_run(3, 1000);
    index.add_run(8, 70000);
    index.add_run(5, 200);
    const auto expected_positions = positions_by_walk(index);
    struct block {
        std::uint64_t first_id;
        std::uint64_t rows;
        std::uint32_t every;
    };
    struct several_case {
        std::string name;
        std::vector<block> blocks;
    };
    const std::vector<several_case> cases = {
        {"neighbours at unaligned positions", {{id(3, 0), 333, 2}, {id(3, 333), 667, 3}, {id(8, 0), 70000, 5}}},
        {"neighbours out of order", {{id(8, 100), 900, 1}, {id(8, 0), 100, 1}}},
        {"a small gap between neighbours", {{id(3, 0), 500, 4}, {id(3, 600), 300, 2}}},
        {"neighbours and one far off", {{id(8, 100), 900, 1}, {id(8, 0), 100, 1}, {id(5, 0), 200, 7}}},
        {"far apart", {{id(3, 10), 40, 1}, {id(5, 150), 50, 2}}},
        {"a gap between neighbours", {{id(3, 0), 500, 4}, {id(8, 30000), 64, 1}, {id(8, 30100), 300, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::uint64_t> want;
        std::vector<part_matches> found;
        for (const auto& b : c.blocks) {
            bit_matches m;
            m.first_id = b.first_id;
            m.block_rows = b.rows;
            m.bits.assign((b.rows + 63) / 64, 0);
            for (std::uint64_t p = 0; p < b.rows; p += b.every) {
                m.bits[p / 64] |= std::uint64_t{1} << (p % 64);
                want.insert(expected_positions.at(b.first_id + p));
            }
            found.push_back(std::move(m));
        }
        const std::vector<std::uint64_t> expected(want.begin(), want.end());
        auto copy = found;
        std::vector<row_ids> tail;
        const auto one = morvenic::impl::part_matches_to_row_sets(index, {found.size()}, found, tail);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(ids_of(one[0]), expected);
        // One part per search: each set holds its own block's rows only.
        const auto apart =
            morvenic::impl::part_matches_to_row_sets(index, std::vector<std::size_t>(copy.size(), 1), copy, tail);
        ASSERT_EQ(apart.size(), c.blocks.size());
        std::set<std::uint64_t> united;
        for (std::size_t k = 0; k < apart.size(); ++k) {
            const auto members = ids_of(apart[k]);
            EXPECT_EQ(members.size(), (c.blocks[k].rows + c.blocks[k].every - 1) / c.blocks[k].every);
            united.insert(members.begin(), members.end());
        }
        EXPECT_EQ(std::vector<std::uint64_t>(united.begin(), united.end()), expected);
    }
}

// Listed searches whose positions ascend within their lists: put into the
// set as they come while they also follow each other, else sorted; any
// order of the parts, repeats across parts, a list that is not ascending,
// id searches and the unindexed tail among them give the rows' positions.
TEST(part_matches_to_row_sets, ascending_lists_give_the_positions_of_their_rows_in_any_order)
{
    row_id_index index;
    index.add_run(3, 1000);
    index.add_run(8, 70000);
    index.add_run(5, 200);
    index.erase(id(5, 7));
    const auto expected_positions = positions_by_walk(index);
    struct listed_block {
        std::uint64_t first_id;
        std::uint64_t rows;
        std::vector<std::int32_t> positions;
        bool ascending;
    };
    // Positions from `first` every `every` rows below `end`, as many as fill
    // the vector steps and their tails.
    const auto every = [](std::int32_t first, std::int32_t end, std::int32_t step) {
        std::vector<std::int32_t> out;
        for (std::int32_t p = first; p < end; p += step) {
            out.push_back(p);
        }
        return out;
    };
    struct listed_case {
        std::string name;
        std::vector<listed_block> blocks;
        row_ids ids;
        row_ids tail;
    };
    const std::vector<listed_case> cases = {
        {"blocks in row order",
         {{id(3, 0), 1000, every(1, 1000, 7), true}, {id(8, 0), 70000, every(0, 70000, 61), true}},
         {},
         {}},
        {"blocks out of order",
         {{id(8, 0), 70000, every(5, 70000, 97), true}, {id(3, 0), 1000, every(3, 1000, 5), true}},
         {},
         {}},
        {"the same block twice",
         {{id(3, 0), 1000, every(0, 1000, 9), true}, {id(3, 0), 1000, every(0, 1000, 6), true}},
         {},
         {}},
        {"touching ends", {{id(3, 0), 1000, {0, 999}, true}, {id(8, 0), 70000, {0, 1, 2}, true}}, {}, {}},
        {"a list out of order",
         {{id(3, 0), 1000, {10, 4, 700, 12, 13, 14, 15, 16, 17, 18, 19}, false},
          {id(8, 0), 70000, every(0, 70000, 1001), true}},
         {},
         {}},
        {"with id searches and the tail",
         {{id(3, 0), 1000, every(2, 1000, 3), true}},
         {id(8, 5), id(3, 1), id(5, 7)},
         {id(5, 199), id(5, 0)}},
        {"an ascending list after ids", {{id(3, 500), 500, every(0, 500, 4), true}}, {id(3, 2)}, {}},
        {"a block with a deleted row", {{id(5, 0), 200, every(0, 200, 1), true}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::uint64_t> want;
        std::vector<part_matches> found;
        if (!c.ids.empty()) {
            id_matches m;
            m.ids = c.ids;
            found.push_back(std::move(m));
        }
        for (const auto& b : c.blocks) {
            listed_matches m;
            m.first_id = b.first_id;
            m.block_rows = b.rows;
            m.ascending = b.ascending;
            m.count = b.positions.size();
            m.lists.push_back(
                nd::impl::make_vector_array(icm::vector<std::int32_t>(b.positions.begin(), b.positions.end())));
            for (const std::int32_t p : b.positions) {
                if (const auto it = expected_positions.find(b.first_id + static_cast<std::uint64_t>(p));
                    it != expected_positions.end()) {
                    want.insert(it->second);
                }
            }
            found.push_back(std::move(m));
        }
        for (const auto& ids : {c.ids, c.tail}) {
            for (const std::uint64_t i : ids) {
                if (const auto it = expected_positions.find(i); it != expected_positions.end()) {
                    want.insert(it->second);
                }
            }
        }
        std::vector<row_ids> tail{c.tail};
        const auto sets = morvenic::impl::part_matches_to_row_sets(index, {found.size()}, found, tail);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(ids_of(sets[0]), std::vector<std::uint64_t>(want.begin(), want.end()));
        EXPECT_EQ(sets[0].cardinality(), want.size());
    }
}

} // namespace

namespace {

// Searches read from rank tables: the rows whose rank lies in the searched
// range land at their rows' positions, for blocks that cross windows of
// 2^16 positions, share one, start off a word, hold deleted rows or lie
// past the run, and together with bits of another search.
TEST(part_matches_to_row_sets, rank_ranges_give_the_positions_of_the_rows_they_hold)
{
    row_id_index index;
    index.add_run(3, 70000);
    index.add_run(8, 200000);
    index.add_run(5, 300);
    index.erase(id(5, 17));
    const auto expected_positions = positions_by_walk(index);
    struct ranked_block {
        std::uint64_t first_id;
        std::uint64_t rows;
        std::uint8_t first;
        std::uint8_t count;
    };
    struct ranked_case {
        std::string name;
        std::vector<ranked_block> blocks;
    };
    const std::vector<ranked_case> cases = {
        {"one block across two windows", {{id(3, 0), 70000, 3, 5}}},
        {"blocks off a word, sharing windows", {{id(3, 0), 65537, 1, 255}, {id(3, 65537), 2463, 10, 1}}},
        {"a block of many windows and one of few rows", {{id(8, 5), 199995, 100, 156}, {id(8, 0), 5, 1, 1}}},
        {"the highest rank only", {{id(8, 1000), 130000, 255, 1}}},
        {"a block with a deleted row", {{id(5, 0), 300, 1, 128}, {id(3, 100), 900, 2, 2}}},
        {"a block past the run's end", {{id(5, 250), 100, 1, 200}}},
        {"one row", {{id(3, 65535), 1, 1, 255}}},
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::uint64_t> want;
        std::vector<part_matches> found;
        for (const auto& b : c.blocks) {
            auto table = std::make_shared<morvenic::impl::part_ranks>();
            table->ranks.resize(b.rows);
            for (std::uint64_t p = 0; p < b.rows; ++p) {
                table->ranks[p] = static_cast<std::uint8_t>(rng() % 256);
                const unsigned r = table->ranks[p];
                if (r >= b.first && r < unsigned{b.first} + b.count) {
                    if (const auto it = expected_positions.find(b.first_id + p); it != expected_positions.end()) {
                        want.insert(it->second);
                    }
                }
            }
            rank_matches m;
            m.first_id = b.first_id;
            m.block_rows = b.rows;
            m.ranks = std::move(table);
            m.first = b.first;
            m.count = b.count;
            found.push_back(std::move(m));
        }
        // Bits of another search over the first block, every 7th row.
        bit_matches bits;
        bits.first_id = c.blocks[0].first_id;
        bits.block_rows = c.blocks[0].rows;
        bits.bits.assign((bits.block_rows + 63) / 64, 0);
        for (std::uint64_t p = 0; p < bits.block_rows; p += 7) {
            bits.bits[p / 64] |= std::uint64_t{1} << (p % 64);
            if (const auto it = expected_positions.find(bits.first_id + p); it != expected_positions.end()) {
                want.insert(it->second);
            }
        }
        found.push_back(std::move(bits));
        std::vector<row_ids> tail{{id(5, 299), id(3, 0)}};
        for (const std::uint64_t i : tail[0]) {
            want.insert(expected_positions.at(i));
        }
        const auto sets = morvenic::impl::part_matches_to_row_sets(index, {found.size()}, found, tail);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(ids_of(sets[0]), std::vector<std::uint64_t>(want.begin(), want.end()));
        EXPECT_EQ(sets[0].cardinality(), want.size());
    }
}

} // namespace

namespace {

// Searches of live blocks given as bits or rank ranges, laid out window by
// window: windows that are full, dense, sparse, at the largest listed size,
// reached by a part without a match or by none, parts that meet at a window
// boundary (65536 rows) or inside a word, come out of order or cover the
// same rows, and several row sets made one after another. Each row set is
// compared with a std::set of the matching rows.
TEST(part_matches_to_row_sets, windows_of_dense_parts_hold_exactly_the_matching_rows)
{
    constexpr std::uint64_t window = 65536;
    constexpr std::uint64_t run = 6 * window + 1234;
    row_id_index index;
    index.add_run(3, run);
    // Row r of the run is at position r.
    ASSERT_EQ(index.row_id_at(run - 1), id(3, static_cast<std::uint32_t>(run - 1)));
    struct part {
        std::uint64_t first;
        std::uint64_t rows;
        // As a rank range: the rows of rank [rank_first, rank_first +
        // rank_count), ranks drawn at random; else as bits: the rows r with
        // r % every == phase (none when every is 0).
        bool ranked;
        std::uint32_t every;
        std::uint32_t phase;
        std::uint8_t rank_first = 0;
        std::uint8_t rank_count = 0;
    };
    struct window_case {
        std::string name;
        std::vector<part> parts;
    };
    const std::vector<window_case> cases = {
        {"a full window", {{0, window, false, 1, 0}}},
        {"a sparse window, then a part inside the next",
         {{0, window, false, 97, 5}, {window + 1000, 1000, false, 1, 0}}},
        {"a window reached by a part without matches, between two",
         {{0, 1000, false, 1, 0}, {window, window, false, 0, 0}, {2 * window + 5, 100, false, 1, 0}}},
        {"a window no part reaches", {{10, 100, false, 2, 0}, {3 * window + 64, 640, false, 3, 1}}},
        {"parts meeting at a window boundary",
         {{0, window, true, 0, 0, 1, 200}, {window, window + 4464, true, 0, 0, 3, 2}}},
        {"a part across a window boundary", {{window - 300, 600, false, 1, 0}}},
        {"parts meeting inside a word, out of order",
         {{1037, 3963, false, 1, 0}, {0, 1037, true, 0, 0, 1, 255}, {5000, window, false, 2, 1}}},
        {"a later part first in its window", {{window + 5000, 3000, false, 1, 0}, {window + 64, 100, false, 1, 0}}},
        {"the same rows as bits and as ranks", {{100, 2 * window, false, 3, 0}, {100, 2 * window, true, 0, 0, 10, 20}}},
        {"the largest listed window, then one member more",
         {{0, window, false, 16, 3}, {window, window, false, 16, 3}, {window + 4, 1, false, 1, 0}}},
        {"dense windows over the run's end", {{3 * window + 17, run - 3 * window - 17, true, 0, 0, 1, 128}}},
    };
    std::mt19937 rng(23);
    std::vector<part_matches> all;
    std::vector<std::size_t> counts;
    std::vector<std::set<std::uint64_t>> wanted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::uint64_t> want;
        std::vector<part_matches> found;
        for (const auto& p : c.parts) {
            const std::uint64_t first_id = id(3, static_cast<std::uint32_t>(p.first));
            if (p.ranked) {
                rank_matches m;
                m.first_id = first_id;
                m.block_rows = p.rows;
                auto table = std::make_shared<morvenic::impl::part_ranks>();
                table->ranks.resize(p.rows);
                for (std::uint64_t r = 0; r < p.rows; ++r) {
                    const auto rank = static_cast<std::uint8_t>(rng() % 256);
                    table->ranks[r] = rank;
                    if (rank >= p.rank_first && rank < unsigned{p.rank_first} + p.rank_count) {
                        want.insert(p.first + r);
                    }
                }
                m.ranks = std::move(table);
                m.first = p.rank_first;
                m.count = p.rank_count;
                found.emplace_back(std::move(m));
            } else {
                bit_matches m;
                m.first_id = first_id;
                m.block_rows = p.rows;
                m.bits.assign((p.rows + 63) / 64, 0);
                for (std::uint64_t r = 0; r < p.rows && p.every != 0; ++r) {
                    if (r % p.every == p.phase) {
                        m.bits[r / 64] |= std::uint64_t{1} << (r % 64);
                        want.insert(p.first + r);
                    }
                }
                found.emplace_back(std::move(m));
            }
        }
        all.insert(all.end(), found.begin(), found.end());
        counts.push_back(found.size());
        wanted.push_back(want);
        std::vector<row_ids> tail;
        const auto sets = morvenic::impl::part_matches_to_row_sets(index, {found.size()}, found, tail);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(ids_of(sets[0]), std::vector<std::uint64_t>(want.begin(), want.end()));
        // Windows are counted as they are written: the size kept must be
        // that of the members.
        EXPECT_EQ(sets[0].cardinality(), want.size());
    }
    // Every case at once, one row set each.
    std::vector<row_ids> tail;
    const auto sets = morvenic::impl::part_matches_to_row_sets(index, counts, all, tail);
    ASSERT_EQ(sets.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(ids_of(sets[k]), std::vector<std::uint64_t>(wanted[k].begin(), wanted[k].end()));
        EXPECT_EQ(sets[k].cardinality(), wanted[k].size());
    }
}

} // namespace
