// The sort-merge of two key caches: every join kind over keys of each kind,
// duplicates, NaN, missing rows, empty sides, wide numbers and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/join_merge.hpp"

namespace {

using sqx::order_value;
using sqx::impl::order_cache;
using keys_t = std::vector<order_value>;
using pairs_t = std::vector<std::pair<long, long>>;

// A cache as the ordering pass leaves it: records in row order, positions
// sorted stably by key.
order_cache cache_of(const keys_t& keys)
{
    order_cache cache;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        cache.records.push_back({keys[k], static_cast<long>(k)});
        cache.positions.push_back(static_cast<std::int64_t>(k));
    }
    // Positions go in as 0, 1, 2 and so on, and the stable sort then keeps rows with equal keys in
    // ascending row order. The expected pairs depend on that: keys 2, 2 in rows 1 and 2 must come
    // out as row 1 before row 2.
    sqx::impl::sort_positions(cache.records, cache.positions);
    return cache;
}

// Flattens the two parallel index columns of a join into pairs of (left row, right row), so that a
// whole result can be compared with one literal.
pairs_t pairs_of(const sqx::impl::row_pairing& rows)
{
    // The non-fatal check is used because ASSERT_EQ returns without a value and so needs a void
    // function.
    EXPECT_EQ(rows.first.size(), rows.second.size());
    pairs_t out;
    for (std::size_t i = 0; i < rows.first.size(); ++i) {
        out.emplace_back(rows.first[i], rows.second[i]);
    }
    return out;
}

// Builds and sorts both caches, merges them and returns row numbers of the inputs, not places in
// the sorted order. A row without a partner is paired with the other side's row count as a marker,
// so with four left rows a first value of 4 means "no left row".
pairs_t join(const keys_t& left, const keys_t& right, std::uint8_t kind)
{
    return pairs_of(sqx::impl::merge_join(cache_of(left), cache_of(right), kind));
}

// The return type wraps the parsed value in an order_value, so "1" becomes a JSON key here and not
// an integer or text key.
order_value json(const char* text)
{
    return icm::const_json::parse(text);
}

// The caller names T because it decides which kind of key each value becomes: the same literals 1,
// 2 make float keys in one call and int64 keys in another.
template <typename T>
keys_t keys(std::initializer_list<T> values)
{
    keys_t out;
    for (const T& v : values) {
        out.emplace_back(v);
    }
    return out;
}

// Kept apart from the keys template since these texts must be parsed; keys of std::string would
// hold the same characters as text.
keys_t jsons(std::initializer_list<const char*> texts)
{
    keys_t out;
    for (const char* t : texts) {
        out.push_back(json(t));
    }
    return out;
}

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();

// One merge traced through: left 1 lies below right 2, so left row 0 stays unmatched; left rows 1
// and 2 meet right rows 0 and 1 in four pairs; left 3 lies below right 4, so left row 3 stays
// unmatched, and right row 2 is left over. Each key set has the same order and equalities, so one
// table of results serves them all.
TEST(merge_join, pairs_left_1_2_2_3_with_right_2_2_4_for_every_kind_and_key_kind)
{
    struct key_set {
        const char* name;
        keys_t left;
        keys_t right;
    };
    // Left markers are 4 (the left row count), right markers 3.
    const std::vector<key_set> sets = {
        {"float", keys<float>({1, 2, 2, 3}), keys<float>({2, 2, 4})},
        {"int64", keys<std::int64_t>({1, 2, 2, 3}), keys<std::int64_t>({2, 2, 4})},
        {"double", keys<double>({1, 2, 2, 3}), keys<double>({2, 2, 4})},
        {"int64 against double", keys<std::int64_t>({1, 2, 2, 3}), keys<double>({2, 2, 4})},
        {"float against int64", keys<float>({1, 2, 2, 3}), keys<std::int64_t>({2, 2, 4})},
        {"text", keys<std::string>({"1", "2", "2", "3"}), keys<std::string>({"2", "2", "4"})},
        {"json", jsons({"1", "2", "2", "3"}), jsons({"2", "2", "4"})},
        {"json against int64", jsons({"1", "2", "2", "3"}), keys<std::int64_t>({2, 2, 4})},
        {"double against json", keys<double>({1, 2, 2, 3}), jsons({"2", "2.0", "4"})},
        {"text against json", keys<std::string>({"1", "2", "2", "3"}), jsons({"\"2\"", "\"2\"", "\"4\""})},
    };
    const pairs_t inner = {{1, 0}, {1, 1}, {2, 0}, {2, 1}};
    // Kind 0 keeps matches only, kind 2 adds unmatched left rows, kind 3 unmatched right rows and
    // kind 1 both. Unmatched rows appear at their place in key order, so {0, 3} for key 1 precedes
    // the matches on key 2. Kind 5 is expected to give the same pairs as kind 0.
    const std::vector<std::pair<std::uint8_t, pairs_t>> kinds = {
        {0, inner},
        {1, {{0, 3}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 3}, {4, 2}}},
        {2, {{0, 3}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 3}}},
        {3, {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {4, 2}}},
        {5, inner},
    };
    for (const auto& s : sets) {
        for (const auto& [kind, expected] : kinds) {
            // std::to_string widens the std::uint8_t to an int, so the trace shows the digit and
            // not a control character.
            SCOPED_TRACE(std::string(s.name) + " kind " + std::to_string(kind));
            EXPECT_EQ(join(s.left, s.right, kind), expected);
        }
    }
}

