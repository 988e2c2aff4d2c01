/*
 * Runs key searches over small in-memory blocks and compares the rows found with those from a
 * plain scan of every key. A search first picks parts by their smallest and largest keys, asks a
 * loader for each picked part, and yields one promise per load, so the number of loads shows how
 * well parts were ruled out. The later tests cover the results given as bits or lists, the
 * one-byte-per-row rank tables that wide searches read, and the word-level marking beneath them.
 * Tests that wait on a search set up a worker pool first.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/posting_support.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "support/await_promise.hpp"
#include "support/eventually.hpp"

namespace {

using morvenic::impl::indexed_block_list;
using morvenic::impl::inverted_data_t;
using morvenic::impl::inverted_hmaps_t;
using morvenic::impl::lookup_relational;
using morvenic::impl::lookup_tokens;
using morvenic::impl::part_loader;
using morvenic::impl::posting_block;
using morvenic::impl::row_ids_promise;
using op_t = query_core::relational_operator;
using test_support::await;

// Wraps a single key in the array form that start and end tokens have. Text goes through the text
// helper, which gives an array of strings, so key_of has to take element 0 before it reads the
// bytes.
template <typename T>
nd::array one_key(const T& k)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return posting_test::texts({k});
    } else {
        return nd::impl::make_vector_array(icm::vector<T>{k});
    }
}

template <typename T>
nd::array key_array(const std::vector<T>& keys)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return posting_test::texts(keys);
    } else {
        return nd::impl::make_vector_array(icm::vector<T>(keys.begin(), keys.end()));
    }
}

// Stored blocks kept in memory: each part's keys, and per key the block
// positions holding it. A part is told apart by its smallest key; the loader
// counts its loads.
template <typename T>
class stored_index {
public:
    // Both vectors run in parallel: positions[i] lists the rows of keys[i], counted from the start
    // of the block. Keys must be in ascending order and not empty, because add_block takes the
    // first and last as the part's range.
    struct part {
        std::vector<T> keys;
        std::vector<std::vector<std::int32_t>> positions;
    };

    // A block of `rows` rows whose row ids start at `first_row`.
    void add_block(std::uint64_t first_row, std::uint64_t rows, std::vector<part> parts)
    {
        // The block's range is taken from its first and last part, so parts must be passed in key
        // order. The same range is kept again for each part, which lets a search rule out a whole
        // block first and then single parts.
        auto data = std::make_shared<inverted_hmaps_t>();
        data->startToken = one_key(parts.front().keys.front());
        data->endToken = one_key(parts.back().keys.back());
        for (auto& p : parts) {
            inverted_data_t d;
            d.startToken = one_key(p.keys.front());
            d.endToken = one_key(p.keys.back());
            data->invertedIndexData.push_back(d);
            stored_.push_back({first_row, p});
            // The map holds an index rather than a pointer, since stored_ moves its elements when
            // it grows. Two parts with the same smallest key would overwrite each other here, so
            // that key must be unique over all blocks of the index.
            by_start_[p.keys.front()] = stored_.size() - 1;
        }
        blocks_.push_back({icm::index_mapping_t<std::uint64_t>::slice(first_row, first_row + rows, 1), data});
    }

    static T key_of(const nd::array& a)
    {
        if constexpr (std::is_same_v<T, std::string>) {
            const nd::array e = a[0];
            return std::string(reinterpret_cast<const char*>(e.data().data()), e.data().size());
        } else {
            return a.template value<T>(0);
        }
    }

    const indexed_block_list& blocks() const { return blocks_; }
    int loads() const { return *loads_; }

    part_loader loader() const
    {
        // The loader keeps a pointer to this index, so the index must outlive it. The load counter
        // is shared instead, which also lets a const index count its loads.
        return [this, loads = loads_](const inverted_data_t& d) {
            ++*loads;
            const auto& p = stored_[by_start_.at(key_of(d.startToken))].second;
            icm::vector<nd::array> docs;
            for (const auto& list : p.positions) {
                docs.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>(list.begin(), list.end())));
            }
            // The promise is already fulfilled, so a load never waits. Tests that need a load to
            // stay open supply their own loader.
            return async::make_fulfilled_promise(
                std::tuple<nd::array, nd::array>(key_array(p.keys), nd::impl::make_dynamic_array(std::move(docs))));
        };
    }

    // The row ids of every stored key for which `keep` holds: the answer a
    // lookup must give, found here by looking at every key.
    std::vector<std::uint64_t> rows_where(const std::function<bool(const T&)>& keep) const
    {
        std::vector<std::uint64_t> out;
        for (const auto& [first_row, p] : stored_) {
            for (std::size_t k = 0; k < p.keys.size(); ++k) {
                // Nothing is merged: a row held by two kept keys appears twice, just as
                // lookup_relational reports it.
                if (keep(p.keys[k])) {
                    for (const auto pos : p.positions[k]) {
                        out.push_back(first_row + static_cast<std::uint64_t>(pos));
                    }
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    indexed_block_list blocks_;
    std::vector<std::pair<std::uint64_t, part>> stored_;
    std::map<T, std::size_t> by_start_;
    std::shared_ptr<int> loads_ = std::make_shared<int>(0);
};

// Awaits and uses up every promise, then sorts, so the result does not depend on the order of
// parts or of positions within a key.
std::vector<std::uint64_t> joined_rows(std::vector<row_ids_promise> promises)
{
    std::vector<std::uint64_t> out;
    for (auto& p : promises) {
        const auto r = await(std::move(p));
        out.insert(out.end(), r.begin(), r.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Two blocks of three parts each: keys 1-3, 5-7, 9-11 at row ids 100 on,
// and 20-22, 24-26, 28-30 at row ids 200 on. Key k of a part is held by the
// position of its index in the block; key 6 also by the block's row 0.
stored_index<int> two_blocks()
{
    stored_index<int> s;
    const auto part = [](std::vector<int> keys, int first) {
        stored_index<int>::part p{keys, {}};
        for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
            p.positions.push_back({first + i});
        }
        return p;
    };
    auto middle = part({5, 6, 7}, 3);
    // Key 6 gets rows 100 and 104. Row 100 is also held by key 1, so a range that covers both keys
    // lists that row twice.
    middle.positions[1] = {0, 4};
    s.add_block(100, 9, {part({1, 2, 3}, 0), middle, part({9, 10, 11}, 6)});
    s.add_block(200, 9, {part({20, 21, 22}, 0), part({24, 25, 26}, 3), part({28, 29, 30}, 6)});
    return s;
}

// One search and its answer: loads is the number of parts whose key range the search cannot rule
// out, and matches is the same condition written as a plain test on one key.
struct relational_case {
    const char* what;
    op_t op;
    std::vector<int> values;
    int loads;
    std::function<bool(int)> matches;
};

TEST(lookup_relational, selects_parts_by_key_range_and_finds_the_matching_rows)
{
    // Declared before the index and the promises, so it is destroyed after them.
    posting_test::with_pool pool(3);
    const auto none = [](int) { return false; };
    // The load counts follow from the six part ranges. Less than 25 needs the three parts of the
    // first block plus 20-22 and 24-26, which makes 5; greater than 7 skips 1-3 and 5-7, which
    // leaves 4. Between 7 and 9 touches only the last key of one part and the first of the next,
    // so 2. Value lists that do not suit the operator find nothing and load nothing, except that
    // three values with less fall back on the first.
    const std::vector<relational_case> cases = {
        {"equal inside a part", op_t::equal, {6}, 1, [](int k) { return k == 6; }},
        {"equal between two parts", op_t::equal, {4}, 0, none},
        {"equal outside every block", op_t::equal, {40}, 0, none},
        {"equal to a part's last key", op_t::equal, {7}, 1, [](int k) { return k == 7; }},
        {"less than a block's smallest key", op_t::less, {1}, 0, none},
        {"less or equal to a block's smallest key", op_t::less_or_equal, {1}, 1, [](int k) { return k <= 1; }},
        {"less than every key", op_t::less, {100}, 6, [](int k) { return k < 100; }},
        {"less inside the second block", op_t::less, {25}, 5, [](int k) { return k < 25; }},
        {"greater than a part's largest key", op_t::greater, {7}, 4, [](int k) { return k > 7; }},
        {"greater or equal to a part's largest key", op_t::greater_or_equal, {7}, 5, [](int k) { return k >= 7; }},
        {"greater than every key", op_t::greater, {30}, 0, none},
        {"between equal bounds", op_t::between, {6, 6}, 1, [](int k) { return k == 6; }},
        {"between across blocks", op_t::between, {2, 21}, 4, [](int k) { return k >= 2 && k <= 21; }},
        {"between bounds on part edges", op_t::between, {7, 9}, 2, [](int k) { return k >= 7 && k <= 9; }},
        {"between reversed bounds", op_t::between, {7, 5}, 0, none},
        {"two values with less", op_t::less, {100, 200}, 0, none},
        {"three values with less use the first", op_t::less, {3, 1, 1}, 1, [](int k) { return k < 3; }},
        {"no values", op_t::equal, {}, 0, none},
        {"between with one value", op_t::between, {6}, 0, none},
        {"an operator outside 0 to 5", static_cast<op_t>(6), {6}, 0, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new index for each case starts the load counter at zero.
        const auto index = two_blocks();
        const icm::vector<int> values(c.values.begin(), c.values.end());
        const auto promises = lookup_relational<int>(index.blocks(), values, c.op, index.loader());
        // The counter is read before the second lookup, which loads the same parts again. It
        // already has its final value here because the loader is called during the lookup itself,
        // not later on the pool.
        EXPECT_EQ(index.loads(), c.loads);
        EXPECT_EQ(promises.size(), static_cast<std::size_t>(c.loads));
        auto copy = lookup_relational<int>(index.blocks(), values, c.op, index.loader());
        EXPECT_EQ(joined_rows(std::move(copy)), index.rows_where(c.matches));
    }
}

TEST(lookup_relational, a_row_under_two_matching_keys_is_listed_twice)
{
    posting_test::with_pool pool(2);
    stored_index<int> s;
    // Row 3 holds both keys, as a row with two elements would. Between 0 and 5 matches both, so
    // the row comes back once per key.
    s.add_block(0, 4, {{{1, 2}, {{0, 3}, {3}}}});
    const icm::vector<int> values{0, 5};
    auto rows = joined_rows(lookup_relational<int>(s.blocks(), values, op_t::between, s.loader()));
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{0, 3, 3}));
}

TEST(lookup_relational, nan_values_find_nothing_over_floating_keys)
{
    posting_test::with_pool pool(2);
    stored_index<float> s;
    s.add_block(0, 3, {{{-1.0f, 0.0f, 2.5f}, {{0}, {1}, {2}}}});
    // Every ordered or equal comparison with NaN is false, so no part can hold a match, and a NaN
    // as just one of the two bounds is enough to empty a range.
    const float nan = std::nanf("");
    for (const op_t op : {op_t::equal, op_t::less, op_t::less_or_equal, op_t::greater, op_t::greater_or_equal}) {
        SCOPED_TRACE(static_cast<int>(op));
        EXPECT_TRUE(lookup_relational<float>(s.blocks(), icm::vector<float>{nan}, op, s.loader()).empty());
    }
    EXPECT_TRUE(lookup_relational<float>(s.blocks(), icm::vector<float>{nan, 1.0f}, op_t::between, s.loader()).empty());
    // This has to come before the negative zero search, which does load the part.
    EXPECT_EQ(s.loads(), 0);
    // Negative zero equals the stored zero.
    EXPECT_EQ(joined_rows(lookup_relational<float>(s.blocks(), icm::vector<float>{-0.0f}, op_t::equal, s.loader())),
              (std::vector<std::uint64_t>{1}));
}

TEST(lookup_relational, signed_and_unsigned_wide_keys_keep_their_order)
{
    posting_test::with_pool pool(2);
    stored_index<__int128> signed_keys;
    // 2^100 and its negative both have 64 zero low bits, so a comparison cut down to 64 bits would
    // see three equal keys. Less than 0 must give only the first.
    const __int128 big = static_cast<__int128>(1) << 100;
    signed_keys.add_block(0, 3, {{{-big, 0, big}, {{0}, {1}, {2}}}});
    EXPECT_EQ(joined_rows(lookup_relational<__int128>(signed_keys.blocks(), icm::vector<__int128>{0}, op_t::less,
                                                      signed_keys.loader())),
              (std::vector<std::uint64_t>{0}));
    stored_index<unsigned long> unsigned_keys;
    // The key has its top bit set. Read as signed it would be negative and sort below 7, and the
    // search for keys greater than 8 would miss it.
    const unsigned long high = (1ul << 63) + 5;
    unsigned_keys.add_block(0, 2, {{{7ul, high}, {{0}, {1}}}});
    EXPECT_EQ(joined_rows(lookup_relational<unsigned long>(unsigned_keys.blocks(), icm::vector<unsigned long>{8},
                                                           op_t::greater, unsigned_keys.loader())),
              (std::vector<std::uint64_t>{1}));
}

// Small searches of parts in memory run on the calling thread, large ones
// (many keys or many positions) on the pool: both give every row of the
// matching keys, and a damaged part fails either way.
TEST(lookup_relational, small_and_large_searches_give_every_matching_row)
{
    posting_test::with_pool pool(2);
    struct search_case {
        const char* what;
        std::int32_t keys;
        std::int32_t rows_per_key;
        op_t op;
        int value;
    };
    // The cases come in pairs around 65,536 positions under one key and around 256 matching keys.
    // The last one has many of both: 37 of the 40 keys match, with 4000 rows each, which makes
    // 148,000 positions.
    const std::vector<search_case> cases = {
        {"one key of few rows", 10, 3, op_t::equal, 4},
        {"one key of 65,536 rows", 2, 65536, op_t::equal, 1},
        {"one key of 65,537 rows", 2, 65537, op_t::equal, 1},
        {"256 keys", 300, 2, op_t::less, 256},
        {"257 keys", 300, 2, op_t::less, 257},
        {"a range over many rows", 40, 4000, op_t::greater_or_equal, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stored_index<int>::part p;
        std::int32_t row = 0;
        for (std::int32_t k = 0; k < c.keys; ++k) {
            p.keys.push_back(k);
            auto& positions = p.positions.emplace_back();
            // Keys interleave over the block, as values of a column do.
            for (std::int32_t r = 0; r < c.rows_per_key; ++r) {
                // With 10 keys, key 4 takes positions 4, 14 and 24. The largest position is one
                // less than keys times rows_per_key, so every row of the block is used exactly
                // once.
                positions.push_back(r * c.keys + k);
            }
            row += c.rows_per_key;
        }
        stored_index<int> s;
        // Row ids start at 7, so returning bare positions instead of row ids would fail the
        // comparison.
        s.add_block(7, static_cast<std::uint64_t>(row), {p});
        const auto expected = s.rows_where([&](int k) {
            return c.op == op_t::equal ? k == c.value : c.op == op_t::less ? k < c.value : k >= c.value;
        });
        // Guards against a case that passes only because neither side found a row.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(joined_rows(lookup_relational<int>(s.blocks(), icm::vector<int>{c.value}, c.op, s.loader())),
                  expected);
    }
    stored_index<int> damaged;
    std::vector<std::int32_t> many(70000);
    for (std::int32_t r = 0; r < 70000; ++r) {
        many[static_cast<std::size_t>(r)] = r;
    }
    // A block of 70000 rows ends at position 69999. The bad position is the last of a long list,
    // so it is noticed only if a large search checks the list to its end.
    many.back() = 70000;
    damaged.add_block(0, 70000, {{{1, 2}, {many, {0}}}});
    auto promises = lookup_relational<int>(damaged.blocks(), icm::vector<int>{1}, op_t::equal, damaged.loader());
    ASSERT_EQ(promises.size(), 1u);
    EXPECT_EQ(test_support::failure_text<morvenic::exception>(std::move(promises[0])),
              "The index part is damaged: row position 70000 is outside its block of 70000 rows.");
}

TEST(lookup_relational, a_position_outside_the_block_fails_the_part)
{
    posting_test::with_pool pool(2);
    stored_index<int> s;
    // The smallest position that is out of range: three rows allow 0 to 2. It sits under key 2, so
    // the search asks for that key. The lookup itself still returns its promise, and the error
    // arrives through it.
    s.add_block(0, 3, {{{1, 2}, {{0}, {3}}}});
    auto promises = lookup_relational<int>(s.blocks(), icm::vector<int>{2}, op_t::equal, s.loader());
    ASSERT_EQ(promises.size(), 1u);
    EXPECT_EQ(test_support::failure_text<morvenic::exception>(std::move(promises[0])),
              "The index part is damaged: row position 3 is outside its block of 3 rows.");
}

TEST(lookup_in_part, text_keys_compare_as_unsigned_bytes)
{
    // The last key starts with byte 0x80, which is negative as a signed char and would then sort
    // before "a". As an unsigned byte it is above "z" (0x7a), so it alone answers the searches
    // above "b" and from "z" on. A prefix sorts first, so "a" comes before "ab".
    const std::vector<std::string> keys = {"", "a", "ab", "b", "\x80x"};
    icm::vector<nd::array> docs;
    for (int i = 0; i < 5; ++i) {
        // Key i is held by row i alone, so the expected rows below can be read as indexes into the
        // keys.
        docs.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>{i}));
    }
    const std::tuple<nd::array, nd::array> loaded(posting_test::texts(keys),
                                                  nd::impl::make_dynamic_array(std::move(docs)));
    struct text_case {
        op_t op;
        std::vector<std::string> values;
        std::vector<std::uint64_t> rows;
    };
    const std::vector<text_case> cases = {
        {op_t::equal, {"a"}, {1}},
        {op_t::equal, {"abc"}, {}},
        {op_t::less, {"ab"}, {0, 1}},
        {op_t::greater, {"b"}, {4}},
        {op_t::less_or_equal, {""}, {0}},
        {op_t::greater_or_equal, {"z"}, {4}},
        {op_t::between, {"a", "b"}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.front());
        // Calls the search of one loaded part directly, so no loader or pool takes part and no key
        // range has ruled anything out beforehand. That is why "abc", which is not stored, must be
        // turned down by the part search itself.
        morvenic::impl::part_search_state<std::string> state{icm::index_mapping_t<std::uint64_t>::trivial(5), {}, c.op};
        for (const auto& v : c.values) {
            state.values.push_back(v);
        }
        const auto rows = morvenic::impl::lookup_in_part<std::string>(loaded, state);
        EXPECT_EQ(std::vector<std::uint64_t>(rows.begin(), rows.end()), c.rows);
    }
}

// Text blocks: "apple"-"cherry" | "kiwi"-"mango" at row ids 0 on, and
// "banana"-"zebra" at row ids 50 on; each key's row is its index.
stored_index<std::string> text_blocks()
{
    stored_index<std::string> s;
    s.add_block(0, 6,
                {{{"apple", "banana", "cherry"}, {{0}, {1}, {2}}}, {{"kiwi", "lemon", "mango"}, {{3}, {4}, {5}}}});
    s.add_block(50, 2, {{{"banana", "zebra"}, {{0}, {1}}}});
    // An upper-case "H" sorts before every lower-case letter, so lower-case terms fall outside
    // this block and it adds no loads to the other cases.
    s.add_block(60, 1, {{{"Hello World"}, {{0}}}});
    return s;
}

// promises_per_group and rows run parallel to groups. Searches are counted apart from the rows
// found, since a part may be loaded and turn out not to hold the term.
struct token_case {
    const char* what;
    std::int32_t kind;
    bool whole_value;
    std::vector<std::vector<std::string>> groups;
    std::vector<std::size_t> promises_per_group;
    std::vector<std::vector<std::uint64_t>> rows;
};

TEST(lookup_tokens, searches_the_one_part_per_block_that_can_hold_the_term)
{
    posting_test::with_pool pool(2);
    using index_type = morvenic_core::morvenic_index_type;
    // A group's promises add up over its strings and over the blocks. "lemon" lies in the range of
    // one part in each of the first two blocks and "zebra" only in the second, so the group has 3.
    // "Banana split" has 2, both for "banana": "split" sorts between "banana" and "zebra" and
    // would have added a third. Whole-value kinds keep the case and the space, so "Hello World"
    // reaches the third block, while "hello" loads only the part "banana"-"zebra" and finds
    // nothing.
    const std::vector<token_case> cases = {
        {"no groups", index_type::bm25, false, {}, {}, {}},
        {"an empty group", index_type::bm25, false, {{}}, {0}, {{}}},
        {"a term in two blocks", index_type::bm25, false, {{"Banana split"}}, {2}, {{1, 50}}},
        // "grape" lies between the first block's parts; the second block's part
        // is loaded and holds no such key.
        {"a term between two parts", index_type::bm25, false, {{"grape"}}, {1}, {{}}},
        {"a part's last key", index_type::inverted_index, false, {{"cherry"}}, {2}, {{2}}},
        {"the next part's first key", index_type::inverted_index, false, {{"kiwi"}}, {2}, {{3}}},
        {"outside every block", index_type::bm25, false, {{"aardvark"}}, {0}, {{}}},
        {"no tokens searches nothing", index_type::bm25, false, {{"?!", ""}}, {0}, {{}}},
        {"two strings of a group", index_type::bm25, false, {{"lemon", "zebra"}}, {3}, {{4, 51}}},
        {"exact text is searched whole", index_type::exact_text, false, {{"Hello World"}}, {1}, {{60}}},
        {"whole values are searched whole", index_type::inverted_index, true, {{"Hello World", "hello"}}, {2}, {{60}}},
        {"groups stay apart", index_type::bm25, false, {{"apple"}, {"mango"}}, {1, 2}, {{0}, {5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto index = text_blocks();
        query_core::text_search_info info;
        for (const auto& g : c.groups) {
            info.query_texts.push_back(g);
        }
        auto result = lookup_tokens(index.blocks(), info, c.kind, index.loader(), c.whole_value);
        // Every group gets an entry, even one without strings or tokens, so callers can match
        // results to groups by index.
        ASSERT_EQ(result.size(), c.groups.size());
        for (std::size_t g = 0; g < result.size(); ++g) {
            EXPECT_EQ(result[g].size(), c.promises_per_group[g]);
            EXPECT_EQ(joined_rows(std::move(result[g])), c.rows[g]);
        }
    }
}

} // namespace

namespace {

TEST(lookup_relational, cancelling_a_part_search_cancels_its_load)
{
    posting_test::with_pool pool(2);
    stored_index<int> s;
    s.add_block(0, 2, {{{1, 2}, {{0}, {1}}}});
    std::vector<async::handle_base<std::tuple<nd::array, nd::array>>> loads;
    // Keeps the producing end of each load in the test, so the load stays open until the test
    // completes it. The move on return is needed because a structured binding is not moved
    // implicitly.
    const part_loader pending = [&](const inverted_data_t&) {
        auto [producer, consumer] = async::make_promise_handle<std::tuple<nd::array, nd::array>>();
        loads.push_back(producer);
        return std::move(consumer);
    };
    auto promises = lookup_relational<int>(s.blocks(), icm::vector<int>{2}, op_t::equal, pending);
    ASSERT_EQ(promises.size(), 1u);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_FALSE(promises[0].is_ready());
    // Cancelling has to reach back from the search to the load it waits on, so both ends are
    // checked: the producer sees the cancellation as well as the caller's promise.
    EXPECT_TRUE(promises[0].cancel());
    EXPECT_TRUE(loads[0].is_cancelled());
    EXPECT_TRUE(promises[0].is_cancelled());
    // A load that completes anyway is dropped: the search never delivers.
    loads[0].set_value(std::tuple<nd::array, nd::array>(nd::impl::make_vector_array(icm::vector<int>{2}),
                                                        nd::impl::make_dynamic_array({})));
    bool delivered = false;
    promises[0].then([&](auto&&) { delivered = true; }, async::continuation_target::any_thread());
    EXPECT_FALSE(delivered);
}

TEST(lookup_relational, a_search_result_is_handed_over_once)
{
    posting_test::with_pool pool(2);
    stored_index<int> s;
    s.add_block(0, 2, {{{1, 2}, {{0}, {1}}}});
    auto promises = lookup_relational<int>(s.blocks(), icm::vector<int>{2}, op_t::equal, s.loader());
    ASSERT_EQ(promises.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls with a time limit instead of blocking, so a search that never finishes fails the
    // assertion below rather than hanging the run.
    while (!promises[0].is_ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(promises[0].is_ready());
    EXPECT_EQ(promises[0].get().size(), 1u);
    // The first get moved the result out. A second one throws instead of returning an empty list
    // that could pass for a search without matches.
    EXPECT_THROW((void)promises[0].get(), std::domain_error);
}

} // namespace

namespace {

// The sorted row ids of part searches that give part_matches (bits,
// offsets or ids).
std::vector<std::uint64_t> matched_rows(std::vector<morvenic::impl::part_matches_promise> promises)
{
    // Brings the different result forms to one list of row ids. id_matches already holds row ids;
    // the other forms are relative to the block's first row, so first_id is added.
    std::vector<std::uint64_t> out;
    for (auto& p : promises) {
        const auto m = await(std::move(p));
        if (const auto* found = std::get_if<morvenic::impl::id_matches>(&m)) {
            out.insert(out.end(), found->ids.begin(), found->ids.end());
        }
        if (const auto* positions = std::get_if<morvenic::impl::listed_matches>(&m)) {
            std::uint64_t listed = 0;
            for (const auto& list : positions->lists) {
                for (std::uint64_t j = 0; j < list.size(); ++j, ++listed) {
                    out.push_back(positions->first_id + static_cast<std::uint64_t>(list.value<std::int32_t>(j)));
                }
            }
            // The count stored with the lists must agree with their total length, as it can be
            // read without walking them.
            EXPECT_EQ(listed, positions->count);
        }
        std::uint64_t first_id = 0;
        if (const auto* marked = std::get_if<morvenic::impl::bit_matches>(&m)) {
            first_id = marked->first_id;
        }
        if (const auto* ranked = std::get_if<morvenic::impl::rank_matches>(&m)) {
            first_id = ranked->first_id;
        }
        const auto bits = morvenic::impl::match_bits(m);
        for (std::size_t w = 0; w < bits.size(); ++w) {
            for (std::size_t b = 0; b < 64; ++b) {
                if ((bits[w] >> b) & 1u) {
                    // Bit b of word w stands for position w * 64 + b. With a first id of 1000, bit
                    // 3 of word 2 is row 1000 + 128 + 3 = 1131.
                    out.push_back(first_id + w * 64 + b);
                }
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(lookup_relational, wide_searches_read_the_parts_rank_tables_and_give_the_rows_the_postings_give)
{
    posting_test::with_pool pool(2);
    using morvenic::impl::make_part_ranks;
    using morvenic::impl::part_ranks;
    struct ranked_case {
        const char* what;
        std::int32_t keys;
        // Rows of the block; keys take rows round robin from row 0.
        std::int32_t rows;
        // Whether a row is also listed under the next key (a row of two
        // elements), which no rank table can hold.
        bool shared_row;
        bool has_table;
    };
    // A table has one byte per row, and 0 means no key of the part, which leaves 255 values for
    // keys. That is why 255 keys fit and 256 do not. One byte also cannot name two keys, so the
    // case with a shared row has no table either.
    const std::vector<ranked_case> cases = {
        {"a few keys, rows a multiple of 64", 5, 6400, false, true},
        {"rows ending inside a word", 7, 1001, false, true},
        {"255 keys, the most a table holds", 255, 5100, false, true},
        {"256 keys", 256, 5120, false, false},
        {"a row under two keys", 5, 640, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stored_index<int>::part p;
        for (std::int32_t k = 0; k < c.keys; ++k) {
            // Keys are even and start at -100, so a key never equals its index in the part; a
            // search that mixed up ranks and keys would return wrong rows.
            p.keys.push_back(2 * k - 100);
            p.positions.emplace_back();
        }
        for (std::int32_t r = 0; r < c.rows; ++r) {
            p.positions[static_cast<std::size_t>(r % c.keys)].push_back(r);
        }
        if (c.shared_row) {
            // Position 0 already belongs to the first key. It goes to the front of the second
            // key's list, which keeps that list in ascending order.
            p.positions[1].insert(p.positions[1].begin(), 0);
        }
        stored_index<int> s;
        s.add_block(1000, static_cast<std::uint64_t>(c.rows), {p});

        // The rank source keeps each part's table, as the holder's cache does.
        std::map<const inverted_data_t*, std::shared_ptr<const part_ranks>> kept;
        int made = 0;
        const morvenic::impl::part_rank_source ranks = [&](const inverted_data_t& part, const nd::array& doc_ids,
                                                           std::uint64_t block_rows,
                                                           bool make) -> std::shared_ptr<const part_ranks> {
            // With make unset the search only asks whether a table exists, so nothing may be built
            // or added to the map here.
            if (!make && !kept.contains(&part)) {
                return nullptr;
            }
            // Tables are kept by the part's address, which stays the same while the index lives.
            // The map has no lock, so calls must not overlap: there is a single part, and
            // matched_rows awaits each search before the next one starts.
            auto& at = kept[&part];
            if (!at) {
                ++made;
                at = std::make_shared<const part_ranks>(make_part_ranks(doc_ids, block_rows));
            }
            return at;
        };
        struct search {
            op_t op;
            std::vector<int> values;
            std::function<bool(int)> keep;
        };
        const int mid = p.keys[p.keys.size() / 2];
        const std::vector<search> searches = {
            {op_t::greater, {mid}, [&](int k) { return k > mid; }},
            {op_t::greater_or_equal, {p.keys.front()}, [](int) { return true; }},
            {op_t::less, {mid}, [&](int k) { return k < mid; }},
            {op_t::less_or_equal, {p.keys.back()}, [](int) { return true; }},
            {op_t::between,
             {p.keys[1], p.keys[p.keys.size() - 2]},
             [&](int k) { return k >= p.keys[1] && k <= p.keys[p.keys.size() - 2]; }},
            {op_t::equal, {p.keys[2]}, [&](int k) { return k == p.keys[2]; }},
        };
        // The first round starts without a table and the second finds it in place, so every
        // search, including the narrow equal one, also runs with the table already there. The rows
        // must be the same both times.
        for (int round = 0; round < 2; ++round) {
            for (const auto& q : searches) {
                SCOPED_TRACE(static_cast<int>(q.op));
                const auto expected = s.rows_where(q.keep);
                auto found = matched_rows(morvenic::impl::lookup_relational_matches<int>(
                    s.blocks(), icm::vector<int>(q.values.begin(), q.values.end()), q.op, s.loader(), ranks));
                // A row under two matching keys is one row.
                auto unique = expected;
                unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
                found.erase(std::unique(found.begin(), found.end()), found.end());
                EXPECT_EQ(found, unique);
            }
        }
        // One table per part, made by the first wide search and read by the
        // others; a part that cannot have one keeps it empty.
        EXPECT_EQ(made, 1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(!kept.begin()->second->ranks.empty(), c.has_table);
    }
}

// A search that finishes on a worker after the caller has dropped its block
// list still reads its part (for the rank table): the search holds the
// block's data until it is done, and no longer.
TEST(lookup_relational_matches, a_pending_search_keeps_its_blocks_data_until_it_is_done)
{
    constexpr std::int32_t rows = 640;
    auto data = std::make_shared<inverted_hmaps_t>();
    data->startToken = one_key(1);
    data->endToken = one_key(5);
    inverted_data_t part;
    part.startToken = one_key(1);
    part.endToken = one_key(5);
    data->invertedIndexData.push_back(part);
    // Watches the block's data without owning it. The data is then moved into the block list, so
    // once that list is cleared only the search can keep it alive.
    const std::weak_ptr<const inverted_hmaps_t> alive = data;
    indexed_block_list blocks{{icm::index_mapping_t<std::uint64_t>::slice(0, rows, 1), std::move(data)}};

    // Key k + 1 at the positions p with p % 5 == k.
    icm::vector<nd::array> docs;
    std::vector<std::uint64_t> expected;
    for (std::int32_t k = 0; k < 5; ++k) {
        icm::vector<std::int32_t> positions;
        for (std::int32_t p = k; p < rows; p += 5) {
            positions.push_back(p);
            // Key 1 is below the bound of the search, so its rows are left out. The other four
            // keys have 128 rows each, 512 in all.
            if (k >= 1) {
                expected.push_back(static_cast<std::uint64_t>(p));
            }
        }
        docs.push_back(nd::impl::make_vector_array(std::move(positions)));
    }
    std::sort(expected.begin(), expected.end());
    auto [handle, loaded] = async::make_promise_handle<std::tuple<nd::array, nd::array>>();
    auto pending = std::make_shared<async::promise<std::tuple<nd::array, nd::array>>>(std::move(loaded));
    // Moves the only promise out, so this loader can serve one load. The block has a single part,
    // and one lookup is made.
    const part_loader loader = [pending](const inverted_data_t&) { return std::move(*pending); };
    std::vector<std::string> seen;
    const morvenic::impl::part_rank_source ranks = [&](const inverted_data_t& p, const nd::array& doc_ids,
                                                       std::uint64_t block_rows,
                                                       bool make) -> std::shared_ptr<const morvenic::impl::part_ranks> {
        // The part lives inside the block's data, so its first key is read only while that data
        // still exists. What was seen is recorded here and compared on the test's thread after the
        // search has been awaited.
        seen.push_back(alive.expired() ? "released" : "held, first key " + std::to_string(p.startToken.value<int>(0)));
        return make ? std::make_shared<const morvenic::impl::part_ranks>(
                          morvenic::impl::make_part_ranks(doc_ids, block_rows))
                    : nullptr;
    };
    auto searches = morvenic::impl::lookup_relational_matches<int>(blocks, icm::vector<int>{2}, op_t::greater_or_equal,
                                                                   loader, ranks);
    ASSERT_EQ(searches.size(), 1u);
    // The order matters: the list is dropped while the load is still open, and only then is the
    // load completed, so the search has to read the part after its caller let go of it.
    blocks.clear();
    EXPECT_FALSE(alive.expired());
    handle.set_value(std::tuple<nd::array, nd::array>(key_array(std::vector<int>{1, 2, 3, 4, 5}),
                                                      nd::impl::make_dynamic_array(std::move(docs))));
    EXPECT_EQ(matched_rows(std::move(searches)), expected);
    // Shows that the rank source was asked at all; otherwise the loop below would pass without
    // checking anything.
    EXPECT_FALSE(seen.empty());
    for (const auto& s : seen) {
        EXPECT_EQ(s, "held, first key 1");
    }
    // The worker that ran the search lets go of it once it is done.
    const auto deadline = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(alive.expired());
}

// A rank table that does not fit the part searched (here one handed out for
// another part, of more keys than a byte's ranks name) stops the search
// where the checks are built, instead of marking the rows of other keys.
TEST(block_lookup_checks_death, a_rank_range_past_a_bytes_ranks_aborts_where_checks_are_on)
{
#if !defined(MORVENIC_CHECKS)
    GTEST_SKIP() << "this build leaves the hot-path checks out";
#else
    // In this style the child process starts the test program anew and runs just this test,
    // instead of forking a process in which other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int keys = 300;
    std::vector<int> stored_keys;
    icm::vector<nd::array> docs;
    for (int k = 0; k < keys; ++k) {
        stored_keys.push_back(k);
        docs.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>{k}));
    }
    const std::tuple<nd::array, nd::array> loaded(key_array(stored_keys),
                                                  nd::impl::make_dynamic_array(std::move(docs)));
    auto wrong = std::make_shared<morvenic::impl::part_ranks>();
    // The table is consistent in itself, with one rank per row and 301 key starts for 300 keys.
    // Only the number of keys is beyond what a byte can name, so no other check should stop the
    // search first.
    wrong->ranks.assign(keys, 0);
    for (std::uint64_t k = 0; k <= keys; ++k) {
        wrong->key_starts.push_back(k);
    }
    auto part = std::make_shared<const inverted_data_t>();
    // Greater or equal to 0 matches all 300 keys, so the search asks for a range of 300 ranks,
    // past the limit of 255. The rank source ignores its arguments and hands out the wrong table
    // each time.
    morvenic::impl::part_search_state<int> state{
        icm::index_mapping_t<std::uint64_t>::slice(0, keys, 1), icm::vector<int>{0}, op_t::greater_or_equal, part,
        [wrong](const inverted_data_t&, const nd::array&, std::uint64_t, bool) {
            return std::shared_ptr<const morvenic::impl::part_ranks>(wrong);
        }};
    EXPECT_DEATH((void)morvenic::impl::match_in_part<int>(loaded, state),
                 "block_lookup\\.cpp:[0-9]+: a rank search reaches past the keys a rank table holds");
#endif
}

TEST(make_part_ranks, holds_each_positions_key_and_refuses_positions_outside_the_block)
{
    const auto doc_ids = [](std::vector<std::vector<std::int32_t>> lists) {
        icm::vector<nd::array> docs;
        for (const auto& list : lists) {
            docs.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>(list.begin(), list.end())));
        }
        return nd::impl::make_dynamic_array(std::move(docs));
    };
    // Position 5 holds no key of the part; position 3 is listed twice under
    // its one key.
    EXPECT_EQ(morvenic::impl::make_part_ranks(doc_ids({{0, 3, 3}, {1, 4}, {2}}), 6).ranks,
              (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 0}));
    // Position 1 is listed under two different keys. That is valid data, so the answer is an empty
    // table and not an error.
    EXPECT_TRUE(morvenic::impl::make_part_ranks(doc_ids({{0, 1}, {1}}), 2).ranks.empty());
    // The inner catch checks the message and throws again, so that the outer check still sees the
    // exception's type.
    EXPECT_THROW(
        {
            try {
                (void)morvenic::impl::make_part_ranks(doc_ids({{0}, {6}}), 6);
            } catch (const morvenic::exception& e) {
                EXPECT_STREQ(e.what(), "The index part is damaged: row position 6 is outside its block of 6 rows.");
                throw;
            }
        },
        morvenic::exception);
}

// Words of 64 ranks each, written over words holding other bits: ORed in
// they keep those bits, stored they replace them.
TEST(mark_ranked, ranked_words_are_ored_in_or_stored_with_both_comparisons)
{
    using morvenic::impl::rank_compare;
    struct words_case {
        std::size_t words;
        std::uint8_t first;
        std::uint8_t count;
    };
    // The cases include a full-width range (1 to 255), the top rank alone, where first plus count
    // is 256 and no longer fits a byte, and an empty range, which must leave ORed words as they
    // were and clear stored ones. The word counts vary from 1 to 64, so loops that take several
    // words at a time also meet leftovers.
    const std::vector<words_case> cases = {{1, 1, 1}, {3, 1, 255}, {17, 255, 1}, {64, 100, 50}, {5, 0, 0}};
    // A fixed seed gives the same ranks on each run, so a failure can be repeated.
    std::mt19937 rng(9);
    for (const auto& c : cases) {
        std::vector<std::uint8_t> ranks(c.words * 64);
        for (auto& r : ranks) {
            r = static_cast<std::uint8_t>(rng() % 256);
        }
        std::vector<std::uint64_t> before(c.words);
        for (auto& w : before) {
            // The generator yields 32 bits per call, so two calls fill one word.
            w = (std::uint64_t{rng()} << 32) | rng();
        }
        // The same input goes through both comparison kinds, and each is held to the plain per-row
        // rule below, so they must also agree with each other.
        for (const auto how : {rank_compare::widest, rank_compare::baseline}) {
            for (const bool ored : {true, false}) {
                SCOPED_TRACE(std::to_string(c.words) + " words, ranks " + std::to_string(c.first) + " + " +
                             std::to_string(c.count) + (how == rank_compare::baseline ? ", baseline" : ", widest") +
                             (ored ? ", ORed" : ", stored"));
                std::vector<std::uint64_t> words = before;
                std::uint32_t stored = 0;
                if (ored) {
                    morvenic::impl::or_ranked_words(words.data(), ranks.data(), c.words, c.first, c.count, how);
                } else {
                    stored =
                        morvenic::impl::set_ranked_words(words.data(), ranks.data(), c.words, c.first, c.count, how);
                }
                std::uint32_t in_range_rows = 0;
                for (std::size_t p = 0; p < ranks.size(); ++p) {
                    // Both tests are needed. The subtraction is done in int, so with first 100 a
                    // rank of 99 gives -1, which is less than any count. Doing it in int also
                    // avoids the wrap that first plus count would have in a byte.
                    const bool in_range = ranks[p] >= c.first && ranks[p] - c.first < c.count;
                    // Only the ORed form may keep an old bit. When words are stored, a bit set
                    // before but out of range has to be gone.
                    const bool kept = ored && ((before[p / 64] >> (p % 64)) & 1u) != 0;
                    ASSERT_EQ(((words[p / 64] >> (p % 64)) & 1u) != 0, in_range || kept) << "row " << p;
                    in_range_rows += in_range ? 1 : 0;
                }
                // Stored words are counted as they are written.
                if (!ored) {
                    EXPECT_EQ(stored, in_range_rows);
                }
            }
        }
    }
}

TEST(mark_ranked, both_comparisons_set_exactly_the_rows_whose_rank_is_in_range)
{
    using morvenic::impl::rank_compare;
    struct range_case {
        std::size_t rows;
        std::uint8_t first;
        std::uint8_t count;
    };
    // Ranks 0 (no key of the part) to 255; the rows end on and off a word.
    const std::vector<range_case> cases = {
        {64, 1, 1}, {1000, 1, 255}, {4096, 255, 1}, {130, 100, 50}, {63, 2, 3}, {6400, 128, 128}, {0, 1, 10},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        for (const auto how : {rank_compare::widest, rank_compare::baseline}) {
            SCOPED_TRACE(std::to_string(c.rows) + " rows, ranks " + std::to_string(c.first) + " + " +
                         std::to_string(c.count) + (how == rank_compare::baseline ? ", baseline" : ", widest"));
            std::vector<std::uint8_t> ranks(c.rows);
            for (auto& r : ranks) {
                r = static_cast<std::uint8_t>(rng() % 256);
            }
            // Starts with one word of set bits, as a reused buffer might hold. The call has to
            // resize the vector and clear what was there; for 0 rows it must leave the vector
            // empty.
            std::vector<std::uint64_t> bits{~std::uint64_t{0}};
            morvenic::impl::mark_ranked(bits, ranks, c.first, c.count, how);
            ASSERT_EQ(bits.size(), (c.rows + 63) / 64);
            // Runs to the end of the last word, beyond the rows: for 130 rows, bits 130 to 191
            // must be clear, or they would count as rows that do not exist. The test on p comes
            // first so that ranks is not read past its end.
            for (std::size_t p = 0; p < bits.size() * 64; ++p) {
                const bool in_range = p < c.rows && ranks[p] >= c.first && ranks[p] - c.first < c.count;
                ASSERT_EQ(((bits[p / 64] >> (p % 64)) & 1u) != 0, in_range) << "row " << p;
            }
        }
    }
}
