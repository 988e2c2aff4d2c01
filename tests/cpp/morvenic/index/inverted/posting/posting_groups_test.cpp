/*
 * Cuts the key-to-postings map of one block into sorted groups and compares each group with a
 * known answer. The groups' size comes from the block's row count, not from its number of keys.
 * Most inputs come from a helper that gives every key one row, so a group's keys and row ids
 * follow from its place in the key order. Cutting consumes the map, so each case builds a new one.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "nd/values/array.hpp"

namespace {

using morvenic::impl::build_hashmap_result;
using morvenic::impl::cut_block_postings;
using morvenic::impl::posting_group_size;

std::vector<std::int32_t> ints_of(const nd::array& a)
{
    std::vector<std::int32_t> out;
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        out.push_back(a.value<std::int32_t>(i));
    }
    return out;
}

std::string text_of(const nd::array& a)
{
    const auto d = a.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

TEST(posting_group_size, grows_with_the_square_root_of_the_rows)
{
    // The sizes equal ten times the square root of the rows, rounded down, and at least 1000. For
    // 10020 rows that is 1000.99, so 1000; for 10021 it is 1001.05, so 1001.
    const std::vector<std::pair<std::uint64_t, std::int32_t>> cases = {
        {0, 1000},     {10000, 1000}, {10020, 1000},  {10021, 1001},    {12321, 1110},
        {40000, 2000}, {50000, 2236}, {200000, 4472}, {1000000, 10000}, {2000000, 14142},
    };
    for (const auto& [rows, size] : cases) {
        SCOPED_TRACE(rows);
        EXPECT_EQ(posting_group_size(rows), size);
    }
}

// A block of `keys` distinct int keys, key k held by row k.
build_hashmap_result<int> distinct_keys(int keys)
{
    build_hashmap_result<int> r;
    for (int k = 0; k < keys; ++k) {
        // Keys are the even numbers, so a token (2k) and its row id (k) differ and a mix-up of the
        // two shows in the checks.
        r.hashmap[k * 2].push_back({k, 1});
    }
    r.document_lengths.assign(static_cast<std::size_t>(keys), 1);
    r.total_document_length = keys;
    r.average_document_length = 1.0;
    return r;
}

TEST(cut_block_postings, groups_hold_the_group_size_but_the_last)
{
    struct group_case {
        int keys;
        std::uint64_t rows;
        std::vector<std::uint64_t> sizes;
    };
    // The second case fills one group exactly and must not add an empty one. The last two have the
    // same 1001 keys and differ by one row: a size of 1000 leaves a group of one key, a size of
    // 1001 takes them all.
    const std::vector<group_case> cases = {
        {2500, 2500, {1000, 1000, 500}},
        {1000, 10020, {1000}},
        {1001, 10020, {1000, 1}},
        {1001, 10021, {1001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " keys over " << c.rows << " rows");
        auto r = distinct_keys(c.keys);
        const auto samples = cut_block_postings(r, c.rows);
        ASSERT_EQ(samples.groups.size(), c.sizes.size());
        int next_key = 0;
        for (std::size_t g = 0; g < c.sizes.size(); ++g) {
            const auto& group = samples.groups[g];
            EXPECT_EQ(group.tokens.size(), c.sizes[g]);
            EXPECT_EQ(group.doc_ids.size(), c.sizes[g]);
            EXPECT_EQ(group.term_frequencies.size(), c.sizes[g]);
            EXPECT_EQ(group.start_token.value<int>(0), next_key * 2);
            next_key += static_cast<int>(c.sizes[g]);
            EXPECT_EQ(group.end_token.value<int>(0), (next_key - 1) * 2);
            EXPECT_EQ(group.tokens.value<int>(c.sizes[g] - 1), (next_key - 1) * 2);
            EXPECT_EQ(ints_of(group.doc_ids[c.sizes[g] - 1]), std::vector<std::int32_t>{next_key - 1});
        }
        EXPECT_EQ(samples.start_token.value<int>(0), 0);
        EXPECT_EQ(samples.end_token.value<int>(0), (c.keys - 1) * 2);
        // The cut empties the caller's map, so a result cannot be cut twice.
        EXPECT_TRUE(r.hashmap.empty());
    }
}

TEST(cut_block_postings, two_million_keys_over_two_million_rows)
{
    auto r = distinct_keys(2000000);
    const auto samples = cut_block_postings(r, 2000000);
    // 141 full groups of 14142 keys hold 1994022 keys, which leaves 5978 for the last.
    ASSERT_EQ(samples.groups.size(), 142u);
    EXPECT_EQ(samples.groups.front().tokens.size(), 14142u);
    EXPECT_EQ(samples.groups.back().tokens.size(), 5978u);
    EXPECT_EQ(samples.groups.back().end_token.value<int>(0), 3999998);
    EXPECT_EQ(samples.document_lengths.size(), 2000000u);
}

TEST(cut_block_postings, postings_become_doc_id_and_frequency_samples)
{
    build_hashmap_result<std::string> r;
    // Keys go in unsorted and must come out in byte order, "ab", "abc", "b", with their postings
    // still beside them: index 1 below is "abc".
    r.hashmap["b"] = {{1, 1}};
    r.hashmap["abc"] = {{0, 1}, {2, 2}, {5, 1}};
    r.hashmap["ab"] = {{3, 4}};
    r.document_lengths = {1, 0, 2, 4, 0, 1};
    r.average_document_length = 8.0 / 6.0;
    const auto samples = cut_block_postings(r, 6);
    ASSERT_EQ(samples.groups.size(), 1u);
    const auto& g = samples.groups[0];
    EXPECT_EQ(text_of(g.start_token), "ab");
    EXPECT_EQ(text_of(g.end_token), "b");
    EXPECT_EQ(text_of(g.tokens[0]), "ab");
    EXPECT_EQ(text_of(g.tokens[1]), "abc");
    EXPECT_EQ(text_of(g.tokens[2]), "b");
    EXPECT_EQ(ints_of(g.doc_ids[1]), (std::vector<std::int32_t>{0, 2, 5}));
    EXPECT_EQ(ints_of(g.term_frequencies[1]), (std::vector<std::int32_t>{1, 2, 1}));
    EXPECT_EQ(ints_of(g.term_frequencies[0]), (std::vector<std::int32_t>{4}));
    EXPECT_EQ(ints_of(samples.document_lengths), (std::vector<std::int32_t>{1, 0, 2, 4, 0, 1}));
    EXPECT_DOUBLE_EQ(samples.average_document_length, 8.0 / 6.0);
}

TEST(cut_block_postings, a_block_without_keys_has_nothing_to_write)
{
    build_hashmap_result<bool> r;
    r.document_lengths = {0, 0, 0};
    const auto samples = cut_block_postings(r, 3);
    EXPECT_TRUE(samples.groups.empty());
    // With no smallest or largest key to name, the block's bounds stay null.
    EXPECT_TRUE(samples.start_token.is_null());
    EXPECT_TRUE(samples.end_token.is_null());
}

} // namespace