TEST(merge_join, places_unmatched_right_rows_in_key_order)
{
    // Key 0 comes before every left key, key 5 after them all.
    EXPECT_EQ(join(keys<float>({1, 2}), keys<float>({5, 0}), 3), (pairs_t{{2, 1}, {2, 0}}));
    // Right keys sort as 0 (row 2), 2 (row 1), 5 (row 0). Key 0 gives {2, 2}, where the first 2 is
    // the left marker and the second a row; left key 1 gives {0, 3}; the keys 2 match as {1, 1};
    // key 5 ends the list as {2, 0}.
    EXPECT_EQ(join(keys<float>({1, 2}), keys<float>({5, 2, 0}), 1), (pairs_t{{2, 2}, {0, 3}, {1, 1}, {2, 0}}));
}

TEST(merge_join, keeps_the_rows_of_the_outer_side_when_the_other_side_is_empty)
{
    // In key order the rows are 1, 2, 0, which is the order in the expected pairs. In {0, 0} one
    // zero is the row holding key 3 and the other is the empty side's marker, its row count.
    const keys_t some = keys<std::int64_t>({3, 1, 2});
    const keys_t none;
    struct case_type {
        std::uint8_t kind;
        bool left_empty;
        pairs_t expected;
    };
    // Rows in key order against the empty side's marker, 0.
    const std::vector<case_type> cases = {
        {0, false, {}},
        {1, false, {{1, 0}, {2, 0}, {0, 0}}},
        {2, false, {{1, 0}, {2, 0}, {0, 0}}},
        {3, false, {}},
        {4, false, {}},
        {0, true, {}},
        {1, true, {{0, 1}, {0, 2}, {0, 0}}},
        {2, true, {}},
        {3, true, {{0, 1}, {0, 2}, {0, 0}}},
        {4, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + (c.left_empty ? " left empty" : " right empty"));
        EXPECT_EQ(c.left_empty ? join(none, some, c.kind) : join(some, none, c.kind), c.expected);
    }
    // Kind 1 keeps unmatched rows of both sides, yet with no rows at all there is nothing to keep.
    EXPECT_TRUE(join(none, none, 1).empty());
}

TEST(merge_join, nan_keys_pair_with_nothing_and_stay_unmatched_rows)
{
    // Sorted left: 1 (row 1), 2 (row 3), NaN (rows 0, 2); right: 1 (row 2),
    // 2 (row 0), NaN (rows 1, 3). Markers: 4 on both sides.
    struct case_type {
        const char* name;
        keys_t left;
        keys_t right;
    };
    // The third set has no NaN on the right, as integers can't hold one. Its 9s in rows 1 and 3
    // stand where the other sets have NaN: they match no left key and sort after 1 and 2, so the
    // results for kinds 0, 2 and 3 are the same.
    const std::vector<case_type> sets = {
        {"float", keys<float>({nan_f, 1, nan_f, 2}), keys<float>({2, nan_f, 1, nan_f})},
        {"double", keys<double>({nan_d, 1, nan_d, 2}), keys<double>({2, nan_d, 1, nan_d})},
        {"float against int64", keys<float>({nan_f, 1, nan_f, 2}), keys<std::int64_t>({2, 9, 1, 9})},
    };
    for (const auto& s : sets) {
        SCOPED_TRACE(s.name);
        // Making one operand a std::string compares the characters; two const char* operands would
        // compare addresses.
        const bool right_nan = s.name != std::string("float against int64");
        EXPECT_EQ(join(s.left, s.right, 0), (pairs_t{{1, 2}, {3, 0}}));
        EXPECT_EQ(join(s.left, s.right, 2), (pairs_t{{1, 2}, {3, 0}, {0, 4}, {2, 4}}));
        // Kind 1 is checked only where both sides hold NaN: the left NaN rows 0 and 2 come out
        // first, then the right NaN rows 1 and 3, each against the marker 4 and not against each
        // other.
        if (right_nan) {
            EXPECT_EQ(join(s.left, s.right, 1), (pairs_t{{1, 2}, {3, 0}, {0, 4}, {2, 4}, {4, 1}, {4, 3}}));
            EXPECT_EQ(join(s.left, s.right, 3), (pairs_t{{1, 2}, {3, 0}, {4, 1}, {4, 3}}));
        } else {
            EXPECT_EQ(join(s.left, s.right, 3), (pairs_t{{1, 2}, {3, 0}, {4, 1}, {4, 3}}));
        }
    }
    // A NaN against a run of equal keys passes over neither side's run.
    EXPECT_EQ(join(keys<float>({nan_f}), keys<float>({5, 5}), 1), (pairs_t{{1, 0}, {1, 1}, {0, 2}}));
    // The mirrored case: left rows 0 and 1 stay unmatched against the right marker 1, then the
    // right NaN in row 0 follows against the left marker 2.
    EXPECT_EQ(join(keys<float>({5, 5}), keys<float>({nan_f}), 1), (pairs_t{{0, 1}, {1, 1}, {2, 0}}));
}

