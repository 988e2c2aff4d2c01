/*
 * Checks how rows are ordered by their ORDER BY keys: comparing two keys, sorting positions,
 * merging sorted runs, and keeping only the rows the output shows first. The sorting and merging
 * functions rearrange lists of positions and leave the records in place, so the helpers put key k
 * into record k and the tests compare positions. Partial selection is compared with
 * first_of_full_ordering, a slow reference that sorts everything. That reference calls
 * order_value_less itself, so the comparison cases must hold before the selection results mean
 * anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "query_core/packed_order_key.hpp"
#include "sqx/flow/order_value.hpp"

namespace {

using sqx::order_value;
using records_t = icm::vector<sqx::order_t<long>>;

// Gives key k the row number k, so a position and the row found there are the same number and
// expected lists can be read either way.
records_t records_of(const std::vector<order_value>& keys)
{
    records_t records;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        records.push_back({keys[k], static_cast<long>(k)});
    }
    return records;
}

// Returns the original row numbers in sorted order, not the keys: keys 3, 1, 2 give 1, 2, 0.
std::vector<std::int64_t> sorted_rows(const std::vector<order_value>& keys)
{
    const auto records = records_of(keys);
    icm::vector<std::int64_t> positions;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        positions.push_back(static_cast<std::int64_t>(k));
    }
    // Rearranges positions in place. The copy on return only changes the container type for the
    // comparisons.
    sqx::impl::sort_positions(records, positions);
    return {positions.begin(), positions.end()};
}

order_value json(const char* text)
{
    return icm::const_json::parse(text);
}

TEST(order_less, compares_each_alternative)
{
    // A plain < is false for NaN on either side, which would make it tie with unequal numbers and
    // leave a sort without a consistent order. The cases therefore require NaN to come after the
    // numbers and to tie with itself.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    struct case_type {
        const char* name;
        order_value a;
        order_value b;
        // The two flags are the results for (a, b) and for (b, a). Both false means a tie; both
        // true would be no order at all.
        bool less;
        bool greater;
    };
    // Several pairs would tie if keys passed through a narrower type: 16777217 is 2^24 + 1 and
    // becomes 2^24 as a float, 2^53 + 1 becomes 2^53 as a double, and 1 + 1e-12 becomes 1 as a
    // float. Bytes must compare unsigned: 0xc3 is 195 and follows z at 122, but as a signed char
    // it would be negative and come first. The strings with a zero byte get an explicit length
    // because the literal would otherwise end there. JSON arrays compare by length first, so [9]
    // precedes [1, 2].
    const std::vector<case_type> cases = {
        {"signed integers", std::int32_t{-1}, std::int32_t{0}, true, false},
        {"equal integers tie", std::int32_t{4}, std::int32_t{4}, false, false},
        {"int64 ids above 2^24 stay apart", std::int64_t{16777217}, std::int64_t{16777216}, false, true},
        {"int64 ids above 2^53", std::int64_t{(1LL << 53) + 1}, std::int64_t{1LL << 53}, false, true},
        {"doubles beyond float precision", 1.0 + 1e-12, 1.0, false, true},
        {"signed zeros tie", -0.0f, 0.0f, false, false},
        {"NaN after every float", nan, std::numeric_limits<float>::infinity(), false, true},
        {"NaN after the lowest float", nan, -std::numeric_limits<float>::infinity(), false, true},
        {"NaNs tie", nan, nan, false, false},
        {"NaN after every double", dnan, 1e300, false, true},
        {"empty string first", std::string(), std::string("A"), true, false},
        {"prefix first", std::string("A"), std::string("AB"), true, false},
        {"upper before lower", std::string("B"), std::string("a"), true, false},
        {"bytes are unsigned", std::string("z"), std::string("\xc3\xa9"), true, false},
        {"zero bytes count", std::string("a\0b", 3), std::string("a\0c", 3), true, false},
        {"JSON objects in other member order tie", json(R"({"a":1,"b":2})"), json(R"({"b":2,"a":1})"), false, false},
        {"JSON true ties 1", json("true"), json("1"), false, false},
        {"JSON string before number", json("\"1\""), json("1"), true, false},
        {"JSON null before false", json("null"), json("false"), true, false},
        {"JSON shorter array first", json("[9]"), json("[1, 2]"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sqx::impl::order_value_less(c.a, c.b), c.less);
        // Swapping the arguments catches a comparison that is right in one direction only.
        EXPECT_EQ(sqx::impl::order_value_less(c.b, c.a), c.greater);
    }
}

// No conversion takes place between alternatives, not even from int32 to int64. The keys of one
// ordering therefore have to be brought to a single alternative before they are compared.
TEST(order_less, keys_of_two_alternatives_fail)
{
    EXPECT_THROW((void)sqx::impl::order_value_less(std::int32_t{1}, 1.0f), std::bad_variant_access);
    EXPECT_THROW((void)sqx::impl::order_value_less(std::int64_t{1}, std::int32_t{1}), std::bad_variant_access);
}

TEST(sort_positions, ascends_stably)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct case_type {
        const char* name;
        std::vector<order_value> keys;
        std::vector<std::int64_t> rows;
    };
    // The expected lists name rows. For keys 2, 1, 2, 1 the ones in rows 1 and 3 come first, then
    // the twos in rows 0 and 2. With NaN in rows 0 and 2, the numbers in rows 3, 4 and 1 come
    // first and the NaNs follow in row order. In the JSON case null precedes the string, and 1 and
    // 1.0 tie, so row 0 stays ahead of row 2.
    const std::vector<case_type> cases = {
        {"empty", {}, {}},
        {"one", {std::int32_t{3}}, {0}},
        {"ties keep row order", {std::int32_t{0}, std::int32_t{0}, std::int32_t{0}}, {0, 1, 2}},
        {"ties among others", {std::int32_t{2}, std::int32_t{1}, std::int32_t{2}, std::int32_t{1}}, {1, 3, 0, 2}},
        {"NaN last, in row order", {nan, 2.0f, nan, -1.0f, 0.0f}, {3, 4, 1, 0, 2}},
        {"signed zeros keep row order", {0.0f, -0.0f, 0.0f}, {0, 1, 2}},
        {"int64 ids above 2^24", {std::int64_t{16777217}, std::int64_t{16777216}, std::int64_t{16777218}}, {1, 0, 2}},
        {"strings by bytes",
         {std::string("a"), std::string("B"), std::string(), std::string("AB"), std::string("A")},
         {2, 4, 3, 1, 0}},
        {"JSON ties keep row order", {json("1"), json("\"x\""), json("1.0"), json("null")}, {3, 1, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted_rows(c.keys), c.rows);
    }
}

TEST(sort_positions, a_long_list_with_many_ties_stays_stable)
{
    // Longer than the insertion runs, so the buffered merges decide.
    std::vector<order_value> keys;
    // The key of a row is its number modulo 7, so the check below can work it out from the row
    // alone. A thousand rows give 142 or 143 ties per key.
    for (int k = 0; k < 1000; ++k) {
        keys.emplace_back(std::int64_t{k % 7});
    }
    const auto rows = sorted_rows(keys);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const auto a = rows[k - 1] % 7;
        const auto b = rows[k] % 7;
        // Neighbours must either rise in key or share a key and rise in row. If that holds for
        // each adjacent pair, it holds for the whole list. The first failure stops the test, since
        // the ones after it would add little.
        ASSERT_TRUE(a < b || (a == b && rows[k - 1] < rows[k])) << k;
    }
}

TEST(merge_positions, merges_two_runs_first_run_first_on_ties)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct case_type {
        const char* name;
        std::vector<order_value> keys;
        std::vector<std::int64_t> positions;
        // The number of positions in the first run; the rest form the second. Both runs must
        // already be sorted by key, because merging only interleaves them.
        std::size_t split;
        std::vector<std::int64_t> merged;
    };
    // A split of 2 in a list of two leaves the second run empty, and a split of 0 the first. In
    // the interleaved case rows 0 and 1 hold 7 and 9, rows 2 and 3 hold 8 and 9: the merge takes
    // 7, 8, then the 9 of row 1 before the 9 of row 3, which gives 0, 2, 1, 3.
    const std::vector<case_type> cases = {
        {"empty second run", {std::int32_t{1}, std::int32_t{0}}, {1, 0}, 2, {1, 0}},
        {"empty first run", {std::int32_t{1}, std::int32_t{0}}, {1, 0}, 0, {1, 0}},
        {"all tie: concatenation",
         {std::int32_t{0}, std::int32_t{0}, std::int32_t{0}, std::int32_t{0}},
         {0, 1, 2, 3},
         2,
         {0, 1, 2, 3}},
        {"interleaved with a tie",
         {std::int32_t{7}, std::int32_t{9}, std::int32_t{8}, std::int32_t{9}},
         {0, 1, 2, 3},
         2,
         {0, 2, 1, 3}},
        {"NaN of both runs last, first run first", {1.0f, nan, 0.5f, nan}, {0, 1, 2, 3}, 2, {2, 0, 1, 3}},
        {"int64 ids above 2^24", {std::int64_t{16777218}, std::int64_t{16777217}}, {0, 1}, 1, {1, 0}},
        {"JSON equal values keep run order", {json(R"({"a":1,"b":2})"), json(R"({"b":2,"a":1})")}, {0, 1}, 1, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = records_of(c.keys);
        icm::vector<std::int64_t> positions(c.positions.begin(), c.positions.end());
        // The merged order replaces the contents of positions, so each case starts from its own
        // copy.
        sqx::impl::merge_positions(records, positions, c.split);
        EXPECT_EQ(std::vector<std::int64_t>(positions.begin(), positions.end()), c.merged);
    }
}

// Many runs merged at once give the stable order of the whole list: ties
// keep run order, then position order within a run, whatever the number of
// runs, empty runs among them, for copied keys and compared strings alike.
TEST(merge_position_runs, equals_the_stable_sort_of_all_runs)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct case_type {
        const char* name;
        std::vector<std::vector<order_value>> runs;
    };
    const auto ints = [](std::initializer_list<int> v) {
        std::vector<order_value> out;
        for (const int x : v) {
            out.emplace_back(std::int32_t{x});
        }
        return out;
    };
    // Thirteen runs of 20 to 32 keys, 338 in all, over only eleven values, so ties are frequent
    // within a run and across runs. The keys are not ascending as generated; the loop over the
    // cases sorts each run before the merge.
    std::vector<std::vector<order_value>> many;
    for (int r = 0; r < 13; ++r) {
        std::vector<order_value> run;
        for (int k = 0; k < 20 + r; ++k) {
            run.emplace_back(std::int64_t{(k * 7 + r * 3) % 11});
        }
        many.push_back(std::move(run));
    }
    const std::vector<case_type> cases = {
        {"three runs with ties", {ints({1, 1, 4}), ints({0, 1, 4}), ints({1, 2})}},
        {"empty runs between", {ints({}), ints({3, 5}), ints({}), ints({}), ints({2, 3}), ints({})}},
        {"runs already in order", {ints({0, 1}), ints({1, 2}), ints({2, 3}), ints({3, 4}), ints({5})}},
        {"thirteen runs of repeating keys", many},
        {"floats with NaN in every run", {{1.0f, nan}, {0.5f, 1.0f, nan}, {nan}, {-1.0f, 2.0f}}},
        {"strings", {{std::string("b"), std::string("c")}, {std::string("a"), std::string("b")}, {std::string("b")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys of the runs share one list, so a position identifies a record across runs.
        std::vector<order_value> keys;
        icm::vector<std::int64_t> positions;
        std::vector<std::size_t> starts;
        for (const auto& run : c.runs) {
            // An empty run gets the same start as the run after it, and at the end of the list its
            // start equals the list's length. Runs of lengths 0, 2, 0, 0, 2, 0 give starts 0, 0,
            // 2, 2, 2, 4.
            starts.push_back(positions.size());
            const std::size_t base = keys.size();
            keys.insert(keys.end(), run.begin(), run.end());
            // Each run's positions ascend by key, as a sorted chunk's do.
            icm::vector<std::int64_t> order;
            for (std::size_t k = 0; k < run.size(); ++k) {
                order.push_back(static_cast<std::int64_t>(base + k));
            }
            // Rebuilt for each run because its positions start at base and need records that reach
            // that far.
            const auto records = records_of(keys);
            sqx::impl::sort_positions(records, order);
            positions.insert(positions.end(), order.begin(), order.end());
        }
        const auto records = records_of(keys);
        // The runs stand one after another here, so a stable sort of this list keeps ties by run
        // first and by place within the run second, which is exactly the order the merge must
        // produce.
        icm::vector<std::int64_t> expected = positions;
        std::stable_sort(expected.begin(), expected.end(), [&](std::int64_t p, std::int64_t q) {
            return sqx::impl::order_value_less(records[static_cast<std::size_t>(p)].value,
                                               records[static_cast<std::size_t>(q)].value);
        });
        sqx::impl::merge_position_runs(records, positions, starts);
        EXPECT_EQ(std::vector<std::int64_t>(positions.begin(), positions.end()),
                  std::vector<std::int64_t>(expected.begin(), expected.end()));
    }
}

// Three runs of one record each, so each is trivially sorted and the mismatch between the integers
// and the float can only show up in the merge.
TEST(merge_position_runs, a_record_of_another_alternative_fails)
{
    const auto records = records_of({std::int32_t{1}, std::int32_t{0}, 2.0f});
    icm::vector<std::int64_t> positions{0, 1, 2};
    EXPECT_THROW(sqx::impl::merge_position_runs(records, positions, {0, 1, 2}), std::bad_variant_access);
}

TEST(sort_positions, a_record_of_another_alternative_fails)
{
    const auto records = records_of({std::int32_t{1}, 2.0f, std::int32_t{0}});
    icm::vector<std::int64_t> positions{0, 1, 2};
    EXPECT_THROW(sqx::impl::sort_positions(records, positions), std::bad_variant_access);
    // A single position needs no comparison, yet position 0 in an empty record list must still be
    // refused. Positions are thus checked against the records and not only when two keys meet.
    icm::vector<std::int64_t> dangling{0};
    EXPECT_THROW(sqx::impl::sort_positions(records_t{}, dangling), std::out_of_range);
}

// Records that carry all their values are sorted by value alone. The values rise as 10, 11, 12, so
// sorting by them would leave 0, 1, 2. The expected 1, 0, 2 puts -1.0 first and keeps the tied
// 3.5s in order, and it shows that positions come back, not row numbers.
TEST(sort_positions, all_values_records_order_by_their_order_value)
{
    icm::vector<sqx::all_t<long>> records;
    for (const auto& [key, row] : std::vector<std::pair<double, long>>{{3.5, 10}, {-1.0, 11}, {3.5, 12}}) {
        sqx::all_t<long> record;
        record.value = key;
        record.values = {std::int32_t{static_cast<std::int32_t>(row)}};
        record.row = row;
        records.push_back(std::move(record));
    }
    icm::vector<std::int64_t> positions{0, 1, 2};
    sqx::impl::sort_positions(records, positions);
    EXPECT_EQ(std::vector<std::int64_t>(positions.begin(), positions.end()), (std::vector<std::int64_t>{1, 0, 2}));
}

} // namespace

namespace {

// The first `keep` positions of the output of a full ordering, written out
// from the rule itself: a stable ascending sort; descending, that list
// reversed with its NaN keys moved behind every number; then the first
// `keep`, handed back in ascending order.
std::vector<std::int64_t> first_of_full_ordering(const records_t& records, std::vector<std::int64_t> positions,
                                                 std::size_t keep, bool descending)
{
    // Stability matters here: ties must stay in the order in which the caller listed the
    // positions, which need not be row order.
    std::stable_sort(positions.begin(), positions.end(), [&](std::int64_t p, std::int64_t q) {
        return sqx::impl::order_value_less(records[static_cast<std::size_t>(p)].value,
                                           records[static_cast<std::size_t>(q)].value);
    });
    // Only the float and double alternatives can hold NaN. get_if returns null for another
    // alternative, so other keys fall through to false.
    const auto is_nan = [&](std::int64_t p) {
        const auto& v = records[static_cast<std::size_t>(p)].value;
        if (const auto* f = std::get_if<float>(&v)) {
            return std::isnan(*f);
        }
        if (const auto* d = std::get_if<double>(&v)) {
            return std::isnan(*d);
        }
        return false;
    };
    std::vector<std::int64_t> output;
    // Reversing the ascending list reverses ties as well, so of two equal keys the later one is
    // shown first. NaN would lead the reversed list, hence two passes: numbers, then NaNs. Keys 1,
    // NaN, 2, 1 sort to 0, 3, 2, 1 and are shown descending as 2, 3, 0, 1. Keeping two selects 2
    // and 3, which are handed back in ascending order as 3, 2.
    if (descending) {
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (!is_nan(*it)) {
                output.push_back(*it);
            }
        }
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (is_nan(*it)) {
                output.push_back(*it);
            }
        }
    } else {
        output = positions;
    }
    // Without the minimum, a window longer than the list would pad the output with zeros, which
    // are valid positions.
    output.resize(std::min(keep, output.size()));
    // Back in ascending order: the kept positions as the full sort lists them.
    std::vector<std::int64_t> ascending;
    // Relies on the positions being distinct: a repeated one would be kept each time it occurs.
    // The linear search is quick enough for a few hundred entries.
    for (const auto p : positions) {
        if (std::find(output.begin(), output.end(), p) != output.end()) {
            ascending.push_back(p);
        }
    }
    return ascending;
}

} // namespace

TEST(keep_first_positions, keeps_what_the_full_ordering_shows_first)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    std::vector<order_value> repeating;
    // 37 leaves 2 modulo 7, so the keys run through seven values from 0 to 3 in steps of one half,
    // and each value occurs more than forty times.
    for (int k = 0; k < 300; ++k) {
        repeating.emplace_back(static_cast<float>((k * 37) % 7) / 2.0f);
    }
    // Lists sixteen times longer than the window are selected through a
    // bounded heap: ties, NaNs and signed zeros must come out as the full
    // ordering gives them there too.
    std::vector<order_value> with_nans;
    // The NaN test comes first, so k = 26 is NaN although it is a multiple of 13. The other
    // multiples of 13 give -0.0, and multiples of 7 such as 14 give +0.0, so both zeros occur and
    // have to tie.
    for (int k = 0; k < 300; ++k) {
        with_nans.emplace_back(k % 11 == 4 ? nan : k % 13 == 0 ? -0.0f : static_cast<float>((k * 37) % 7) / 2.0f);
    }
    std::vector<order_value> wide;
    // The 50 values, eight copies of each, differ only above bit 40. Cut to 32 bits they would all
    // be zero and tie.
    for (int k = 0; k < 400; ++k) {
        wide.emplace_back(static_cast<std::int64_t>((k * 7919) % 50) << 40);
    }
    struct case_type {
        const char* name;
        std::vector<order_value> keys;
        // Positions in list order; ties keep this order.
        std::vector<std::int64_t> positions;
    };
    // An empty position list stands for row order. The unsigned case uses 2^63, which would be
    // negative if read as signed and would sort before 0.
    const std::vector<case_type> cases = {
        {"float ties, NaNs and signed zeros", {1.0f, nan, 0.0f, 1.0f, -0.0f, nan, 2.0f, 1.0f, -3.0f, 0.0f}, {}},
        {"the same keys listed out of row order",
         {1.0f, nan, 0.0f, 1.0f, -0.0f, nan, 2.0f, 1.0f, -3.0f, 0.0f},
         {9, 3, 0, 5, 7, 1, 2, 8, 6, 4}},
        {"doubles with NaN first", {nan_d, 0.5, nan_d, -0.5, 0.5}, {}},
        {"int64 keys with ties",
         {std::int64_t{3}, std::int64_t{-1}, std::int64_t{3}, std::int64_t{16777217}, std::int64_t{16777216},
          std::int64_t{-1}},
         {}},
        {"int32 keys", {std::int32_t{2}, std::int32_t{2}, std::int32_t{-5}, std::int32_t{7}}, {}},
        {"unsigned keys", {std::uint64_t{1} << 63, std::uint64_t{0}, std::uint64_t{1} << 63}, {}},
        {"strings with ties",
         {std::string("b"), std::string("a"), std::string("b"), std::string(""), std::string("ab")},
         {}},
        {"JSON values", {json("2"), json("\"x\""), json("true"), json("1"), json("null")}, {}},
        {"three hundred floats over seven values", repeating, {}},
        {"three hundred floats with NaNs and signed zeros", with_nans, {}},
        {"four hundred int64 keys past 32 bits", wide, {}},
    };
    for (const auto& c : cases) {
        const auto records = records_of(c.keys);
        std::vector<std::int64_t> listed = c.positions;
        // Fills in 0, 1, 2 and so on for the cases that list no positions of their own.
        if (listed.empty()) {
            for (std::size_t k = 0; k < c.keys.size(); ++k) {
                listed.push_back(static_cast<std::int64_t>(k));
            }
        }
        for (const bool descending : {false, true}) {
            // The windows cover nothing, a few entries, a sixteenth, half, one short of the list,
            // the whole list and more than it has. A case must have at least one key, because
            // size() - 1 would wrap around on an empty list.
            for (const std::size_t keep :
                 {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{10}, c.keys.size() / 16,
                  c.keys.size() / 2, c.keys.size() - 1, c.keys.size(), c.keys.size() + 5}) {
                SCOPED_TRACE(std::string(c.name) + (descending ? ", descending" : ", ascending") + ", keep " +
                             std::to_string(keep));
                // The call shortens and reorders its argument, so each window starts from a new
                // copy of the list.
                icm::vector<std::int64_t> positions(listed.begin(), listed.end());
                sqx::impl::keep_first_positions(records, positions, keep, descending);
                EXPECT_EQ(std::vector<std::int64_t>(positions.begin(), positions.end()),
                          first_of_full_ordering(records, listed, keep, descending));
            }
        }
    }
}

TEST(keep_first_positions, a_best_key_anywhere_past_the_first_window_is_kept)
{
    // The bounded heap starts from the first `keep` entries; the best keys
    // placed just past them, in the middle and last must all reach the
    // window, in either direction.
    for (const std::size_t keep : {std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
        // keep - 1 is the last slot of the starting window and keep the first entry beyond it, so
        // both sides of that border are tried, then the middle and the last entry.
        for (const std::size_t at : {keep - 1, keep, keep + 1, std::size_t{150}, std::size_t{299}}) {
            std::vector<order_value> keys;
            for (int k = 0; k < 300; ++k) {
                // The filler keys lie between 0 and 8, so the two keys planted below are the only
                // extremes.
                keys.emplace_back(static_cast<float>(k % 9));
            }
            // The lowest key must be kept when ascending, the highest when descending. The highest
            // goes right after the lowest, except that position 299 has no successor and 298 is
            // used instead.
            keys[at] = -100.0f;
            keys[at == 299 ? 298 : at + 1] = 100.0f;
            const auto records = records_of(keys);
            std::vector<std::int64_t> listed(keys.size());
            for (std::size_t k = 0; k < keys.size(); ++k) {
                listed[k] = static_cast<std::int64_t>(k);
            }
            for (const bool descending : {false, true}) {
                SCOPED_TRACE("keep " + std::to_string(keep) + ", best at " + std::to_string(at) +
                             (descending ? ", descending" : ", ascending"));
                icm::vector<std::int64_t> positions(listed.begin(), listed.end());
                sqx::impl::keep_first_positions(records, positions, keep, descending);
                EXPECT_EQ(std::vector<std::int64_t>(positions.begin(), positions.end()),
                          first_of_full_ordering(records, listed, keep, descending));
            }
        }
    }
}

// The window is a single row, yet the integer among the floats must still be reported: selecting
// has to look at the other keys too, not just the one it keeps.
TEST(keep_first_positions, a_record_of_another_alternative_fails)
{
    const auto records = records_of({1.0f, std::int32_t{2}, 3.0f});
    icm::vector<std::int64_t> positions{0, 1, 2};
    EXPECT_THROW(sqx::impl::keep_first_positions(records, positions, 1, false), std::bad_variant_access);
}

namespace {

// first_in_output over a list of keys against the full ordering's first
// `keep`, for windows small enough that it selects through its heap.
template <typename V>
void expect_first_in_output_of(const std::vector<V>& keys)
{
    // The reference needs the keys as order_value records, while first_in_output takes the plain
    // typed list. Both are built from the same keys, so positions mean the same thing in each.
    const std::vector<order_value> values(keys.begin(), keys.end());
    const auto records = records_of(values);
    std::vector<std::int64_t> listed(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        listed[k] = static_cast<std::int64_t>(k);
    }
    const icm::vector<V> list(keys.begin(), keys.end());
    for (const bool descending : {false, true}) {
        // The callers pass 400 or 480 keys, so even the largest window, a sixteenth of the list,
        // is 25 or 30 entries.
        for (const std::size_t keep : {std::size_t{1}, std::size_t{2}, std::size_t{10}, keys.size() / 16}) {
            SCOPED_TRACE(std::string(descending ? "descending" : "ascending") + ", keep " + std::to_string(keep));
            const auto kept = sqx::impl::first_in_output(list, keep, descending);
            std::vector<std::int64_t> positions;
            for (const auto& entry : kept) {
                positions.push_back(entry.position);
                // An entry carries its key next to its position, and the two must belong together.
                // NaN is unequal to itself, so a pair of NaNs is accepted separately; the cast to
                // double lets the same check serve integer keys.
                EXPECT_TRUE(entry.key == list[static_cast<std::size_t>(entry.position)] ||
                            (std::isnan(static_cast<double>(entry.key)) &&
                             std::isnan(static_cast<double>(list[static_cast<std::size_t>(entry.position)]))));
            }
            // Order counts, not just membership: the kept entries come back ascending even when
            // the selection was descending.
            EXPECT_EQ(positions, first_of_full_ordering(records, listed, keep, descending));
        }
    }
}

} // namespace

TEST(first_in_output, the_bounded_heap_keeps_what_the_full_ordering_shows_first)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Ties, signed zeros and NaNs anywhere; NaNs filling the first window,
    // so that its worst kept entry is a NaN for a while; keys rising and
    // falling, so that nearly every entry replaces one kept or none does.
    std::vector<float> mixed, nan_first, rising, falling;
    // With 480 keys the largest window is 30, which is exactly the number of leading NaNs in
    // nan_first. The integer division k / 3 repeats each rising key three times, 0, 0, 0, 1, 1, 1,
    // and the falling list has its negatives, so ties also occur at the edge of the window.
    for (int k = 0; k < 480; ++k) {
        mixed.push_back(k % 11 == 4   ? nan
                        : k % 13 == 0 ? -0.0f
                        : k % 17 == 0 ? 0.0f
                                      : static_cast<float>((k * 37) % 7) / 2.0f);
        nan_first.push_back(k < 30 ? nan : static_cast<float>((k * 7) % 5));
        rising.push_back(static_cast<float>(k / 3));
        falling.push_back(static_cast<float>(-k / 3));
    }
    // Loops over pointers so that the lists are not copied and the trace can tell them apart by
    // address.
    for (const auto* keys : {&mixed, &nan_first, &rising, &falling}) {
        SCOPED_TRACE(keys == &mixed       ? "mixed"
                     : keys == &nan_first ? "NaN first"
                     : keys == &rising    ? "rising"
                                          : "falling");
        expect_first_in_output_of(*keys);
    }
    std::vector<double> doubles;
    std::vector<std::int64_t> integers;
    for (int k = 0; k < 400; ++k) {
        doubles.push_back(k % 9 == 2 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>((k * 13) % 21));
        // All of these share the same low 32 bits, so a comparison cut to 32 bits would see only
        // ties. Subtracting 3 also makes the smallest key negative: 0 becomes -3.
        integers.push_back((static_cast<std::int64_t>((k * 7919) % 50) << 40) - 3);
    }
    expect_first_in_output_of(doubles);
    expect_first_in_output_of(integers);
}

namespace {

// A packed key of three 33-bit items, the second across the first word's
// end.
query_core::packed_order_key packed_of(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    // The items sit at bits 0, 33 and 66 and take 99 bits in total; the second covers bits 33 to
    // 65 and so crosses bit 64. An item has to be below 2^33 to fit its field.
    query_core::packed_order_key key;
    query_core::put_bits(key, 0, a, 33);
    query_core::put_bits(key, 33, b, 33);
    query_core::put_bits(key, 66, c, 33);
    return key;
}

} // namespace

TEST(packed_order_key, keys_order_as_their_items_in_turn)
{
    // The largest 33-bit value, with all bits of the field set. As a neighbour it would reveal an
    // item that spills into the next one.
    const std::uint64_t top = (std::uint64_t{1} << 33) - 1;
    const std::vector<std::uint64_t> values = {0, 1, 2, (std::uint64_t{1} << 31) + 5, std::uint64_t{1} << 32, top};
    std::vector<std::array<std::uint64_t, 3>> items;
    // Six values for each of the first two items and two for the third make 72 keys. Each is
    // compared with each, itself included, which gives 5184 pairs.
    for (const auto a : values) {
        for (const auto b : values) {
            for (const auto c : {std::uint64_t{0}, top}) {
                items.push_back({a, b, c});
            }
        }
    }
    for (const auto& x : items) {
        for (const auto& y : items) {
            // std::array compares element by element from the front, so this demands that an
            // earlier item outweighs the later ones whatever they hold. For equal items both sides
            // must be false.
            EXPECT_EQ(packed_of(x[0], x[1], x[2]) < packed_of(y[0], y[1], y[2]), x < y);
        }
    }
}

TEST(first_in_output, packed_keys_keep_what_the_full_ordering_shows_first)
{
    // Many ties, so that the position decides often.
    icm::vector<query_core::packed_order_key> list;
    std::vector<order_value> values;
    for (std::uint64_t k = 0; k < 400; ++k) {
        // The first item takes five values and the second three, so 400 entries share 15 keys. The
        // lowest and the highest key occur 27 times each, so a window of up to 25 holds copies of
        // a single key and position alone decides which are kept.
        list.push_back(packed_of((k * 7) % 5, (k * 13) % 3, 0));
        // The same packed key also goes into an order_value, so the reference ordering compares it
        // through order_value_less.
        values.emplace_back(list.back());
    }
    const auto records = records_of(values);
    std::vector<std::int64_t> listed(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        listed[k] = static_cast<std::int64_t>(k);
    }
    for (const bool descending : {false, true}) {
        // The last window is the whole list, where nothing is dropped and the result must be the
        // complete stable order.
        for (const std::size_t keep : {std::size_t{1}, std::size_t{10}, list.size() / 16, list.size()}) {
            SCOPED_TRACE(std::string(descending ? "descending" : "ascending") + ", keep " + std::to_string(keep));
            std::vector<std::int64_t> positions;
            for (const auto& entry : sqx::impl::first_in_output(list, keep, descending)) {
                positions.push_back(entry.position);
                EXPECT_EQ(entry.key, list[static_cast<std::size_t>(entry.position)]);
            }
            EXPECT_EQ(positions, first_of_full_ordering(records, listed, keep, descending));
        }
    }
}
