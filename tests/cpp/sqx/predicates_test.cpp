/*
 * Checks the `between`, `in` and `like` predicates on small columns held in memory. Most tests go
 * through `both_forms`, which collects the answers of `test_row`, requires `test_rows` to give the
 * same ones over three index mappings, and returns them for comparison with the expected list. The
 * last test calls the predicates on samples of a batch, where the operand's column number decides
 * what is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "icm/index_mapping.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/like_pattern.hpp"
#include "sqx/compile/predicates.hpp"

namespace {

using mapping = icm::index_mapping_t<long>;

// `T` has to be named at the call, because a braced list gives the compiler nothing to deduce it
// from.
template <typename T>
nd::array column_of(std::vector<T> values)
{
    icm::vector<T> v(values.begin(), values.end());
    return nd::impl::make_vector_array(std::move(v));
}

nd::array texts(std::vector<std::string> values)
{
    nd::string_list list(values.begin(), values.end());
    return nd::make_string_vector_array(std::move(list));
}

template <typename T>
sqx::impl::value_set<T> set_of(std::vector<T> values)
{
    sqx::impl::value_set<T> s;
    for (auto& v : values) {
        s.insert(v);
    }
    // Sealing follows the last insert; repeated values are passed to the set as they come.
    s.seal();
    return s;
}

// The range form and the row form of a predicate agree, over every kind of
// selection the executor hands out.
template <typename P>
std::vector<bool> both_forms(const P& p, const nd::array& column, std::int64_t k = 0)
{
    const std::size_t n = column.size();
    std::vector<bool> rows;
    for (std::size_t r = 0; r < n; ++r) {
        rows.push_back(p.test_row(column[r], k));
    }
    // All three mappings name the rows 0 to n-1 in order, so one list of answers fits them: for n
    // = 4 the slice runs from 0 to 4 by 1 and the list holds 0, 1, 2, 3.
    for (const mapping& m : {mapping::trivial(static_cast<long>(n)), mapping::slice(0, static_cast<long>(n), 1),
                             mapping::list(icm::vector<long>([&] {
                                 icm::vector<long> all;
                                 for (std::size_t r = 0; r < n; ++r) {
                                     all.push_back(static_cast<long>(r));
                                 }
                                 return all;
                             }()))}) {
        const auto ranged = p.test_rows(column, m, k);
        // A mismatch is reported without stopping, since gtest's fatal checks cannot be used in a
        // function that returns a value.
        EXPECT_EQ(std::vector<bool>(ranged.begin(), ranged.end()), rows) << "selection kind " << int(m.kind());
    }
    return rows;
}

TEST(between, tests_inclusive_bounds_per_dtype)
{
    {
        sqx::impl::between<std::int32_t> p{1, 3, {}, false};
        EXPECT_EQ(both_forms(p, column_of<std::int32_t>({0, 1, 3, 4})), (std::vector<bool>{false, true, true, false}));
    }
    {
        // NaN compares false with both bounds, so it lies in no range.
        sqx::impl::between<double> p{-1.0, 1.0, {}, false};
        EXPECT_EQ(both_forms(p, column_of<double>({NAN, -1.0, 0.5, 1.5})),
                  (std::vector<bool>{false, true, true, false}));
    }
    {
        // 255 is the largest value of the type: an upper bound turned into an exclusive 256 would
        // wrap to 0 and reject every row.
        sqx::impl::between<std::uint8_t> p{0, 255, {}, false};
        EXPECT_EQ(both_forms(p, column_of<std::uint8_t>({0, 44, 255})), (std::vector<bool>{true, true, true}));
    }
    {
        // The last field, when true, makes the predicate match nothing: by its bounds alone, 255
        // to 255, the second row would pass.
        sqx::impl::between<std::uint8_t> none{255, 255, {}, true};
        EXPECT_EQ(both_forms(none, column_of<std::uint8_t>({0, 255})), (std::vector<bool>{false, false}));
    }
    {
        // The order is that of whole strings: "ab" falls between the bounds, "ba" comes after "b"
        // because it is longer, and the capital "B" sorts before "a".
        sqx::impl::between<std::string> p{"a", "b", {}, false};
        EXPECT_EQ(both_forms(p, texts({"a", "b", "ba", "B", "ab"})),
                  (std::vector<bool>{true, true, false, false, true}));
    }
}

TEST(in, matches_single_element_rows_of_the_set)
{
    sqx::impl::in<std::int64_t> p;
    // The repeated 2 must not change what the set matches.
    p.sets.push_back(set_of<std::int64_t>({1, 2, 2}));
    EXPECT_EQ(both_forms(p, column_of<std::int64_t>({2, 7, 1})), (std::vector<bool>{true, false, true}));

    // A row of two elements is never a member, whatever its first element.
    icm::vector<nd::array> rows;
    rows.push_back(column_of<std::int64_t>({2}));
    rows.push_back(column_of<std::int64_t>({2, 5}));
    // A scalar row among the vectors; 7 is not in the set, so it does not match.
    rows.push_back(nd::array(std::int64_t{7}));
    const nd::array ragged = nd::impl::make_dynamic_array(std::move(rows));
    EXPECT_EQ(both_forms(p, ragged), (std::vector<bool>{true, false, false}));
}

TEST(in, literal_set_serves_every_parameter_set_and_parameter_sets_pick_their_own)
{
    sqx::impl::in<std::int32_t> literal;
    literal.sets.push_back(set_of<std::int32_t>({5}));
    // With a single set, `k` does not matter, not even 7, far past the end of `sets`.
    for (std::int64_t k : {0, 1, 7}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(both_forms(literal, column_of<std::int32_t>({5, 6}), k), (std::vector<bool>{true, false}));
    }
    sqx::impl::in<std::int32_t> per_set;
    per_set.sets.push_back(set_of<std::int32_t>({5}));
    per_set.sets.push_back(set_of<std::int32_t>({6}));
    // With two sets, `k` is the index: 1 picks the set of 6, while 2 has no set and matches
    // nothing.
    EXPECT_EQ(both_forms(per_set, column_of<std::int32_t>({5, 6}), 1), (std::vector<bool>{false, true}));
    EXPECT_EQ(both_forms(per_set, column_of<std::int32_t>({5, 6}), 2), (std::vector<bool>{false, false}));
}

TEST(in, text_and_float_sets)
{
    sqx::impl::in<std::string> t;
    t.sets.push_back(set_of<std::string>({"cat", "dog"}));
    EXPECT_EQ(both_forms(t, texts({"cat", "Cat", "dog", ""})), (std::vector<bool>{true, false, true, false}));

    sqx::impl::in<float> f;
    // The stored 0.1f and the row's are the same float and match, but NaN equals nothing, itself
    // included, so putting it in the set does not make the NaN row a member.
    f.sets.push_back(set_of<float>({0.1f, NAN}));
    EXPECT_EQ(both_forms(f, column_of<float>({0.1f, NAN, 0.2f})), (std::vector<bool>{true, false, false}));
}

TEST(in, missing_rows_match_nothing)
{
    sqx::impl::in<std::int32_t> p;
    // The set holds 0 so that a missing row mistaken for a zero would show up as a match.
    p.sets.push_back(set_of<std::int32_t>({0}));
    EXPECT_FALSE(p.test_row(nd::impl::make_none_array(0, nd::dtype::int32), 0));
    EXPECT_FALSE(p.test_row(nd::array(), 0));
}

TEST(like, literal_pattern_serves_every_parameter_set)
{
    // With the patterns' shortcuts, as the compiled statements have them.
    sqx::impl::like<std::string, false, false> like{
        {sqx::impl::compile_like_pattern("ab%", false)}, 0, {sqx::impl::like_shortcut_of("ab%", false)}};
    sqx::impl::like<std::string, false, true> not_like{
        {sqx::impl::compile_like_pattern("ab%", false)}, 0, {sqx::impl::like_shortcut_of("ab%", false)}};
    // The pattern and its shortcut are made with the same case flag as the predicate type, here
    // true, so "Abc" matches "AB%".
    sqx::impl::like<std::string, true, false> ilike{
        {sqx::impl::compile_like_pattern("AB%", true)}, 0, {sqx::impl::like_shortcut_of("AB%", true)}};
    // "xabc" holds the pattern's text but not at its start, and "Abc" differs only in case, so the
    // three predicates each give a different list.
    const nd::array column = texts({"abc", "xabc", "Abc"});
    for (std::int64_t k : {0, 1, 3}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(both_forms(like, column, k), (std::vector<bool>{true, false, false}));
        EXPECT_EQ(both_forms(not_like, column, k), (std::vector<bool>{false, true, true}));
        EXPECT_EQ(both_forms(ilike, column, k), (std::vector<bool>{true, false, true}));
    }
    // A missing row fails the negated form too, so negation is not a plain inversion of the
    // result.
    EXPECT_FALSE(not_like.test_row(nd::impl::make_none_array(0, nd::dtype::str), 0));
}

TEST(like, parameter_patterns_are_chosen_per_set)
{
    // No shortcuts are given here, so the compiled patterns alone decide; set 2 has no pattern and
    // matches nothing.
    sqx::impl::like<std::string, false, false> like{
        {sqx::impl::compile_like_pattern("x%", false), sqx::impl::compile_like_pattern("y%", false)}, 0, {}};
    const nd::array column = texts({"xa", "ya"});
    EXPECT_EQ(both_forms(like, column, 0), (std::vector<bool>{true, false}));
    EXPECT_EQ(both_forms(like, column, 1), (std::vector<bool>{false, true}));
    EXPECT_EQ(both_forms(like, column, 2), (std::vector<bool>{false, false}));
}

} // namespace

namespace {

TEST(predicates, per_row_calls_read_the_operand_column_of_the_sample)
{
    morvenic_core::batch batch;
    batch.columns.push_back({"other", column_of<std::int32_t>({9, 9})});
    // Column 0 holds only 9, which is neither in the set nor between 0 and 5, so a predicate that
    // read it instead of column 1 would fail the checks that expect true.
    batch.columns.push_back({"x", column_of<std::int32_t>({5, 6})});
    sqx::impl::in<std::int32_t> in;
    in.sets.push_back(set_of<std::int32_t>({6}));
    in.operand.column = 1;
    sqx::impl::between<std::int32_t> between{0, 5, {}, false};
    between.operand.column = 1;
    // A sample keeps a pointer to the batch, which must outlive it, and the row number.
    const morvenic_core::sample first{&batch, 0};
    const morvenic_core::sample second{&batch, 1};
    EXPECT_FALSE(in(first, {}, 0).value<bool>(0));
    EXPECT_TRUE(in(second, {}, 0).value<bool>(0));
    EXPECT_TRUE(between(first, {}, 0).value<bool>(0));
    EXPECT_FALSE(between(second, {}, 0).value<bool>(0));
}

} // namespace