// The rows named in `missing` are flagged missing, as the key pass flags
// the missing rows of a nullable column (with the empty text, or the largest
// integer, as their key).
order_cache cache_with_missing(const keys_t& keys, std::initializer_list<long> missing)
{
    order_cache cache;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        cache.records.push_back({keys[k], static_cast<long>(k)});
        cache.positions.push_back(static_cast<std::int64_t>(k));
    }
    // A row number serves as index into the records because record k was added for row k. The
    // flags are set before the sort, so that the sort sees them along with the keys.
    for (const long row : missing) {
        cache.records[static_cast<std::size_t>(row)].missing = true;
    }
    sqx::impl::sort_positions(cache.records, cache.positions);
    return cache;
}

// An empty text is a key like any other: it pairs with the other side's
// empty texts.
TEST(merge_join, empty_text_keys_pair)
{
    // Sorted, the left has "" in rows 0 and 2 and "a" in row 1; the right has "" in rows 1 and 2
    // and "a" in row 0. The two runs of empty texts give 2 * 2 pairs, then "a" gives {1, 0}.
    const keys_t left = keys<std::string>({"", "a", ""});
    const keys_t right = keys<std::string>({"a", "", ""});
    EXPECT_EQ(join(left, right, 0), (pairs_t{{0, 1}, {0, 2}, {2, 1}, {2, 2}, {1, 0}}));
    // Each row found a partner, so the outer kind adds nothing to the inner result.
    EXPECT_EQ(join(left, right, 1), (pairs_t{{0, 1}, {0, 2}, {2, 1}, {2, 2}, {1, 0}}));
}

// A missing row pairs with nothing, not even another missing row or a row
// holding its key, whether it lies before, among or after the rows of that
// key; outer kinds keep it alone, after every key.
TEST(merge_join, missing_rows_pair_with_nothing)
{
    // Holds finished caches and not plain keys, since the missing flag lives in the cache's
    // records and join() would build caches without it.
    struct case_type {
        const char* name;
        order_cache left;
        order_cache right;
        std::vector<std::pair<std::uint8_t, pairs_t>> kinds;
    };
    // Texts: left "", missing, "a", "" (markers 4); right missing, "", "a"
    // (markers 3).
    const keys_t left_texts = keys<std::string>({"", "", "a", ""});
    // The right missing row 0 lies before the real "" in row 1, while the left missing row 1 lies
    // between the real "" rows 0 and 3. The inner pairs must step over both: {0, 1}, {3, 1}, then
    // "a" as {2, 2}.
    const keys_t right_texts = keys<std::string>({"", "", "a"});
    // 64-bit integers, a missing row holding the largest value: left 7,
    // missing, 9; right missing, max (a value), 7.
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    const keys_t left_numbers = keys<std::int64_t>({7, top, 9});
    // Left row 1 and right rows 0 and 1 all hold the largest value, but only right row 1 is a real
    // key, so none of them pair. Kind 1 lists the match on 7, then left 9, the left missing row,
    // the right's real largest value and last the right missing row.
    const keys_t right_numbers = keys<std::int64_t>({top, top, 7});
    const std::vector<case_type> cases = {
        {"text",
         cache_with_missing(left_texts, {1}),
         cache_with_missing(right_texts, {0}),
         {{0, {{0, 1}, {3, 1}, {2, 2}}},
          {2, {{0, 1}, {3, 1}, {2, 2}, {1, 3}}},
          {3, {{0, 1}, {3, 1}, {2, 2}, {4, 0}}},
          {1, {{0, 1}, {3, 1}, {2, 2}, {1, 3}, {4, 0}}}}},
        {"int64",
         cache_with_missing(left_numbers, {1}),
         cache_with_missing(right_numbers, {0}),
         {{0, {{0, 2}}}, {1, {{0, 2}, {2, 3}, {1, 3}, {3, 1}, {3, 0}}}}},
        {"every row missing",
         cache_with_missing(keys<std::string>({"", ""}), {0, 1}),
         cache_with_missing(keys<std::string>({""}), {0}),
         {{0, {}}, {1, {{0, 1}, {1, 1}, {2, 0}}}}},
    };
    for (const auto& c : cases) {
        for (const auto& [kind, expected] : c.kinds) {
            SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind));
            EXPECT_EQ(pairs_of(sqx::impl::merge_join(c.left, c.right, kind)), expected);
        }
    }
}

