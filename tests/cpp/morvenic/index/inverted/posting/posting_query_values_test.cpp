/*
 * Checks that numeric literals, turned into typed lookups and run over a one-part index block,
 * find the same rows as comparing the keys one by one. The index side lives in index_rows, which
 * builds the block, passes the output of typed_lookups to lookup_relational and sorts the rows.
 * The expected side is a plain scan: scan_matches for integer keys, exact_matches for floating
 * ones. Two drivers run both sides over tables of awkward literals, and the remaining tests look
 * at what typed_lookups itself returns or throws. Tests that run lookups hold a pool for their
 * whole body.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/f16.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/inverted/posting/query_values.hpp"
#include "morvenic/posting_support.hpp"
#include "nd/values/exceptions.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::typed_lookups;
using op_t = query_core::relational_operator;

// A query literal: an exact integer or a double, as the query language
// keeps it before comparing.
using literal = std::variant<std::int64_t, double>;

// The visitor receives the alternative actually held, so an integer literal is handed over as
// int64 and not first turned into a double.
nd::array literal_array(const literal& l)
{
    return std::visit([](auto v) { return nd::array(v); }, l);
}

// The comparison of a key with a literal by their exact values: the answer
// of the same predicate without an index.
int compare(std::int64_t key, const literal& l)
{
    // Integer against integer needs no conversion, so this branch stays exact for any int64
    // values.
    if (const auto* i = std::get_if<std::int64_t>(&l)) {
        return key < *i ? -1 : (key > *i ? 1 : 0);
    }
    const double d = std::get<double>(l);
    // Every key used here is exact as a double.
    const auto k = static_cast<double>(key);
    return k < d ? -1 : (k > d ? 1 : 0);
}

// Expects one literal, or two for between, lower bound first. Both bounds are inclusive, so
// reversed bounds such as 2.9 and 2.1 match no key.
bool scan_matches(std::int64_t key, op_t op, const std::vector<literal>& v)
{
    switch (op) {
    case op_t::equal: return compare(key, v[0]) == 0;
    case op_t::less: return compare(key, v[0]) < 0;
    case op_t::less_or_equal: return compare(key, v[0]) <= 0;
    case op_t::greater: return compare(key, v[0]) > 0;
    case op_t::greater_or_equal: return compare(key, v[0]) >= 0;
    case op_t::between: return compare(key, v[0]) >= 0 && compare(key, v[1]) <= 0;
    default: return false;
    }
}

// One block, one part holding `keys` (ascending), key i at row i.
template <typename T>
std::vector<std::uint64_t> index_rows(const std::vector<T>& keys, op_t op, const std::vector<literal>& literals)
{
    // For between, the two bounds become the two rows of one array, in order; the other operators
    // get the lone literal.
    nd::array values;
    if (op == op_t::between) {
        values = posting_test::rows({literal_array(literals[0]), literal_array(literals[1])});
    } else {
        values = literal_array(literals[0]);
    }
    auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    // The block's token range is taken from the first and last key, so keys must be non-empty and
    // ascending.
    data->startToken = nd::impl::make_vector_array(icm::vector<T>{keys.front()});
    data->endToken = nd::impl::make_vector_array(icm::vector<T>{keys.back()});
    morvenic::impl::inverted_data_t part;
    part.startToken = data->startToken;
    part.endToken = data->endToken;
    data->invertedIndexData.push_back(part);
    // The expected rows are positions in keys, so the mapping has to leave doc id i as row i.
    const morvenic::impl::indexed_block_list blocks = {
        {icm::index_mapping_t<std::uint64_t>::trivial(keys.size()), data}};
    // There is only one part, so the loader ignores which one it is asked for. It captures keys by
    // reference, which is fine because the promises are awaited before this function returns.
    const morvenic::impl::part_loader load = [&](const morvenic::impl::inverted_data_t&) {
        icm::vector<nd::array> docs;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            docs.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>{static_cast<std::int32_t>(i)}));
        }
        // The two arrays are parallel: the doc list at position i belongs to the key at position
        // i, and holds just the id i.
        return async::make_fulfilled_promise(
            std::tuple<nd::array, nd::array>(nd::impl::make_vector_array(icm::vector<T>(keys.begin(), keys.end())),
                                             nd::impl::make_dynamic_array(std::move(docs))));
    };
    std::vector<std::uint64_t> rows;
    // An empty list of lookups leaves rows empty, which is the right answer when no key can match.
    // Each lookup brings its own operator, and that one is used from here on, not the op passed
    // in.
    for (const auto& lookup : typed_lookups<T>(values, op)) {
        for (auto& p : morvenic::impl::lookup_relational<T>(blocks, lookup.values, lookup.op, load)) {
            const auto found = test_support::await(std::move(p));
            rows.insert(rows.end(), found.begin(), found.end());
        }
    }
    // Sorting removes the dependence on the order of lookups and promises. Duplicates stay, so a
    // row found twice makes the comparison with the scan fail.
    std::sort(rows.begin(), rows.end());
    return rows;
}

template <typename T>
void expect_scan_rows(const std::vector<T>& keys)
{
    // Several literals lie outside the narrower key types: 300 and -300 for uint8, 1 << 40 for
    // int32, 1e20 for int64 too. They must still order correctly: with the seven uint8 keys, less
    // than 300 gives all rows and equal to 300 gives none. The fractions fall between keys, and
    // -0.0 has to equal key 0.
    const std::vector<literal> singles = {
        std::int64_t{3},
        std::int64_t{-6},
        std::int64_t{300},
        std::int64_t{-300},
        std::int64_t{1} << 40,
        2.9,
        2.0,
        -2.5,
        0.5,
        1e20,
        -1e20,
        255.5,
        -0.0,
    };
    // With the int32 keys, 1.5 to 3 gives keys 2 and 3, and -300 to -0.5 gives -5, -3, -2 and -1.
    // The pair 2.9, 2.1 is reversed and 0.5, 0.7 encloses no integer, so both must give nothing.
    const std::vector<std::vector<literal>> pairs = {
        {1.5, std::int64_t{3}},     {-1e20, 1e20}, {2.9, 2.1}, {0.5, 0.7}, {std::int64_t{3}, std::int64_t{300}},
        {std::int64_t{-300}, -0.5},
    };
    for (const op_t op : {op_t::equal, op_t::less, op_t::less_or_equal, op_t::greater, op_t::greater_or_equal}) {
        for (const auto& l : singles) {
            SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " literal "
                                            << std::visit([](auto v) { return std::to_string(v); }, l));
            std::vector<std::uint64_t> expected;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (scan_matches(static_cast<std::int64_t>(keys[i]), op, {l})) {
                    expected.push_back(i);
                }
            }
            EXPECT_EQ(index_rows(keys, op, {l}), expected);
        }
    }
    for (const auto& pair : pairs) {
        SCOPED_TRACE(testing::Message() << "between " << std::visit([](auto v) { return std::to_string(v); }, pair[0])
                                        << " and " << std::visit([](auto v) { return std::to_string(v); }, pair[1]));
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (scan_matches(static_cast<std::int64_t>(keys[i]), op_t::between, pair)) {
                expected.push_back(i);
            }
        }
        EXPECT_EQ(index_rows(keys, op_t::between, pair), expected);
    }
}

TEST(typed_lookups, integer_keys_find_the_rows_the_scan_finds)
{
    posting_test::with_pool pool(2);
    {
        SCOPED_TRACE("int32");
        expect_scan_rows<int>(
            {std::numeric_limits<int>::min(), -5, -3, -2, -1, 0, 1, 2, 3, 5, 255, std::numeric_limits<int>::max()});
    }
    {
        SCOPED_TRACE("uint8");
        expect_scan_rows<unsigned char>({0, 1, 2, 3, 5, 254, 255});
    }
    {
        SCOPED_TRACE("int64");
        // The neighbours 1 << 40 and (1 << 40) + 1 show that equality with the first does not also
        // pick up the second. The shifts need a 64-bit long.
        expect_scan_rows<long>({-(1l << 41), -3, 0, 2, 3, 1l << 40, (1l << 40) + 1});
    }
}

TEST(typed_lookups, a_fraction_never_equals_an_integer_key)
{
    // No lookup at all is the expected result. Cutting 2.9 down to 2 would wrongly find the rows
    // of key 2.
    EXPECT_TRUE(typed_lookups<int>(nd::array(2.9), op_t::equal).empty());
    const auto whole = typed_lookups<int>(nd::array(2.0), op_t::equal);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].values[0], 2);
}

TEST(typed_lookups, floating_keys_take_rounded_literals_and_refuse_unreachable_ones)
{
    // 1e39 is above the largest finite float, about 3.4e38, so no float key can equal it.
    EXPECT_TRUE(typed_lookups<float>(nd::array(1e39), op_t::equal).empty());
    const auto two = typed_lookups<float>(nd::array(std::int64_t{2}), op_t::equal);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].values[0], 2.0f);
    // For less, the same literal still has an answer: every finite key is below 1e39. An infinite
    // bound expresses that, since it takes all finite keys and leaves out +inf.
    const auto below = typed_lookups<float>(nd::array(1e39), op_t::less);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_TRUE(std::isinf(below[0].values[0]));
}

// The comparison of a floating key with a literal by their exact values.
template <typename T>
bool exact_matches(T key, op_t op, const std::vector<literal>& v)
{
    // A long double holds every double exactly, and the integer literals used here are small
    // enough to be exact as well.
    const auto exact = [](const literal& l) {
        return std::visit([](auto x) { return static_cast<long double>(x); }, l);
    };
    // Going through float lets one template serve base::half too; widening a half to float loses
    // nothing.
    const long double k = static_cast<long double>(static_cast<float>(key));
    switch (op) {
    case op_t::equal: return k == exact(v[0]);
    case op_t::less: return k < exact(v[0]);
    case op_t::less_or_equal: return k <= exact(v[0]);
    case op_t::greater: return k > exact(v[0]);
    case op_t::greater_or_equal: return k >= exact(v[0]);
    case op_t::between: return k >= exact(v[0]) && k <= exact(v[1]);
    default: return false;
    }
}

template <typename T>
void expect_exact_rows(const std::vector<T>& keys)
{
    // Many of these change when rounded to the key type. 16777217 would round to the float key
    // 16777216, yet equal must find nothing and less_or_equal must include that key. For float16,
    // 65505 would round to 65504 and 1e-8 to 0, so greater than 1e-8 must not return key 0. The
    // key 0.1f is slightly above the double 0.1, while the float16 key is slightly below it, so
    // the same literal splits the two key sets differently.
    const std::vector<literal> singles = {0.1,
                                          0.3,
                                          1e-8,
                                          0.5,
                                          1e300,
                                          -1e300,
                                          65505.0,
                                          std::int64_t{65505},
                                          std::int64_t{16777217},
                                          std::int64_t{16777216},
                                          -1.5,
                                          0.0};
    // The pair from -1e300 to 1e300 must take all finite keys and drop both infinities. From 0 to
    // 0.1, the float16 key for 0.1 is inside the range but the float32 one is outside.
    const std::vector<std::vector<literal>> pairs = {{0.1, 0.5},   {-1e300, 1e300},        {0.3, 0.1},
                                                     {1e30, 1e31}, {std::int64_t{0}, 0.1}, {-1.5, std::int64_t{65505}}};
    const auto check = [&](op_t op, const std::vector<literal>& l) {
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (exact_matches(keys[i], op, l)) {
                expected.push_back(i);
            }
        }
        EXPECT_EQ(index_rows(keys, op, l), expected);
    };
    for (const op_t op : {op_t::equal, op_t::less, op_t::less_or_equal, op_t::greater, op_t::greater_or_equal}) {
        for (const auto& l : singles) {
            SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " literal "
                                            << std::visit([](auto v) { return std::to_string(v); }, l));
            check(op, {l});
        }
    }
    for (const auto& pair : pairs) {
        SCOPED_TRACE(testing::Message() << "between " << std::visit([](auto v) { return std::to_string(v); }, pair[0])
                                        << " and " << std::visit([](auto v) { return std::to_string(v); }, pair[1]));
        check(op_t::between, pair);
    }
}

TEST(typed_lookups, floating_keys_find_the_rows_of_the_exact_comparison)
{
    posting_test::with_pool pool(2);
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    {
        SCOPED_TRACE("float32");
        // 16777216 and 16777218 are adjacent floats, so the literal 16777217 falls exactly between
        // two keys.
        expect_exact_rows<float>(
            {-inf, -max, -1.5f, 0.0f, 1e-8f, 0.1f, 0.3f, 0.5f, 65504.0f, 16777216.0f, 16777218.0f, max, inf});
    }
    {
        SCOPED_TRACE("float16");
        std::vector<base::half> keys;
        // 65504 is the largest finite float16 value, so the list runs from one infinity to the
        // other through both finite ends, in the ascending order index_rows needs.
        for (const float k : {-inf, -65504.0f, -1.5f, 0.0f, 0.1f, 0.3f, 0.5f, 65504.0f, inf}) {
            keys.emplace_back(k);
        }
        expect_exact_rows<base::half>(keys);
    }
}

TEST(typed_lookups, text_values_are_not_numeric)
{
    // The key type is int, but the array holds text, so the call must throw and not return an
    // empty list. The message is compared in full.
    EXPECT_EQ(test_support::thrown_text<nd::non_numeric_dtype>(
                  [] { (void)typed_lookups<int>(posting_test::texts({"a"}), op_t::equal); }),
              "Dtype str is not numeric.");
}

} // namespace
