/*
 * Exercises make_repeated_runs_array, which pairs a list of keys with a list of run lengths and
 * gives a two-dimensional array whose rows are the chosen keys, each repeated by its own length.
 * Runs are chosen either by a start and a count or by a list of indices that may reorder and
 * repeat them. Most tests read the array back element by element and compare it with rows built
 * independently from plain vectors. The rest cover evaluation to a dense block, text with missing
 * values, refused arguments and reads from several threads.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/repeated_runs_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using lengths_type = std::vector<std::int64_t>;

// The lengths are passed as a shared pointer to a const vector, so they can't be changed through
// it once an array has been built on them.
std::shared_ptr<const lengths_type> lengths_of(lengths_type lengths)
{
    return std::make_shared<const lengths_type>(std::move(lengths));
}

// Copies through iterators, which also works for std::vector<bool>, whose packed elements can't be
// reached through a plain pointer.
template <typename T>
nd::array numbers(std::vector<T> values)
{
    return nd::impl::make_vector_array(icm::vector<T>(values.begin(), values.end()));
}

// Every element of every row, read one by one through the rows' own reads.
template <typename T>
std::vector<std::vector<T>> rows_of(const nd::array& a)
{
    std::vector<std::vector<T>> out;
    for (std::uint64_t r = 0; r < a.size(); ++r) {
        const nd::array row = a[r];
        std::vector<T> elements;
        // The bound is the row's own size, so a run of the wrong length shows up as an inner
        // vector of the wrong size.
        for (std::uint64_t j = 0; j < row.size(); ++j) {
            elements.push_back(row[j].value<T>(0));
        }
        out.push_back(std::move(elements));
    }
    return out;
}

// Builds the expected rows without touching nd. With lengths {2, 5, 1, 3} and runs {3, 0}, the
// result is the fourth key three times, then the first key twice.
template <typename T>
std::vector<std::vector<T>> repeated(const std::vector<T>& keys, const lengths_type& lengths,
                                     const std::vector<std::size_t>& runs)
{
    std::vector<std::vector<T>> out;
    for (const std::size_t run : runs) {
        out.emplace_back(static_cast<std::size_t>(lengths[run]), keys[run]);
    }
    return out;
}

TEST(repeated_runs_array, a_range_and_a_list_of_runs_are_their_keys_repeated)
{
    const std::vector<std::int64_t> keys{-7, 40, 3, 9'000'000'000};
    const lengths_type lengths{2, 5, 1, 3};
    const nd::array values = numbers(keys);
    // The runs column lists the indices each array should expose, in order. Start 4 with count 0
    // is valid for four runs, as an empty range may begin right at the end.
    const struct {
        std::string name;
        nd::array a;
        std::vector<std::size_t> runs;
    } cases[] = {
        {"all runs", nd::impl::make_repeated_runs_array(values, lengths_of(lengths), 0, 4), {0, 1, 2, 3}},
        {"a window", nd::impl::make_repeated_runs_array(values, lengths_of(lengths), 1, 2), {1, 2}},
        {"the last run", nd::impl::make_repeated_runs_array(values, lengths_of(lengths), 3, 1), {3}},
        {"no runs", nd::impl::make_repeated_runs_array(values, lengths_of(lengths), 4, 0), {}},
        {"a list with repeats",
         nd::impl::make_repeated_runs_array(values, lengths_of(lengths), {3, 0, 3, 2}),
         {3, 0, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.ndim(), 2);
        EXPECT_EQ(c.a.dtype(), nd::dtype::int64);
        EXPECT_EQ(c.a.flags(), nd::array::flag_dynamic_shape);
        EXPECT_EQ(c.a.mode(), nd::array::storage_mode::shared_holder);
        // Rows differ in length, so the shape can only state how many there are.
        EXPECT_EQ(c.a.shape(), icm::shape({static_cast<std::int64_t>(c.runs.size())}));
        EXPECT_EQ(rows_of<std::int64_t>(c.a), repeated(keys, lengths, c.runs));
        for (std::size_t r = 0; r < c.runs.size(); ++r) {
            // A raw read takes a row index and returns that row's key, not the flat element at
            // that position. The key -7 comes back as its 64-bit two's complement pattern, 2^64 -
            // 7.
            EXPECT_EQ(c.a.raw_u64(r), static_cast<std::uint64_t>(keys[c.runs[r]])) << r;
            const nd::array row = c.a[r];
            EXPECT_EQ(row.ndim(), 1) << r;
            EXPECT_EQ(row.dtype(), nd::dtype::int64) << r;
        }
        // The first index past the chosen runs is refused, even where the underlying list has
        // more: the window of runs 1 and 2 ends at row 2 although run 3 exists.
        EXPECT_THROW((void)c.a[c.runs.size()], nd::index_out_of_bounds);
        EXPECT_THROW((void)c.a.raw_u64(c.runs.size()), nd::index_out_of_bounds);
    }
}

TEST(repeated_runs_array, keys_of_every_width_repeat_as_written)
{
    const lengths_type lengths{3, 1, 4};
    // The order differs from the stored one, so keys and lengths must be looked up by the same
    // index: the rows have lengths 4, 3 and 1.
    const std::vector<std::size_t> runs{2, 0, 1};
    const std::vector<bool> flags{true, false, true};
    EXPECT_EQ(rows_of<bool>(nd::impl::make_repeated_runs_array(numbers<bool>(flags), lengths_of(lengths), runs)),
              repeated<bool>(flags, lengths, runs));
    // Both ends of int8, so a key that lost its sign on the way would be noticed.
    const std::vector<std::int8_t> bytes{-128, 0, 127};
    EXPECT_EQ(rows_of<std::int8_t>(nd::impl::make_repeated_runs_array(numbers(bytes), lengths_of(lengths), runs)),
              repeated(bytes, lengths, runs));
    const std::vector<std::uint16_t> shorts{65535, 1, 300};
    EXPECT_EQ(rows_of<std::uint16_t>(nd::impl::make_repeated_runs_array(numbers(shorts), lengths_of(lengths), runs)),
              repeated(shorts, lengths, runs));
    const std::vector<std::int32_t> ints{-5, 1 << 30, 77};
    EXPECT_EQ(rows_of<std::int32_t>(nd::impl::make_repeated_runs_array(numbers(ints), lengths_of(lengths), runs)),
              repeated(ints, lengths, runs));
    const std::vector<float> floats{-0.0f, 1.375f, 3.0e38f};
    EXPECT_EQ(rows_of<float>(nd::impl::make_repeated_runs_array(numbers(floats), lengths_of(lengths), runs)),
              repeated(floats, lengths, runs));
    const std::vector<double> doubles{0.1, -2.5, 1e300};
    // Uses the start-and-count overload, where the other widths use a list.
    EXPECT_EQ(rows_of<double>(nd::impl::make_repeated_runs_array(numbers(doubles), lengths_of(lengths), 0, 3)),
              repeated(doubles, lengths, {0, 1, 2}));
}

TEST(repeated_runs_array, runs_of_one_length_evaluate_to_one_dense_block)
{
    const std::vector<std::int32_t> keys{4, -1, 8};
    // A dense block needs rows of one length. Runs 2 and 0 have length 2 and keys 8 and 4, so the
    // 2x2 result reads 8, 8, 4, 4 row by row.
    const auto a = nd::impl::make_repeated_runs_array(numbers(keys), lengths_of({2, 2, 2}), {2, 0});
    const nd::array dense = nd::eval(a);
    EXPECT_EQ(dense.shape(), icm::shape({2, 2}));
    EXPECT_EQ(dense.dtype(), nd::dtype::int32);
    const std::vector<std::int32_t> want{8, 8, 4, 4};
    for (std::uint64_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(dense.value<std::int32_t>(i), want[i]) << i;
    }
}

TEST(repeated_runs_array, text_keys_repeat_with_their_missing_values)
{
    icm::vector<nd::array> texts;
    texts.push_back(nd::make_string_array("caf\xc3\xa9"));
    texts.push_back(nd::impl::make_none_array(0, nd::dtype::str));
    texts.push_back(nd::make_string_array(""));
    const nd::array values = nd::impl::make_dynamic_array(std::move(texts));
    // Run 1, the missing text, comes first and is repeated three times, so null has to survive
    // both the reordering and the repetition.
    const auto a = nd::impl::make_repeated_runs_array(values, lengths_of({2, 3, 1}), {1, 0, 2});
    EXPECT_EQ(a.dtype(), nd::dtype::str);
    EXPECT_EQ(a.ndim(), 2);
    const std::vector<std::optional<std::string>> want{std::nullopt, "caf\xc3\xa9", ""};
    const std::vector<std::uint64_t> sizes{3, 2, 1};
    // Must stop the test on a mismatch, because the loop uses the row number to index want and
    // sizes.
    ASSERT_EQ(a.size(), want.size());
    for (std::uint64_t r = 0; r < a.size(); ++r) {
        const nd::array row = a[r];
        ASSERT_EQ(row.size(), sizes[r]) << r;
        for (std::uint64_t j = 0; j < row.size(); ++j) {
            const nd::array text = row[j];
            // A missing value is identified by is_null_value() alone, and its bytes are not read.
            if (!want[r]) {
                EXPECT_TRUE(text.is_null_value()) << r;
                continue;
            }
            const auto bytes = text.data();
            // Built from a pointer and a length, so the comparison doesn't rely on a terminating
            // zero; the accented word is five bytes of UTF-8.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *want[r]) << r;
        }
    }
}

// One message covers all the mismatches, and each is refused while the array is being made, before
// a row is read.
TEST(repeated_runs_array, values_that_do_not_match_their_runs_are_refused)
{
    const std::string text = "Invalid Operation: Runs of repeated values do not match their values.";
    const auto refusal = [&](auto&& make) {
        try {
            (void)make();
        } catch (const nd::invalid_operation& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const nd::array three = numbers<std::int64_t>({1, 2, 3});
    icm::vector<std::int64_t> square{1, 2, 3, 4};
    // Its first dimension matches the two lengths it is paired with, leaving the second dimension
    // as the reason for refusal.
    const nd::array matrix = nd::impl::make_vector_array_with_shape(std::move(square), icm::shape({2, 2}));
    const struct {
        std::string name;
        // Stored as a callable so that the throwing call runs inside refusal's try block and not
        // while the table is being built.
        std::function<nd::array()> make;
    } cases[] = {
        {"fewer values than runs",
         [&] {
             return nd::impl::make_repeated_runs_array(three, lengths_of({1, 1}), 0, 2);
         }},
        {"more values than runs",
         [&] {
             // The number of keys must equal the number of lengths, not just cover the requested
             // runs: run 0 alone is asked for and has a key, yet three keys with four lengths are
             // refused.
             return nd::impl::make_repeated_runs_array(three, lengths_of({1, 1, 1, 1}), 0, 1);
         }},
        {"a range past the runs",
         [&] {
             // Start 2 plus count 2 reaches 4, past the three runs.
             return nd::impl::make_repeated_runs_array(three, lengths_of({1, 1, 1}), 2, 2);
         }},
        {"a range starting past the runs",
         [&] {
             // A count of 0 doesn't excuse a start beyond the end: 4 is refused for three runs,
             // while a start equal to the number of runs is accepted in the test above.
             return nd::impl::make_repeated_runs_array(three, lengths_of({1, 1, 1}), 4, 0);
         }},
        {"a listed run past the runs",
         [&] {
             return nd::impl::make_repeated_runs_array(three, lengths_of({1, 1, 1}), {0, 3});
         }},
        {"values of two dimensions",
         [&] {
             return nd::impl::make_repeated_runs_array(matrix, lengths_of({1, 1}), 0, 2);
         }},
        {"no lengths", [&] { return nd::impl::make_repeated_runs_array(three, nullptr, 0, 0); }},
        {"null values", [&] { return nd::impl::make_repeated_runs_array(nd::array(), lengths_of({}), 0, 0); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.make), text) << c.name;
    }
}

TEST(repeated_runs_array, threads_read_the_rows_of_one_array_and_its_copies_at_once)
{
    std::vector<std::int64_t> keys;
    lengths_type lengths;
    for (std::int64_t k = 0; k < 64; ++k) {
        // Each key is different and the lengths cycle from 1 to 7, so a row mixed up with another
        // can't compare equal.
        keys.push_back(k * 1'000'003 - 17);
        lengths.push_back(k % 7 + 1);
    }
    const nd::array shared = nd::impl::make_repeated_runs_array(numbers(keys), lengths_of(lengths), 0, keys.size());
    std::vector<std::size_t> all(keys.size());
    for (std::size_t r = 0; r < all.size(); ++r) {
        all[r] = r;
    }
    const auto want = repeated(keys, lengths, all);
    // Each thread writes only its own int, so the counters need no lock. They are checked on the
    // main thread once the readers have finished.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop changes it while threads are starting; the rest
        // is shared by reference and must outlive the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Copies made and dropped while the other threads read.
                const nd::array copy = shared;
                // Even threads read through their own copy and odd ones through the shared array,
                // while all of them keep creating and dropping copies.
                if (rows_of<std::int64_t>(t % 2 == 0 ? copy : shared) != want) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        // Must come before the counters are read and before the locals that the threads refer to
        // are destroyed.
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

} // namespace
