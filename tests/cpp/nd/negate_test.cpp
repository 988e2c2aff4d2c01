/*
 * Checks nd::negate through three routes that must agree: the evaluated array, a copy through the
 * holder, and single element reads. Results are compared mostly as raw bytes, so signed zeros and
 * NaN payloads count. A table of operands with hand-written results drives the main test; later
 * tests take rows, scalars, empty and ragged operands, rows of unknown dtype and dtypes that are
 * refused. A second table holds values whose negation does not fit: building the kernel must
 * succeed there, and each read must raise the exact message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/negate.hpp"
#include "nd/kernels/unary_ops.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/eval.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::values_of;

using bytes = std::vector<std::uint8_t>;

// The caller names T, because plain literals would deduce as int and take four bytes each:
// bytes_of<std::int8_t>({0, -1}) gives the two bytes 00 FF. The bytes keep the machine's own
// order, like the arrays they are compared with.
template <typename T>
bytes bytes_of(std::initializer_list<T> values)
{
    bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

bytes evaluated_bytes(const nd::array& a)
{
    const nd::array e = nd::eval(a);
    const auto data = e.data();
    // Copies the bytes out while e still holds them, so the result outlives the evaluated array.
    return {data.begin(), data.end()};
}

bytes copied_bytes(const nd::array& a, std::size_t size)
{
    // The filler is not zero, so a byte that copy_data leaves unwritten shows up as a mismatch
    // instead of passing for a negated 0.
    bytes out(size, 0xAB);
    a.holder()->copy_data(std::span<std::uint8_t>(out));
    return out;
}

// Element i read through the kernel at the width of its dtype, as its bits.
std::uint64_t direct_read(const nd::array& a, std::uint64_t i)
{
    // The 16-byte int128 also lands in the default branch and is read as 64 bits. That is enough
    // to provoke an overflow error, but not to compare a whole value.
    switch (nd::dtype_size(a.dtype())) {
    case 1: return a.raw_u8(i);
    case 2: return a.raw_u16(i);
    case 4: return a.raw_u32(i);
    default: return a.raw_u64(i);
    }
}

std::uint64_t stored_read(const bytes& b, std::size_t width, std::uint64_t i)
{
    // Only the first width bytes are overwritten, so on a little-endian machine the rest stays
    // zero and the value is zero-extended: a stored FF of width 1 gives 255, not -1. The width
    // must not exceed 8.
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + i * width, width);
    return v;
}

// Both NaNs carry a payload, 0x123, so a negation that produced a fresh NaN instead of flipping
// the sign bit would differ in its bytes.
constexpr auto f32_nan = 0x7FC00123u;
constexpr auto f64_nan = 0x7FF8000000000123ull;
// The shift is done unsigned because 2^127 does not fit the signed type; the cast back then gives
// -2^127.
const __int128 int128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
// Both 64-bit halves are 1. Negated, the low half becomes all ones and the high half -2, so a
// negation of each half on its own, without the borrow, would give a wrong high half.
const __int128 two_64_plus_1 = (static_cast<__int128>(1) << 64) + 1;

struct negation_case {
    const char* name;
    nd::array operand;
    dtype result;
    // Also sets how many elements the test reads: its size divided by the width of the result
    // dtype.
    bytes expected;
};

// Bool and unsigned operands become signed of the same width, bool taking int8, so 128 is the
// largest uint8 that fits, as -128. The signed integer rows stay above their minimum, which has no
// positive counterpart: -127 gives 127, but -128 would need 128. The floating-point rows expect a
// flipped sign bit and nothing else, so 0.f becomes 0x80000000 and -0.f becomes 0.
std::vector<negation_case> negation_cases()
{
    icm::vector<std::int16_t> long_values;
    std::vector<std::int16_t> long_negated;
    // Thirty-seven elements make two blocks of sixteen and a tail of five. The values run from
    // -18000 to 18000 in steps of 1000, within int16 on both sides.
    for (int k = 0; k < 37; ++k) {
        long_values.push_back(static_cast<std::int16_t>(k * 1000 - 18000));
        long_negated.push_back(static_cast<std::int16_t>(18000 - k * 1000));
    }
    // Copied by hand, since bytes_of takes only an initializer list: 37 elements of two bytes make
    // 74.
    bytes long_expected(long_negated.size() * 2);
    std::memcpy(long_expected.data(), long_negated.data(), long_expected.size());
    return {
        {"bool_to_int8", make<bool>({false, true}, {2}), dtype::int8, bytes_of<std::int8_t>({0, -1})},
        {"uint8_to_int8", make<std::uint8_t>({0, 1, 127, 128, 2, 3}, {2, 3}), dtype::int8,
         bytes_of<std::int8_t>({0, -1, -127, -128, -2, -3})},
        {"uint16_to_int16", make<std::uint16_t>({32768, 1}, {2}), dtype::int16, bytes_of<std::int16_t>({-32768, -1})},
        {"uint32_to_int32", make<std::uint32_t>({1, 2147483648u}, {2}), dtype::int32,
         bytes_of<std::int32_t>({-1, std::numeric_limits<std::int32_t>::min()})},
        {"uint64_to_int64", make<std::uint64_t>({std::uint64_t{1} << 63, 5}, {2}), dtype::int64,
         bytes_of<std::int64_t>({std::numeric_limits<std::int64_t>::min(), -5})},
        {"int8_above_its_minimum", make<std::int8_t>({-127, 56, 0}, {3}), dtype::int8,
         bytes_of<std::int8_t>({127, -56, 0})},
        {"int16_above_its_minimum", make<std::int16_t>({-32767, 7}, {2}), dtype::int16,
         bytes_of<std::int16_t>({32767, -7})},
        {"int32_above_its_minimum", make<std::int32_t>({std::numeric_limits<std::int32_t>::min() + 1, -9}, {2}),
         dtype::int32, bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::max(), 9})},
        {"int64_above_its_minimum", make<std::int64_t>({std::numeric_limits<std::int64_t>::min() + 1, 1}, {2}),
         dtype::int64, bytes_of<std::int64_t>({std::numeric_limits<std::int64_t>::max(), -1})},
        {"int128_carries_the_low_borrow", make<__int128>({int128_min + 1, two_64_plus_1, -3}, {3}), dtype::int128,
         bytes_of<__int128>({-(int128_min + 1), -two_64_plus_1, 3})},
        {"float32_sign_bit_only",
         make<float>({0.f, -0.f, std::numeric_limits<float>::infinity(), std::bit_cast<float>(f32_nan), 1.5f}, {5}),
         dtype::float32,
         bytes_of<std::uint32_t>(
             {0x80000000u, 0u, 0xFF800000u, f32_nan | 0x80000000u, std::bit_cast<std::uint32_t>(-1.5f)})},
        {"float64_sign_bit_only", make<double>({0.0, -0.0, std::bit_cast<double>(f64_nan)}, {3}), dtype::float64,
         bytes_of<std::uint64_t>({0x8000000000000000ull, 0ull, f64_nan | 0x8000000000000000ull})},
        {"float16_bit_15",
         make<base::half>({base::half::from_bits(0x3C00), base::half::from_bits(0x7E00), base::half::from_bits(0x0000),
                           base::half::from_bits(0x8000)},
                          {4}),
         dtype::float16, bytes_of<std::uint16_t>({0xBC00, 0xFE00, 0x8000, 0x0000})},
        {"bfloat16_bit_15", make<base::bfloat16>({base::bfloat16::from_bits(0x3F80)}, {1}), dtype::bfloat16,
         bytes_of<std::uint16_t>({0xBF80})},
        {"int16_blocks_and_tail",
         nd::impl::make_vector_array_with_shape<std::int16_t>(std::move(long_values), icm::shape{37}), dtype::int16,
         long_expected},
    };
}

TEST(negate, gives_each_dtype_its_result_and_element_function)
{
    for (const auto& c : negation_cases()) {
        SCOPED_TRACE(c.name);
        const nd::array lazy = nd::negate(c.operand);
        EXPECT_EQ(lazy.dtype(), c.result);
        EXPECT_EQ(lazy.ndim(), c.operand.ndim());
        EXPECT_EQ(lazy.shape(), c.operand.shape());
        EXPECT_EQ(lazy.flags(), 0x0C);
        EXPECT_EQ(lazy.mode(), nd::array::storage_mode::shared_holder);
        // The result is still a kernel, and must refuse to hand out element bytes before it is
        // evaluated.
        EXPECT_THROW((void)lazy.data(), nd::invalid_operation);

        EXPECT_EQ(evaluated_bytes(lazy), c.expected);
        EXPECT_EQ(copied_bytes(lazy, c.expected.size()), c.expected);
        const std::size_t width = nd::dtype_size(c.result);
        const std::uint64_t n = c.expected.size() / width;
        for (std::uint64_t i = 0; i < n; ++i) {
            // An int128 is wider than stored_read's 8-byte result, so its elements are compared
            // through value<__int128> instead.
            if (c.result == dtype::int128) {
                __int128 v;
                std::memcpy(&v, c.expected.data() + i * 16, 16);
                EXPECT_TRUE(lazy.value<__int128>(i) == v) << i;
                // No read has an int128's width: the 8-byte read keeps the low bytes.
                EXPECT_EQ(lazy.raw_u64(i), static_cast<std::uint64_t>(v)) << i;
            } else {
                EXPECT_EQ(direct_read(lazy, i), stored_read(c.expected, width, i)) << i;
            }
        }
    }
}

// A read wider than the element sign-extends it by the result's dtype, and a narrower one converts
// it. Here -2 is FE as one byte and FFFE as two.
TEST(negate, reads_every_width_of_one_element)
{
    const nd::array int8 = nd::negate(make<std::int8_t>({5, 2}, {2}));
    EXPECT_EQ(int8.raw_u8(1), 0xFE);
    EXPECT_EQ(int8.raw_u16(1), 0xFFFE);
    EXPECT_EQ(int8.raw_u32(1), 0xFFFFFFFEu);
    EXPECT_EQ(int8.raw_u64(1), 0xFFFFFFFFFFFFFFFEull);

    const nd::array grid = nd::negate(make<float>({0, 0, 0, 0, 1.5f, 0}, {2, 3}));
    // Index 4 counts through the whole 2 by 3 grid, so it is row 1, column 1.
    EXPECT_EQ(grid.raw_u32(4), std::bit_cast<std::uint32_t>(-1.5f));
    EXPECT_EQ(grid.raw_u8(4), 255); // -1.5 truncates to -1

    const nd::array unsigned_operand = nd::negate(make<std::uint8_t>({100}, {1}));
    EXPECT_EQ(unsigned_operand.raw_u8(0), 0x9C);
    // The upper bytes are ones although the operand is unsigned: the result is the int8 -100,
    // stored as 9C, and that sign is what gets extended.
    EXPECT_EQ(unsigned_operand.raw_u64(0), 0xFFFFFFFFFFFFFF9Cull);

    const nd::array wide = nd::negate(make<__int128>({two_64_plus_1}, {1}));
    // -(2^64 + 1) has a low half of all ones, so both the 8-byte and the 1-byte read see only set
    // bits.
    EXPECT_EQ(wide.raw_u64(0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(wide.raw_u8(0), 0xFF);
}

TEST(negate, twice_over_a_lazy_operand_and_of_a_scalar)
{
    // No value exceeds 127. A 128 would negate to -128, which fits int8, but the second negation
    // would then overflow.
    const nd::array once = nd::negate(make<std::uint8_t>({0, 1, 127, 100, 5, 3}, {6}));
    const nd::array twice = nd::negate(once);
    // The second negation starts from int8, so the dtype does not return to the operand's uint8.
    EXPECT_EQ(twice.dtype(), dtype::int8);
    EXPECT_EQ(evaluated_bytes(twice), bytes_of<std::int8_t>({0, 1, 127, 100, 5, 3}));
    EXPECT_EQ(values_of<int>(twice), (std::vector<int>{0, 1, 127, 100, 5, 3}));

    // A scalar is not negated at once: the result is a lazy kernel of no
    // dimensions.
    const nd::array scalar = nd::negate(nd::array(2.5f));
    EXPECT_EQ(scalar.ndim(), 0);
    EXPECT_EQ(scalar.dtype(), dtype::float32);
    EXPECT_EQ(scalar.flags(), 0x0C);
    EXPECT_EQ(scalar.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(scalar.raw_u32(0), std::bit_cast<std::uint32_t>(-2.5f));
    const nd::array e = nd::eval(scalar);
    EXPECT_EQ(e.ndim(), 0);
    EXPECT_EQ(e.value<float>(0), -2.5f);
}

TEST(negate, rows_walks_and_empty_operands_are_negations_too)
{
    const nd::array grid = nd::negate(make<std::int16_t>({1, 2, 3, 4}, {2, 2}));
    const nd::array row = grid[1];
    EXPECT_EQ(row.dtype(), dtype::int16);
    EXPECT_EQ(row.flags(), 0x0C);
    EXPECT_EQ(values_of<int>(nd::eval(row)), (std::vector<int>{-3, -4}));
    EXPECT_EQ(nd::testing::walked_values<int>(grid), (std::vector<int>{-1, -2, -3, -4}));
    // The iterators step over rows, not elements: the 2 by 2 grid has a distance of 2, while the
    // walk above gives four values.
    EXPECT_EQ(grid.end() - grid.begin(), 2);
    // The kernel indexed here is a temporary that is gone after this statement, so the element
    // must keep alive whatever it reads from.
    const nd::array element = nd::negate(make<std::int32_t>({1, 2, 3}, {3}))[2];
    EXPECT_EQ(element.ndim(), 0);
    EXPECT_EQ(element.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(element.value<int>(0), -3);

    // With no elements there is nothing to negate, yet the dtype still turns from uint8 to int8
    // and the trailing extent 3 is kept.
    const nd::array empty = nd::negate(nd::testing::iota<std::uint8_t>({0, 3}));
    const nd::array e = nd::eval(empty);
    EXPECT_EQ(e.dtype(), dtype::int8);
    EXPECT_EQ(e.shape(), (icm::shape{0, 3}));

    const nd::array ragged =
        nd::negate(nd::testing::dynamic_of({make<std::int32_t>({1, 2}, {2}), make<std::int32_t>({3}, {1})}));
    // Rows of lengths 2 and 1 have no common shape; the flags differ from the 0x0C of the regular
    // kernels in the lowest bit.
    EXPECT_EQ(ragged.flags(), 0x0D);
    EXPECT_EQ(ragged.dtype(), dtype::int32);
    EXPECT_EQ(values_of<int>(ragged), (std::vector<int>{-1, -2, -3}));
}

TEST(negate, refuses_non_numeric_and_unknown_codes)
{
    for (const dtype d : {dtype::str, dtype::object, dtype::bytes}) {
        SCOPED_TRACE(std::string(nd::dtype_name(d)));
        try {
            // Only the dtype is looked at.
            (void)nd::negate(
                nd::array::make_holder<nd::testing::opaque_array>(1, d, 0, nd::testing::iota<std::uint8_t>({2})));
            // Records the failure without leaving the loop, so the remaining dtypes are still
            // tried.
            ADD_FAILURE() << "negated";
        } catch (const nd::non_numeric_dtype& e) {
            EXPECT_EQ(std::string(e.what()), "Dtype " + std::string(nd::dtype_name(d)) + " is not numeric.");
        }
    }
    // A code cast from a plain integer raises a different error from the named dtypes above:
    // unknown_dtype, not non_numeric_dtype.
    const nd::array beyond = nd::array::make_holder<nd::testing::opaque_array>(1, static_cast<dtype>(18), 0,
                                                                               nd::testing::iota<std::uint8_t>({2}));
    EXPECT_THROW((void)nd::negate(beyond), nd::unknown_dtype);
}

// Declares rank 2 and an unknown dtype whatever the rows hold, even when there are none. The tests
// rely on this to see which parts of the header negate works out from the rows.
nd::array unknown_of(std::vector<nd::array> rows)
{
    auto list = std::make_shared<const nd::impl::dynamic_array::list_type>(rows.begin(), rows.end());
    return nd::array::make_holder<nd::impl::dynamic_array>(2, dtype::unknown, nd::array::flag_dynamic_shape,
                                                           std::move(list));
}

TEST(negate, unknown_dtype_negates_each_row_on_its_own_dtype)
{
    const nd::array mixed = nd::negate(unknown_of({make<std::int32_t>({1, 2}, {2}), make<float>({3.5f}, {1})}));
    EXPECT_EQ(mixed.flags(), nd::array::flag_dynamic_shape);
    EXPECT_EQ(mixed.mode(), nd::array::storage_mode::shared_holder);
    // The header follows the negated row 0, so it says int32 although row 1 is float32. The rank
    // is likewise one more than that row's.
    EXPECT_EQ(mixed.dtype(), dtype::int32);
    EXPECT_EQ(mixed.ndim(), 2);
    EXPECT_EQ(mixed.shape(), (icm::shape{2}));
    const nd::array second = mixed[1];
    EXPECT_EQ(second.dtype(), dtype::float32);
    EXPECT_EQ(second.flags(), 0x0C);
    EXPECT_EQ(values_of<float>(nd::eval(second)), (std::vector<float>{-3.5f}));
    EXPECT_EQ(values_of<int>(nd::eval(mixed[0])), (std::vector<int>{-1, -2}));
    // Read as double because it holds both the int32 and the float32 values here exactly.
    EXPECT_EQ(nd::testing::walked_values<double>(mixed), (std::vector<double>{-1, -2, -3.5}));

    // Without a row 0 to ask, the dtype stays unknown and the rank falls to 1, although the
    // operand declares 2.
    const nd::array none = nd::negate(unknown_of({}));
    EXPECT_EQ(none.dtype(), dtype::unknown);
    EXPECT_EQ(none.ndim(), 1);
    EXPECT_EQ(none.shape(), (icm::shape{0}));

    // A row 0 that cannot be negated leaves the header unknown; the error
    // comes back when that row is taken, and other rows still negate.
    const nd::array text_first =
        nd::negate(unknown_of({nd::testing::iota_of(dtype::str, {1}), make<std::int8_t>({4}, {1})}));
    EXPECT_EQ(text_first.dtype(), dtype::unknown);
    EXPECT_EQ(text_first.ndim(), 1);
    EXPECT_THROW((void)text_first[0], nd::non_numeric_dtype);
    EXPECT_EQ(values_of<int>(nd::eval(text_first[1])), (std::vector<int>{-4}));

    try {
        (void)nd::negate(nd::array());
        ADD_FAILURE() << "negated a null array";
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Null array");
    }
    // A rank of 0 leaves no rows that could be negated on their own dtype, so this is refused at
    // once, not on a later read.
    const nd::array scalar_unknown =
        nd::array::make_holder<nd::testing::opaque_array>(0, dtype::unknown, 0, nd::array(std::int8_t{1}));
    EXPECT_THROW((void)nd::negate(scalar_unknown), nd::invalid_operation);
}

} // namespace

namespace {

// The text of the integer_overflow that `read` raises, or "no error".
template <typename F>
std::string overflow_text(F&& read)
{
    // Only integer_overflow is caught. Another exception passes through and fails the test, and a
    // read that succeeds shows up as a mismatch against "no error".
    try {
        read();
    } catch (const nd::integer_overflow& e) {
        return e.what();
    }
    return "no error";
}

struct refused_case {
    const char* name;
    nd::array operand;
    // The element whose result does not fit.
    std::uint64_t at;
    // The whole message, which names the operand's dtype and value, not the signed dtype of the
    // result.
    std::string error;
};

// Negations and absolute values whose value does not fit their dtype, each
// refused by every read: the evaluation, the copy and the element read.
void expect_refused(const refused_case& c, const nd::array& lazy)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overflow_text([&] { (void)nd::eval(lazy); }), c.error);
    // Sixteen bytes per element is the size of the widest dtype, so the buffer is never too short
    // and the overflow is the only expected reason to fail.
    EXPECT_EQ(overflow_text([&] { (void)copied_bytes(lazy, 16 * c.operand.size()); }), c.error);
    EXPECT_EQ(overflow_text([&] { (void)direct_read(lazy, c.at); }), c.error);
}

TEST(negate, refuses_a_negation_that_does_not_fit)
{
    // Several rows sit right at the limit: in "uint8 129" the 128 before it still fits as -128,
    // while 129 would need -129.
    const std::vector<refused_case> cases = {
        {"int8 minimum", make<std::int8_t>({3, -128}, {2}), 1, "Integer overflow in negation of int8: -(-128)"},
        {"uint8 200", make<std::uint8_t>({200}, {1}), 0, "Integer overflow in negation of uint8: -(200)"},
        {"uint8 129", make<std::uint8_t>({128, 129}, {2}), 1, "Integer overflow in negation of uint8: -(129)"},
        {"uint16", make<std::uint16_t>({40000}, {1}), 0, "Integer overflow in negation of uint16: -(40000)"},
        {"uint32", make<std::uint32_t>({4294967295u}, {1}), 0, "Integer overflow in negation of uint32: -(4294967295)"},
        {"uint64", make<std::uint64_t>({(std::uint64_t{1} << 63) + 1}, {1}), 0,
         "Integer overflow in negation of uint64: -(9223372036854775809)"},
        {"int64 minimum", make<std::int64_t>({std::numeric_limits<std::int64_t>::min()}, {1}), 0,
         "Integer overflow in negation of int64: -(-9223372036854775808)"},
        {"int128 minimum", make<__int128>({int128_min}, {1}), 0,
         "Integer overflow in negation of int128: -(-170141183460469231731687303715884105728)"},
    };
    for (const auto& c : cases) {
        expect_refused(c, nd::negate(c.operand));
    }
    // One element past the blocks of sixteen: the scan before the vectorised
    // loop finds it.
    icm::vector<std::int16_t> long_values(37, 5);
    // Index 33 is the second element after the two full blocks, which cover 0 to 31.
    long_values[33] = std::numeric_limits<std::int16_t>::min();
    const refused_case tail{
        "int16 in the tail",
        nd::impl::make_vector_array_with_shape<std::int16_t>(std::move(long_values), icm::shape{37}), 33,
        "Integer overflow in negation of int16: -(-32768)"};
    expect_refused(tail, nd::negate(tail.operand));
}

} // namespace
