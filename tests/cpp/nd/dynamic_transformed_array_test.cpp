/*
 * Runs a function over the rows of a source array through make_dynamic_transformed_array and
 * compares the results with sums and negations worked out from iota sources. Making the array
 * probes the function on row 0 to settle dtype and dimensions, and taking a row later calls it
 * again. row_sum counts its calls in a shared counter, so a test that checks the count resets it
 * first, while by_first_element lets the source data choose between a result and an error. One
 * test reads a transformed array from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kernels/dynamic_transformed_array.hpp"
#include "nd/kernels/negate.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/eval.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::values_of;

std::atomic<int> sum_calls{0};

// A float64 scalar per row: the sum of the row's elements.
nd::array row_sum(nd::array row)
{
    // Relaxed order is enough because the count is the only thing read back; no other data is
    // published through it.
    sum_calls.fetch_add(1, std::memory_order_relaxed);
    double total = 0;
    for (const double v : values_of<double>(row)) {
        total += v;
    }
    return nd::array(total);
}

// Row 0 of the sources below decides what this does: its first element
// 1 returns the row, 2 throws invalid_operation, 3 division_by_zero, 4 an
// error outside nd::exception.
nd::array by_first_element(nd::array row)
{
    // The choice is made per row, so a source can fail on row 0 and still give a good row 1: {2,
    // 7} throws while {1, 8} is returned.
    switch (row.value<int>(0)) {
    case 2: throw nd::invalid_operation("row refused");
    case 3: throw nd::division_by_zero();
    case 4: throw std::runtime_error("not an array error");
    default: return row;
    }
}

nd::array transformed(nd::array source, nd::array (*f)(nd::array))
{
    return nd::impl::make_dynamic_transformed_array(std::move(source), f);
}

TEST(dynamic_transformed_array, rows_are_computed_each_time_they_are_taken)
{
    // The counter is shared with the other tests and must restart here, or the exact counts below
    // would depend on what ran before.
    sum_calls = 0;
    // The rows are {0, 1}, {2, 3} and {4, 5}, so the sums are 1, 5 and 9.
    const nd::array sums = transformed(nd::testing::iota<std::int32_t>({3, 2}), &row_sum);
    EXPECT_EQ(sum_calls.load(), 1); // the probe of row 0
    EXPECT_EQ(sums.dtype(), dtype::float64);
    EXPECT_EQ(sums.ndim(), 1);
    EXPECT_EQ(sums.flags(), nd::array::flag_dynamic_shape);
    EXPECT_EQ(sums.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(sums.shape(), (icm::shape{3}));

    // Taking row 2 twice calls row_sum twice, which with the probe makes the 3 calls expected
    // below.
    EXPECT_EQ(sums[2].value<double>(0), 9.0);
    EXPECT_EQ(sums[2].value<double>(0), 9.0);
    EXPECT_EQ(sum_calls.load(), 3); // nothing is cached
    // Flat element k of one-extent rows is row k's element.
    EXPECT_EQ(sums.raw_u64(1), std::bit_cast<std::uint64_t>(5.0));
    // raw_u64 gives the bit pattern of the double, but raw_u8 gives the converted number: the low
    // byte of the bits of 5.0 is 0, not 5.
    EXPECT_EQ(sums.raw_u8(1), 5u);
    EXPECT_EQ(values_of<double>(sums), (std::vector<double>{1, 5, 9}));
    EXPECT_EQ(nd::testing::walked_values<double>(sums), (std::vector<double>{1, 5, 9}));

    // Rows with dimensions of their own give one more dimension.
    const nd::array rows = transformed(nd::testing::iota<std::int16_t>({2, 3}), &nd::impl::negate_sub_array);
    EXPECT_EQ(rows.dtype(), dtype::int16);
    EXPECT_EQ(rows.ndim(), 2);
    EXPECT_EQ(values_of<int>(rows), (std::vector<int>{0, -1, -2, -3, -4, -5}));
    EXPECT_EQ(values_of<int>(nd::eval(rows)), (std::vector<int>{0, -1, -2, -3, -4, -5}));
}

TEST(dynamic_transformed_array, walked_rows_outlive_the_array)
{
    // Declared outside the block so that it survives the array it walks.
    nd::iterator it;
    {
        const nd::array sums = transformed(nd::testing::iota<std::int32_t>({4, 2}), &row_sum);
        it = sums.begin();
        ++it;
        EXPECT_EQ(sums.end() - sums.begin(), 4);
    }
    // The row is computed here, after sums is gone, so the iterator itself has to keep the source
    // and the function reachable. Row 1 is {2, 3}, which sums to 5.
    EXPECT_EQ((*it).value<double>(0), 5.0);
}

TEST(dynamic_transformed_array, header_comes_from_row_zero_or_stays_unknown)
{
    struct header_case {
        const char* name;
        int first;      // row 0's first element (see by_first_element)
        dtype expected; // for arrays that are made
        std::uint8_t ndim;
    };
    const std::vector<header_case> made = {
        {"returned_row", 1, dtype::int32, 2},
        {"nd_exception_is_absorbed", 2, dtype::unknown, 1},
    };
    for (const auto& c : made) {
        SCOPED_TRACE(c.name);
        const nd::array a = transformed(make<std::int32_t>({c.first, 7, 1, 8}, {2, 2}), &by_first_element);
        EXPECT_EQ(a.dtype(), c.expected);
        EXPECT_EQ(a.ndim(), c.ndim);
        // Row 1 starts with 1 in both cases, so it can be taken even when the probe of row 0 threw
        // and left the header unknown.
        EXPECT_EQ(values_of<int>(a[1]), (std::vector<int>{1, 8}));
    }
    // An invalid_operation absorbed while the array is made is not lost: taking the same row runs
    // the function again and throws it to the caller.
    const nd::array refused = transformed(make<std::int32_t>({2, 0}, {2, 1}), &by_first_element);
    EXPECT_THROW((void)refused[0], nd::invalid_operation);

    // Unlike invalid_operation, these two errors leave the maker itself, so no array comes to
    // exist.
    EXPECT_THROW((void)transformed(make<std::int32_t>({3}, {1, 1}), &by_first_element), nd::division_by_zero);
    EXPECT_THROW((void)transformed(make<std::int32_t>({4}, {1, 1}), &by_first_element), std::runtime_error);

    // With an extent of 0 there is no row 0 to probe, so the function must not run and the header
    // stays unknown with one dimension.
    sum_calls = 0;
    const nd::array empty = transformed(nd::testing::iota<std::int32_t>({0, 2}), &row_sum);
    EXPECT_EQ(empty.dtype(), dtype::unknown);
    EXPECT_EQ(empty.ndim(), 1);
    EXPECT_EQ(empty.shape(), (icm::shape{0}));
    EXPECT_EQ(sum_calls.load(), 0);

    // Returns the refusal text, or "made" if the array could be built. An exception of another
    // type passes through and fails the test.
    const auto message = [](nd::array source) -> std::string {
        try {
            (void)transformed(std::move(source), &row_sum);
        } catch (const nd::invalid_operation& e) {
            return e.what();
        }
        return "made";
    };
    EXPECT_EQ(message(nd::array()), "Invalid Operation: Null array");
    EXPECT_EQ(message(nd::array(1.0f)), "Invalid Operation: Can't get size of scalar array.");
}

TEST(dynamic_transformed_array, refuses_what_it_does_not_perform)
{
    const nd::array sums = transformed(nd::testing::iota<std::int32_t>({2, 2}), &row_sum);
    // The calls below go straight to the holder, past any handling in nd::array. The pointer is
    // borrowed and needs sums to stay alive.
    const auto* h = sums.holder();
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const nd::invalid_operation& e) {
            return e.what();
        }
        return "no refusal";
    };
    const std::string tail = " method is not implemented for this array.";
    EXPECT_EQ(message([&] { (void)h->data(); }), "Invalid Operation: data()" + tail);
    EXPECT_EQ(message([&] { (void)h->dict_at(0); }), "Invalid Operation: Can't convert array value to dict.");
    EXPECT_EQ(message([&] { (void)h->range(0, 1); }), "Invalid Operation: range()" + tail);
    EXPECT_EQ(message([&] { (void)h->eval(); }), "Invalid Operation: eval()" + tail);
    // 16 bytes hold both float64 sums, so the refusal cannot be about the buffer size.
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(message([&] { h->copy_data(buffer); }), "Invalid Operation: copy_data(std::span<uint8_t>)" + tail);
    EXPECT_EQ(message([&] { (void)h->stride(icm::index_mapping_t<long>::slice(0, 2, 1)); }),
              "Invalid Operation: stride(icm::index_mapping_t<V>&&)" + tail);
    EXPECT_EQ(message([&] { (void)h->stride(icm::index_mapping_t<int>::single_index(0)); }),
              "Invalid Operation: stride(icm::index_mapping_t<V>&&)" + tail);
    icm::bit_vector bits(2);
    EXPECT_EQ(message([&] { h->nonzero(bits.view()); }), "Invalid Operation: nonzero(icm::bit_vector_view)" + tail);
}

TEST(dynamic_transformed_array, threads_share_one_array)
{
    // Rows of dtype unknown are negated through a transformed array.
    auto rows = std::make_shared<const nd::impl::dynamic_array::list_type>(nd::impl::dynamic_array::list_type{
        nd::testing::iota<std::int32_t>({3}), nd::testing::iota<std::int32_t>({2}, 3)});
    const nd::array negated = nd::negate(nd::array::make_holder<nd::impl::dynamic_array>(
        2, dtype::unknown, nd::array::flag_dynamic_shape, std::move(rows)));
    // Row 0 has one dimension and the row axis adds one. ASSERT ends the test here on a wrong
    // header, before any thread starts.
    ASSERT_EQ(negated.ndim(), 2);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Each thread owns a copy of the array handle but shares the counter by reference, which
        // holds because the threads are joined before it goes out of scope.
        threads.emplace_back([negated, &mismatches, t] {
            for (int round = 0; round < 200; ++round) {
                const nd::array mine = negated;
                // Adding t makes the threads start on different elements. The rows {0, 1, 2} and
                // {3, 4} make flat element k equal to k before negation.
                const int k = (round + t) % 5;
                if (mine.value<int>(static_cast<std::uint64_t>(k)) != -k) {
                    ++mismatches;
                }
                // The same element through its row: k = 4 lies in row 1 at position 4 - 3 = 1, and
                // must read -4.
                const nd::array row = mine[k < 3 ? 0 : 1];
                if (nd::eval(row).value<int>(k < 3 ? k : k - 3) != -k) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace

namespace {

TEST(dynamic_transformed_array, flat_reads_walk_the_elements_of_multi_element_rows)
{
    // Rows of 3 elements: flat element k is element k mod 3 of row k / 3,
    // not element 0 of row k.
    const nd::array rows = nd::testing::iota<std::int32_t>({2, 3});
    const nd::array negated =
        nd::impl::make_dynamic_transformed_array(rows, [](nd::array row) { return nd::negate(std::move(row)); });
    // For k = 4 the read goes to row 1, element 1, which holds 4 and gives -4; taking element 0 of
    // row k would already run out of rows at k = 2.
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(negated.value<int>(static_cast<std::uint64_t>(k)), -k);
    }
    // Scalar rows keep one element per row.
    const nd::array sums = nd::impl::make_dynamic_transformed_array(rows, &row_sum);
    // Row 1 is {3, 4, 5}, so flat element 1 is the whole row's sum, 12.
    EXPECT_EQ(sums.value<double>(1), 12.0);
}

} // namespace
