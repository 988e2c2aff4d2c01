/*
 * Exercises nd::contains and the lazy boolean view that make_row_match_view builds from a
 * container and a candidate row. A table of named cases checks plain answers, and a holder that
 * counts subscripts shows how many rows a search touches. Further tests pin down the exceptions
 * that reach the caller and require raw reads, subscripts and iteration of the view to agree on
 * the same flags. The last test reads one view and searches its container from several threads at
 * once, comparing against flags worked out by plain arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/reductions/contains.hpp"
#include "nd/reductions/row_match_view.hpp"
#include "nd/values/exceptions.hpp"

// nd::contains: text search of two strings, row matching of anything else
// through the lazy row-match view, null rows and candidates, refusals.

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::make;

struct contains_case {
    const char* name;
    nd::array a, b;
    bool expected;
};

// Counts the rows read from an inner array; the count is shared by copies.
struct counting_rows {
    nd::array inner;
    std::shared_ptr<int> reads;

    icm::shape shape() const { return inner.shape(); }
    // Raw reads go straight to the inner array and leave the count alone, so only a search that
    // subscripts rows is measured.
    template <typename U>
    U raw(std::uint64_t i) const
    {
        return inner.raw<U>(i);
    }
    // The method is const yet can raise the count, because constness covers the pointer and not
    // the int behind it.
    nd::array subscript(std::uint64_t i) const
    {
        ++*reads;
        return inner[i];
    }
};

nd::array strings(std::initializer_list<const char*> texts)
{
    nd::string_list list;
    for (const char* t : texts) {
        list.emplace_back(t);
    }
    return nd::make_string_vector_array(std::move(list));
}

TEST(contains, texts_and_rows)
{
    // The rows are {1, 2} and {3, 4}. The candidate {3, 4} equals the second one, while {1, 4}
    // agrees with either row in a single element and so must not be found.
    const nd::array matrix = make<std::int32_t>({1, 2, 3, 4}, {2, 2});
    const nd::array none = nd::impl::make_none_array(0, dtype::int32);
    // Longer than an inline value: held in a shared string.
    const std::string long_text = "a long text that is held in a shared string, with a needle";
    // Two single strings are searched as text, so "bc" is found in "abcd". With a vector of
    // strings on the left the candidate must equal a whole element, so "bet" is not found beside
    // "beta". The missing candidate is tried against a vector holding 0, and the null rows against
    // the candidate 0, so a null taken for zero would show up as a false match.
    const contains_case cases[] = {
        {"text inside", nd::make_string_array("abcd"), nd::make_string_array("bc"), true},
        {"text at the end", nd::make_string_array("abcd"), nd::make_string_array("cd"), true},
        {"text not inside", nd::make_string_array("abcd"), nd::make_string_array("ca"), false},
        {"empty text is found", nd::make_string_array("abcd"), nd::make_string_array(""), true},
        {"empty text holds nothing", nd::make_string_array(""), nd::make_string_array("x"), false},
        {"long shared text", nd::make_string_array(long_text), nd::make_string_array("eedl"), true},
        {"matching row", matrix, make<std::int32_t>({3, 4}, {2}), true},
        {"row in another dtype", matrix, make<double>({3, 4}, {2}), true},
        {"no full row match", matrix, make<std::int32_t>({1, 4}, {2}), false},
        {"element of a vector", make<std::int64_t>({1, 2, 3}, {3}), nd::array(std::int64_t{2}), true},
        {"missing element", make<std::int64_t>({1, 2, 3}, {3}), nd::array(std::int64_t{4}), false},
        {"empty container", make<std::int64_t>({}, {0}), nd::array(std::int64_t{4}), false},
        {"string elements", strings({"alpha", "beta"}), nd::make_string_array("beta"), true},
        {"string elements match whole", strings({"alpha", "beta"}), nd::make_string_array("bet"), false},
        // Contiguous string handles are elements, never text.
        {"contiguous string elements", nd::testing::iota_of(dtype::str, icm::shape{3}), nd::make_string_array("gamma"),
         true},
        {"contiguous string elements match whole", nd::testing::iota_of(dtype::str, icm::shape{3}),
         nd::make_string_array("amm"), false},
        // A missing row or a missing candidate is never a match.
        {"missing candidate", make<std::int32_t>({0, 1}, {2}), none, false},
        {"null rows", dynamic_of({none, make<std::int32_t>({5}, {1})}), make<std::int32_t>({5}, {1}), true},
        {"only null rows", dynamic_of({none, none}), nd::array(std::int32_t{0}), false},
    };
    for (const auto& c : cases) {
        // The cases share one expectation, so the name is what tells a failing case apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nd::contains(c.a, c.b), c.expected);
    }
}

TEST(contains, stops_at_the_first_matching_row)
{
    auto reads = std::make_shared<int>(0);
    // The first 8 is at index 1, so the search needs rows 0 and 1 and must then stop: two reads.
    // Walking to the end would count five.
    const nd::array rows =
        nd::array::make_holder<counting_rows>(1, dtype::int32, 0, make<std::int32_t>({7, 8, 9, 8, 8}, {5}), reads);
    EXPECT_TRUE(nd::contains(rows, nd::array(std::int32_t{8})));
    EXPECT_EQ(*reads, 2);
}

TEST(contains, refusals_pass_through)
{
    try {
        // The container is a scalar and so has no rows to count; the error about its size must
        // come out of nd::contains unchanged.
        nd::contains(nd::array(std::int64_t{1}), nd::array(std::int64_t{1}));
        // Reached only when nothing was thrown; without it a call that simply returned would pass
        // the test.
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Can't get size of scalar array.");
    }
    try {
        // Each row has shape {2} and the candidate {3}, so the shapes clash and the answer is an
        // exception, not false.
        nd::contains(make<std::int32_t>({1, 2, 3, 4}, {2, 2}), make<std::int32_t>({1, 2, 3}, {3}));
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Can't apply operation on arrays with different shapes.");
    }
    // A number never equals a string.
    EXPECT_THROW(nd::contains(make<std::int8_t>({49}, {1}), nd::make_string_array("1")), nd::non_comparable_dtype);
}

TEST(row_match_view, reads_rows_lazily_through_every_path)
{
    // The rows are {1, 2}, {3, 4} and {1, 2}; matched against {1, 2} they give the flags 1, 0, 1.
    const nd::array rows = make<std::int32_t>({1, 2, 3, 4, 1, 2}, {3, 2});
    const nd::array view = nd::impl::make_row_match_view(rows, make<std::int32_t>({1, 2}, {2}));
    EXPECT_EQ(view.dtype(), dtype::boolean);
    EXPECT_EQ(view.ndim(), 1);
    EXPECT_EQ(view.flags(), 0);
    EXPECT_EQ(view.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(view.shape(), (icm::shape{3}));
    const std::vector<std::uint8_t> expected = {1, 0, 1};
    std::vector<std::uint8_t> bytes, subscripts, walked;
    for (std::uint64_t i = 0; i < 3; ++i) {
        bytes.push_back(view.raw_u8(i));
        // Wider reads widen the same row value.
        EXPECT_EQ(view.raw_u16(i), expected[i]);
        EXPECT_EQ(view.raw_u32(i), expected[i]);
        EXPECT_EQ(view.raw_u64(i), expected[i]);
        const nd::array s = view[i];
        EXPECT_EQ(s.mode(), nd::array::storage_mode::inline_value);
        EXPECT_EQ(s.dtype(), dtype::boolean);
        subscripts.push_back(s.value<std::uint8_t>(0));
    }
    std::uint64_t i = 0;
    for (auto it = view.begin(), end = view.end(); !(it == end); ++it, ++i) {
        const nd::array element = *it;
        EXPECT_EQ(element.mode(), nd::array::storage_mode::inline_value);
        EXPECT_EQ(element.value<bool>(0), view[i].value<bool>(0));
        walked.push_back(element.value<std::uint8_t>(0));
    }
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(subscripts, expected);
    EXPECT_EQ(walked, expected);
    // Rows 0 and 2 match, which makes any true, and row 1 does not, which makes all false.
    EXPECT_TRUE(nd::any(view));
    EXPECT_FALSE(nd::all(view));
    // Flags are worked out on each read, so the view has no bytes to hand out and its holder
    // refuses to be evaluated.
    EXPECT_THROW(static_cast<void>(view.data()), nd::invalid_operation);
    EXPECT_THROW(view.holder()->eval(), nd::invalid_operation);
}

} // namespace

namespace {

// One view and its container shared by several threads: the view is
// immutable and every read converts its row anew, so all readers agree.
TEST(row_match_view, shared_view_reads_concurrently)
{
    icm::vector<std::int32_t> values;
    for (std::int32_t r = 0; r < 200; ++r) {
        values.push_back(r % 5);
        values.push_back(r % 3);
    }
    const nd::array rows = nd::impl::make_vector_array_with_shape<std::int32_t>(std::move(values), icm::shape{200, 2});
    const nd::array target = make<std::int32_t>({4, 2}, {2});
    const nd::array view = nd::impl::make_row_match_view(rows, target);
    std::vector<std::uint8_t> expected;
    for (std::int32_t r = 0; r < 200; ++r) {
        // Works out the flags without the library. Both conditions hold first at r = 14 (14 % 5 =
        // 4, 14 % 3 = 2) and then every 15 rows up to 194, which makes 13 matches in 200 rows.
        expected.push_back(r % 5 == 4 && r % 3 == 2 ? 1 : 0);
    }

    constexpr int readers = 4;
    // Holds each thread back until all four have arrived, so that their reads overlap.
    std::latch start(readers);
    // One slot per thread: no two threads write the same int, and the slots are read only after
    // the joins, so no lock is needed.
    std::vector<int> mismatches(readers, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        // The index t is captured by value because the loop goes on changing it; the rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 10; ++round) {
                const nd::array copy = view;
                std::uint64_t i = 0;
                for (auto it = copy.begin(), end = copy.end(); !(it == end); ++it, ++i) {
                    if ((*it).value<std::uint8_t>(0) != expected[i] || copy.raw_u8(i) != expected[i]) {
                        ++mismatches[t];
                    }
                }
                // The target is present at row 14, while {4, 4} can never be found because the
                // second column is r % 3 and stays below 3.
                if (!nd::contains(rows, target) || nd::contains(rows, make<std::int32_t>({4, 4}, {2}))) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(readers, 0));
}

} // namespace