TEST(merge_join, numbers_pair_by_exact_value_whatever_their_widths)
{
    struct case_type {
        const char* name;
        keys_t left;
        keys_t right;
        pairs_t inner;
    };
    const std::int64_t big = 9007199254740993; // 2^53 + 1: no double holds it
    // 2^63 is one more than the largest int64 and is exact as a double. Its neighbours top + 1 and
    // top + 2 would both round to it, so a comparison through doubles could not tell them apart.
    const std::uint64_t top = std::uint64_t{1} << 63;
    // Several cases hold keys that would pair falsely after a conversion. 16777217 rounds to
    // 16777216 as a float; 2^53 + 1 rounds to 2^53 as a double; the largest int64 rounds to 2^63,
    // so only the smallest, exactly -2^63, has a partner. The float 0.1f is not the double 0.1 and
    // pairs only with its own widened value in right row 1.
    const std::vector<case_type> cases = {
        {"ids above 2^24", keys<std::int64_t>({16777216, 16777217}), keys<std::int64_t>({16777217}), {{1, 0}}},
        {"int64 against the nearest double",
         keys<std::int64_t>({big, 3}),
         keys<double>({9007199254740992.0, 2.5, 3.0}),
         {{1, 2}}},
        {"double against int64", keys<double>({-2.5, 9007199254740992.0}), keys<std::int64_t>({-2, -3, big}), {}},
        {"int64 extremes against doubles",
         keys<std::int64_t>({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}),
         keys<double>({0x1p63, -0x1p63}),
         {{1, 1}}},
        {"int64 1 against float 1", keys<std::int64_t>({1}), keys<float>({1.0f}), {{0, 0}}},
        {"int32 against int64", keys<std::int32_t>({7, 8}), keys<std::int64_t>({8}), {{1, 0}}},
        {"float against double", keys<float>({0.1f}), keys<double>({0.1, static_cast<double>(0.1f)}), {{0, 1}}},
        {"uint64 past 2^63", keys<std::uint64_t>({top + 1, top + 2}), keys<std::uint64_t>({top + 2}), {{1, 0}}},
        {"uint64 against int64",
         keys<std::uint64_t>({top, 5}),
         keys<std::int64_t>({-1, 5, std::numeric_limits<std::int64_t>::max()}),
         {{1, 1}}},
        {"uint64 against double",
         keys<std::uint64_t>({std::numeric_limits<std::uint64_t>::max(), top}),
         keys<double>({0x1p64, 0x1p63}),
         {{1, 1}}},
        {"uint64 against json", keys<std::uint64_t>({top + 1, 2}), jsons({"9223372036854775809", "-2"}), {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join(c.left, c.right, 0), c.inner);
    }
}

TEST(merge_join, text_and_json_keys_pair_by_their_own_equality)
{
    struct case_type {
        const char* name;
        keys_t left;
        keys_t right;
        pairs_t inner;
    };
    // The right key "a\0" comes from a plain literal, which ends at its zero byte, so it is the
    // text "a" and pairs with left row 0; the three-byte keys are built with a length and keep
    // theirs. "\xff" comes last, as bytes order unsigned. In the bool case false sorts before
    // true, hence {1, 1} before {0, 0}.
    const std::vector<case_type> cases = {
        {"text byte-wise, zero bytes kept",
         keys<std::string>({"a", "\xff", std::string("a\0b", 3)}),
         keys<std::string>({std::string("a\0b", 3), "\xff", "b", "a\0"}),
         {{0, 3}, {2, 0}, {1, 1}}},
        {"text against json strings only", keys<std::string>({"x", "1"}), jsons({"\"x\"", "1"}), {{0, 0}}},
        {"json nulls pair", jsons({"null", "1"}), jsons({"null"}), {{0, 0}}},
        {"json null never pairs with a number", jsons({"null"}), keys<std::int64_t>({0}), {}},
        {"json bools pair with 1 and 0", jsons({"true", "false"}), keys<std::int64_t>({1, 0}), {{1, 1}, {0, 0}}},
        {"json objects in any member order",
         jsons({"{\"a\":1,\"b\":2}"}),
         jsons({"{\"b\":2,\"a\":1}", "[1]"}),
         {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join(c.left, c.right, 0), c.inner);
    }
}

TEST(merge_join, cross_lists_every_right_row_for_each_left_row_in_key_order)
{
    // Left sorted: row 1 (3), row 0 (5); right sorted: rows 1, 0, 2.
    const auto two = sqx::impl::merge_join(cache_of(keys<float>({5, 3})), cache_of(keys<float>({2, 1, 3})), 4);
    // Keys decide only the order here, not the pairing: 2 left rows times 3 right rows give 6
    // pairs, and no marker appears.
    EXPECT_EQ(pairs_of(two), (pairs_t{{1, 1}, {1, 0}, {1, 2}, {0, 1}, {0, 0}, {0, 2}}));
    const auto one = sqx::impl::merge_join(cache_of(keys<float>({5})), cache_of(keys<float>({2, 1, 3})), 4);
    // With a single left row the first column repeats that row for each pair, and it is expected
    // in the mapping's repeated form. The next check reads the same rows through it.
    EXPECT_EQ(one.first.kind(), icm::index_mapping_t<long>::repeated_kind);
    EXPECT_EQ(pairs_of(one), (pairs_t{{0, 1}, {0, 0}, {0, 2}}));
}

TEST(merge_join, equal_runs_give_every_pair_of_the_runs)
{
    // Parentheses ask for 300 copies of the key, which makes each side one long run of equal keys.
    const keys_t left(300, order_value(std::int64_t{7}));
    keys_t right(200, order_value(std::int64_t{7}));
    right.emplace_back(std::int64_t{8});
    const auto rows = sqx::impl::merge_join(cache_of(left), cache_of(right), 1);
    // Fatal on failure, because the checks below index up to 60000, the last place of the 60001
    // pairs.
    ASSERT_EQ(rows.first.size(), 300u * 200u + 1u);
    // Left-major: left row i meets right rows 0..199 in row order.
    EXPECT_EQ(rows.first[200 * 5 + 17], 5);
    // Index 200 * 5 + 17 is 1017: five left rows of 200 pairs each come before it, so it belongs
    // to left row 5 and right row 17.
    EXPECT_EQ(rows.second[200 * 5 + 17], 17);
    // The last pair is the unmatched right key 8 in row 200, against the left marker 300.
    EXPECT_EQ(rows.first[300 * 200], 300);
    EXPECT_EQ(rows.second[300 * 200], 200);
}

TEST(merge_join, refuses_text_against_numbers_for_every_kind)
{
    const std::vector<std::pair<keys_t, keys_t>> sides = {
        {keys<std::string>({"a"}), keys<std::int64_t>({1})},
        {keys<float>({1}), keys<std::string>({"a"})},
        {keys<std::string>({"a"}), keys<double>({1})},
    };
    // Kind 4 is included although it pairs rows whatever their keys: the mix of text and numbers
    // must be refused there too.
    for (std::uint8_t kind = 0; kind <= 4; ++kind) {
        for (const auto& [left, right] : sides) {
            SCOPED_TRACE("kind " + std::to_string(kind));
            try {
                join(left, right, kind);
                // Reached only if the join returned. An exception of another type passes the
                // handler by and fails the test in the framework.
                ADD_FAILURE() << "joined";
            } catch (const sqx::parser_error& e) {
                EXPECT_STREQ(e.what(), "Text tensor can't be joined with non-text tensor.");
            }
        }
    }
}

TEST(merge_join, a_key_of_another_kind_than_its_sides_first_fails)
{
    // Built by hand because the key helpers give a side one kind throughout. The positions are
    // already in key order, 1 before 2.0, so no sort is needed.
    order_cache left;
    left.records.push_back({order_value(std::int64_t{1}), 0});
    left.records.push_back({order_value(2.0), 1});
    left.positions = {0, 1};
    // An int64 and a double may be compared across the two sides, but a change of kind within one
    // side must throw.
    EXPECT_THROW(sqx::impl::merge_join(left, cache_of(keys<std::int64_t>({3})), 0), std::bad_variant_access);
}

} // namespace
