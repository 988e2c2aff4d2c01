/*
 * Exercises lazy elementwise arrays, which wrap an inner array and a conversion or function and
 * hold no results of their own. Most tests build one with nd::cast, the others with
 * nd::make_unary_kernel, and read it by element, by row, by iterator, through copy_data or through
 * nd::eval, expecting the same values on every route. Ownership is tested by dropping the source
 * or the array before reading. The only state that tests share is the call counter behind
 * counted_double, so the test that asserts on it resets it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/unary_kernel.hpp"
#include "nd/values/eval.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::values_of;

// Shared by every test that uses counted_double, so its value means something only after a reset.
// Relaxed increments are enough because only the total is read.
std::atomic<int> doubling_calls{0};

float counted_double(float v)
{
    doubling_calls.fetch_add(1, std::memory_order_relaxed);
    return 2 * v;
}

TEST(unary_kernel, is_one_shared_block_with_lazy_flags_and_the_inner_shape)
{
    const nd::array source = make<float>({1, 2, 3, 4, 5, 6}, {2, 3});
    const nd::array lazy = nd::cast(source, dtype::float64);
    EXPECT_EQ(lazy.dtype(), dtype::float64);
    EXPECT_EQ(source.dtype(), dtype::float32);
    EXPECT_EQ(lazy.ndim(), 2);
    EXPECT_EQ(lazy.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(lazy.flags(), 0x0C);
    EXPECT_EQ(lazy.shape(), (icm::shape{2, 3}));

    // The inner rows have lengths 1 and 2, so no rectangular shape describes them. The cast still
    // reaches each row: ragged[1] reads as int64 {2, 3}. Its flags differ from the rectangular
    // case above in the lowest bit alone.
    const nd::array ragged = nd::cast(
        nd::testing::dynamic_of({make<std::int32_t>({1}, {1}), make<std::int32_t>({2, 3}, {2})}), dtype::int64);
    EXPECT_EQ(ragged.flags(), 0x0D);
    EXPECT_EQ(values_of<std::int64_t>(ragged[1]), (std::vector<std::int64_t>{2, 3}));

    // A zero-dimensional inner array stays zero-dimensional. Its shape is empty, yet it holds one
    // value, read at index 0.
    const nd::array scalar = nd::cast(nd::array(std::int8_t{-4}), dtype::float64);
    EXPECT_EQ(scalar.ndim(), 0);
    EXPECT_EQ(scalar.flags(), 0x0C);
    EXPECT_TRUE(scalar.shape().empty());
    EXPECT_EQ(nd::eval(scalar).value<double>(0), -4.0);

    // Building a kernel over a null array succeeds. The error comes only when something about the
    // inner array is asked for, here its shape.
    const nd::array over_null = nd::make_unary_kernel<float>(nd::array(), &counted_double);
    EXPECT_THROW((void)over_null.shape(), nd::invalid_operation);
}

TEST(unary_kernel, copies_share_the_kernel_and_keep_the_inner_array_alive)
{
    nd::array source = make<std::int16_t>({-1, 2}, {2});
    nd::array outer = nd::cast(nd::cast(source, dtype::int32), dtype::float32);
    // From here the int16 data is reachable only through the chain of two kernels, since the inner
    // cast was a temporary that the outer kernel now owns.
    source = nd::array();
    const nd::array copy = outer;
    // The two counted owners are outer and copy. Both point at the same holder, so copying the
    // array does not duplicate the kernel.
    EXPECT_EQ(copy.use_count(), 2);
    EXPECT_EQ(copy.holder(), outer.holder());
    outer = nd::array();
    EXPECT_EQ(copy.use_count(), 1);
    // The value passes int16 to int32 to float32, which works only if the surviving handle still
    // owns both kernels and the data under them.
    EXPECT_EQ(values_of<float>(nd::eval(copy)), (std::vector<float>{-1, 2}));
}

TEST(unary_kernel, sub_arrays_are_kernels_and_compute_nothing_until_read)
{
    // The counter must start from zero here, because the totals below are compared exactly and
    // other tests may have called counted_double before.
    doubling_calls = 0;
    const nd::array lazy = nd::make_unary_kernel<float>(make<float>({1, 2, 3, 4, 5, 6}, {3, 2}), &counted_double);
    const nd::array row = lazy[1];
    EXPECT_EQ(doubling_calls.load(), 0);
    EXPECT_EQ(row.dtype(), dtype::float32);
    EXPECT_EQ(row.flags(), 0x0C);
    EXPECT_EQ(row.ndim(), 1);
    // Even a single element is another lazy holder rather than a computed inline value, so the
    // counter still has to be zero after this line.
    const nd::array element = row[0];
    EXPECT_EQ(element.ndim(), 0);
    EXPECT_EQ(element.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(doubling_calls.load(), 0);
    EXPECT_EQ(values_of<float>(row), (std::vector<float>{6, 8}));
    // Row 1 holds {3, 4}, so reading it calls the function twice and gives {6, 8}.
    EXPECT_EQ(doubling_calls.load(), 2);
    const nd::array e = nd::eval(lazy);
    // Evaluating all six elements adds six calls to the earlier two, giving 8. The row read before
    // is computed again, so results are not remembered between reads.
    EXPECT_EQ(doubling_calls.load(), 8);
    EXPECT_EQ(e.shape(), (icm::shape{3, 2}));
    EXPECT_TRUE(e.is_contiguous());
    EXPECT_EQ(values_of<float>(e), (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

TEST(unary_kernel, reads_every_width_of_one_element)
{
    // One array, a flat index, and what each raw read of 8, 16, 32 and 64 bits must return there.
    // The index counts elements across all axes, not rows.
    struct row {
        const char* name;
        nd::array lazy;
        std::uint64_t index;
        std::uint64_t u8, u16, u32, u64;
    };
    const nd::array to_double = nd::cast(make<float>({1.5f, 2.5f, 300.25f}, {3}), dtype::float64);
    // A read as wide as the dtype returns its bit pattern; other widths convert the value. The
    // float64 300.25 gives its own bits as u64, 300 as u32 and u16, and 300 - 256 = 44 as u8.
    // Fractions are cut toward zero, so -1.5 becomes -1 and then 0xFF, 0xFFFF and 0xFFFFFFFF.
    // Likewise float16 one shows 0x3C00 at 16 bits and plain 1 elsewhere.
    const std::vector<row> rows = {
        {"double_at_2", to_double, 2, 44, 300, 300, std::bit_cast<std::uint64_t>(300.25)},
        {"double_at_0", to_double, 0, 1, 1, 1, std::bit_cast<std::uint64_t>(1.5)},
        {"negative_fraction", nd::cast(make<float>({-1.5f}, {1}), dtype::float64), 0, 0xFF, 0xFFFF, 0xFFFFFFFFu,
         std::bit_cast<std::uint64_t>(-1.5)},
        {"int16_of_minus_one", nd::cast(make<std::int32_t>({-1}, {1}), dtype::int16), 0, 0xFF, 0xFFFF, 0xFFFFFFFFu,
         0xFFFFFFFFFFFFFFFFull},
        {"uint32_zero_extends", nd::cast(make<std::uint64_t>({0xFFFFFFFFull}, {1}), dtype::uint32), 0, 0xFF, 0xFFFF,
         0xFFFFFFFFu, 0xFFFFFFFFull},
        // The 32-bit read is the direct one: the float's bits.
        {"float32_to_u64_by_the_2_63_rule", nd::cast(make<double>({-1.0, 0x1p63}, {2}), dtype::float32), 1, 0, 0,
         0x5F000000u, 0x8000000000000000ull},
        {"float32_minus_one", nd::cast(make<double>({-1.0}, {1}), dtype::float32), 0, 0xFF, 0xFFFF, 0xBF800000u,
         0xFFFFFFFFFFFFFFFFull},
        {"bool", nd::cast(make<float>({0.f, 2.f}, {2}), dtype::boolean), 1, 1, 1, 1, 1},
        {"float16_one", nd::cast(make<float>({1.f}, {1}), dtype::float16), 0, 1, 0x3C00, 1, 1},
        {"bfloat16_one", nd::cast(make<float>({1.f}, {1}), dtype::bfloat16), 0, 1, 0x3F80, 1, 1},
        // Flat index 4 of shape (2, 3) is element 1 of row 1 on every path.
        {"flat_index_of_rows", nd::cast(nd::testing::iota<std::int32_t>({2, 3}), dtype::int16), 4, 4, 4, 4, 4},
        {"int128_whole_value", nd::cast(make<std::int64_t>({-2}, {1}), dtype::int128), 0, 0xFE, 0xFFFE, 0xFFFFFFFEu,
         0xFFFFFFFFFFFFFFFEull},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.lazy.raw_u8(r.index), r.u8);
        EXPECT_EQ(r.lazy.raw_u16(r.index), r.u16);
        EXPECT_EQ(r.lazy.raw_u32(r.index), r.u32);
        EXPECT_EQ(r.lazy.raw_u64(r.index), r.u64);
    }
    // A negative int8 is sign-extended when read wider, so -1 fills all 32 bits instead of giving
    // 0xFF.
    EXPECT_EQ(nd::cast(make<std::int32_t>({-1}, {1}), dtype::int8).raw_u32(0), 0xFFFFFFFFu);
}

TEST(unary_kernel, iteration_gives_the_rows_of_eval_and_they_outlive_the_array)
{
    const std::vector<nd::array> sources = {
        make<float>({1.5f, -2.5f, 3.f, 4.f, 5.f, 6.f}, {3, 2}),
        // No iterator of its own: walked through its rows.
        nd::testing::opaque(make<std::int16_t>({7, -8, 9}, {3})),
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(nd::dtype_name(source.dtype()));
        nd::array lazy = nd::cast(source, dtype::int32);
        // Taken while the array is still held, because lazy is cleared before the walk begins.
        const std::vector<std::int32_t> expected = values_of<std::int32_t>(nd::eval(lazy));
        auto it = lazy.begin();
        const auto end = lazy.end();
        // The distance counts steps along the first axis: 3 for the {3, 2} source as well as for
        // the flat one, not 6.
        EXPECT_EQ(end - it, 3);
        // Only the iterators are left to keep the kernel alive. The elements are then collected
        // first and evaluated after the walk, so each must own what it reads.
        lazy = nd::array();
        std::vector<nd::array> elements;
        for (; it != end; ++it) {
            elements.push_back(*it);
        }
        std::vector<std::int32_t> walked;
        for (const auto& e : elements) {
            EXPECT_EQ(e.dtype(), dtype::int32);
            EXPECT_TRUE(e.is_lazy());
            // An element is a row of two for the matrix and a scalar for the flat source.
            // Appending both kinds flat makes them comparable with the evaluated whole.
            const auto v = values_of<std::int32_t>(nd::eval(e));
            walked.insert(walked.end(), v.begin(), v.end());
        }
        EXPECT_EQ(walked, expected);
    }
}

TEST(unary_kernel, copy_data_writes_only_what_fits)
{
    const nd::array lazy = nd::cast(make<float>({1.f, 2.f, 3.f, 4.f}, {2, 2}), dtype::float64);
    struct row {
        std::size_t bytes;
        std::size_t written;
    };
    // A float64 takes 8 bytes, and only whole elements are written. 28 bytes hold three (24 bytes)
    // and leave 4 untouched, and 7 bytes hold none.
    for (const row r : {row{32, 4}, row{28, 3}, row{7, 0}, row{0, 0}}) {
        SCOPED_TRACE(r.bytes);
        // Exactly the span's bytes on the heap, so that a write past it is caught.
        auto buffer = std::make_unique<std::uint8_t[]>(r.bytes + 1);
        std::memset(buffer.get(), 0xAB, r.bytes + 1);
        nd::impl::copy_array_data(lazy, buffer.get(), r.bytes);
        for (std::size_t k = 0; k < r.written; ++k) {
            double v;
            std::memcpy(&v, buffer.get() + k * 8, 8);
            EXPECT_EQ(v, static_cast<double>(k + 1));
        }
        // Starts right after the last whole element and runs through index r.bytes, the one byte
        // allocated past the span, so both the unused tail and the byte beyond it must keep the
        // fill value.
        for (std::size_t b = r.written * 8; b <= r.bytes; ++b) {
            EXPECT_EQ(buffer[b], 0xAB) << b;
        }
    }
    auto exact = std::make_unique<std::uint8_t[]>(3);
    // Out-of-range and fractional values on the way to int8: 300 keeps its low byte, 44, 2.9 is
    // cut to 2, and -1 is stored as 0xFF.
    nd::cast(make<double>({-1.0, 300.0, 2.9}, {3}), dtype::int8).holder()->copy_data({exact.get(), 3});
    EXPECT_EQ(exact[0], 0xFF);
    EXPECT_EQ(exact[1], 44);
    EXPECT_EQ(exact[2], 2);
}

// 37 elements: two whole blocks of the evaluation loop and a tail.
TEST(unary_kernel, long_arrays_convert_every_block_and_the_tail)
{
    for (const dtype target : {dtype::float64, dtype::int8, dtype::float16, dtype::boolean}) {
        SCOPED_TRACE(nd::dtype_name(target));
        const nd::array lazy = nd::cast(nd::testing::iota<float>({37}, -18), target);
        const auto expected = values_of<double>(lazy);
        EXPECT_EQ(values_of<double>(nd::eval(lazy)), expected);
        const std::size_t width = nd::dtype_size(target);
        const std::size_t fit = 21;
        // Room for 21 whole elements plus all but one byte of another. For float64 that is 168 + 7
        // bytes; for the one-byte dtypes the remainder is 0 and the last loop has nothing to
        // check.
        auto buffer = std::make_unique<std::uint8_t[]>(fit * width + width - 1);
        std::memset(buffer.get(), 0xCD, fit * width + width - 1);
        lazy.holder()->copy_data({buffer.get(), fit * width + width - 1});
        EXPECT_EQ(std::memcmp(buffer.get(), nd::eval(lazy).data().data(), fit * width), 0);
        for (std::size_t b = fit * width; b < fit * width + width - 1; ++b) {
            EXPECT_EQ(buffer[b], 0xCD);
        }
    }
}

TEST(unary_kernel, empty_and_null_inner_arrays)
{
    // Zero rows still keep the second extent: evaluation returns {0, 4} rather than collapsing the
    // shape.
    const nd::array empty = nd::cast(nd::testing::iota<float>({0, 4}), dtype::int8);
    const nd::array e = nd::eval(empty);
    EXPECT_EQ(e.shape(), (icm::shape{0, 4}));
    EXPECT_EQ(e.volume(), 0u);
    const nd::array over_null = nd::make_unary_kernel<float>(nd::array(), &counted_double);
    EXPECT_THROW((void)nd::eval(over_null), nd::invalid_operation);
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    // The null inner array is reported before anything is written, so the first byte of the
    // caller's buffer keeps its value.
    EXPECT_THROW(over_null.holder()->copy_data(untouched), nd::invalid_operation);
    EXPECT_EQ(untouched[0], 1);
}

TEST(unary_kernel, refuses_what_it_does_not_perform)
{
    const nd::array lazy = nd::cast(make<double>({1.0, 2.0}, {2}), dtype::int32);
    const auto* h = lazy.holder();
    // Returns the refusal's text, or a marker string when the call succeeds, so an operation that
    // unexpectedly works fails the comparison with a readable message.
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const nd::invalid_operation& e) {
            return e.what();
        }
        return "no refusal";
    };
    const std::string stride = "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for "
                               "this array.";
    EXPECT_EQ(message([&] { (void)h->data(); }), "Invalid Operation: data() method is not implemented for this array.");
    EXPECT_EQ(message([&] { (void)h->range(0, 1); }),
              "Invalid Operation: range() method is not implemented for this array.");
    EXPECT_EQ(message([&] { (void)h->dict_at(0); }), "Invalid Operation: Can't convert array value to dict.");
    auto long_mapping = icm::index_mapping_t<long>::slice(0, 2, 1);
    EXPECT_EQ(message([&] { (void)h->stride(std::move(long_mapping)); }), stride);
    // A refused stride must not consume its argument: the mapping was passed as an rvalue and
    // still has its two entries.
    EXPECT_EQ(long_mapping.size(), 2u);
    EXPECT_EQ(message([&] { (void)h->stride(icm::index_mapping_t<int>::single_index(0)); }), stride);
    icm::bit_vector bits(2);
    EXPECT_EQ(message([&] { h->nonzero(bits.view()); }),
              "Invalid Operation: nonzero(icm::bit_vector_view) method is not implemented for this array.");
    // The rows are still taken, through the generic range view.
    EXPECT_EQ(values_of<std::int32_t>(nd::eval(lazy)), (std::vector<std::int32_t>{1, 2}));
}

TEST(unary_kernel, threads_share_one_kernel)
{
    // 64 rows of 4 give 256 elements whose value equals their flat index, so any thread can check
    // any read without a table of expected values.
    const nd::array lazy = nd::cast(nd::testing::iota<std::int32_t>({64, 4}), dtype::float64);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // lazy is captured by value, giving every thread its own handle, and each round copies it
        // again, so the shared reference count is changed from six threads at once.
        threads.emplace_back([lazy, &mismatches, t] {
            for (int round = 0; round < 200; ++round) {
                const nd::array mine = lazy;
                const std::uint64_t i = static_cast<std::uint64_t>((round * 7 + t) % 256);
                if (mine.value<double>(i) != static_cast<double>(i)) {
                    ++mismatches;
                }
                // Every fiftieth round also evaluates a whole row. Flat index 130, for instance,
                // is row 130 / 4 = 32, column 130 % 4 = 2.
                if (round % 50 == 0 && nd::eval(mine[i / 4]).value<double>(i % 4) != static_cast<double>(i)) {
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
