// Kernels over bool operands: casts from bool (and uint8 to bool) and the
// comparisons of a bool array with a bool scalar.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::testing::dynamic_of;
using nd::testing::make;

// The widths run from 1 to 16 bytes, so each width used by read_at is the stored width of at least
// one target.
const nd::dtype numeric_targets[] = {
    nd::dtype::uint8,   nd::dtype::uint16,  nd::dtype::uint32,   nd::dtype::uint64, nd::dtype::int8,
    nd::dtype::int16,   nd::dtype::int32,   nd::dtype::int64,    nd::dtype::int128, nd::dtype::float32,
    nd::dtype::float64, nd::dtype::float16, nd::dtype::bfloat16,
};

// Reads element i through the unsigned type of the given byte width and zero-extends it. A width
// other than 1, 2 or 4 is read as 8 bytes.
std::uint64_t read_at(const nd::array& a, std::uint64_t i, std::size_t width)
{
    switch (width) {
    case 1: return a.raw<std::uint8_t>(i);
    case 2: return a.raw<std::uint16_t>(i);
    case 4: return a.raw<std::uint32_t>(i);
    default: return a.raw<std::uint64_t>(i);
    }
}

// The bits of 1 stored in dtype d, zero-extended.
std::uint64_t bits_of_one(nd::dtype d)
{
    // Starting from an int32 keeps the expected bits independent of the cast from bool that they
    // are compared with.
    const nd::array one = nd::cast(nd::array(std::int32_t{1}), d);
    const auto e = nd::eval(one);
    std::uint64_t bits = 0;
    // bits starts at zero, so bytes beyond a narrow dtype stay clear. The limit of eight bytes
    // matters for int128, whose element is larger than bits.
    std::memcpy(&bits, e.data().data(), std::min<std::size_t>(e.data().size(), sizeof bits));
    return bits;
}

TEST(bool_kernels, casts_from_bool_read_one_and_zero_at_every_width)
{
    // Each target is checked by raw reads, by evaluation, by walking and by subscript, all on the
    // same unevaluated cast.
    const auto b = make<bool>({true, false}, {2});
    for (const nd::dtype d : numeric_targets) {
        SCOPED_TRACE(std::string(nd::dtype_name(d)));
        const auto k = nd::cast(b, d);
        EXPECT_EQ(k.dtype(), d);
        EXPECT_EQ(k.flags(), nd::array::flag_lazy | nd::array::flag_lazy_copy);
        // Zero matches no width in the loop, so int128 expects the plain value 1 from every read.
        // For float32 the direct width is 4: that read gives 0x3F800000, while widths 1, 2 and 8
        // give 1.
        const std::size_t direct = d == nd::dtype::int128 ? 0 : nd::dtype_width(d);
        for (const std::size_t width : {1, 2, 4, 8}) {
            SCOPED_TRACE(width);
            // The direct width gives the stored bits, the others the value.
            EXPECT_EQ(read_at(k, 0, width), width == direct ? bits_of_one(d) : 1u);
            EXPECT_EQ(read_at(k, 1, width), 0u);
        }
        EXPECT_EQ(nd::testing::evaluated_values<double>(k), (std::vector<double>{1, 0}));
        EXPECT_EQ(nd::testing::walked_values<double>(k), (std::vector<double>{1, 0}));
        const nd::array second = k[1];
        EXPECT_EQ(second.ndim(), 0);
        // Subscripting a one-dimensional cast gives a scalar that is still lazy, so it needs eval
        // before its value is read.
        EXPECT_TRUE(second.is_lazy());
        EXPECT_EQ(nd::eval(second).value<double>(0), 0.0);
    }
}

TEST(bool_kernels, a_scalar_operand_is_read_but_neither_walked_nor_subscripted)
{
    const auto k = nd::cast(nd::array(true), nd::dtype::float64);
    const auto e = nd::eval(k);
    EXPECT_EQ(e.ndim(), 0);
    EXPECT_EQ(e.dtype(), nd::dtype::float64);
    EXPECT_EQ(e.value<double>(0), 1.0);
    const double one = 1.0;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &one, sizeof bits);
    // Eight bytes is the stored width of float64, so this read gives the bit pattern of 1.0 and
    // not the integer 1.
    EXPECT_EQ(k.raw<std::uint64_t>(0), bits);
    const struct {
        const char* message;
        void (*attempt)(const nd::array&);
    } refusals[] = {
        {"Can't iterate over scalar array.", [](const nd::array& a) { (void)a.begin(); }},
        {"Can't subscript scalar array.", [](const nd::array& a) { (void)a[0]; }},
    };
    // Captureless lambdas fit the plain function pointer in the table. FAIL returns from the test,
    // so a first attempt that is not refused ends it before the second.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        try {
            r.attempt(k);
            FAIL() << "not refused";
        } catch (const nd::invalid_operation& error) {
            EXPECT_NE(std::string(error.what()).find(r.message), std::string::npos);
        }
    }
}

TEST(bool_kernels, an_empty_operand_evaluates_and_copies_nothing)
{
    // The shape has a row length of 3 but no rows, so the dtype and the full shape must survive
    // evaluation although there are no elements.
    const auto k = nd::cast(nd::testing::iota<bool>({0, 3}), nd::dtype::int32);
    const auto e = nd::eval(k);
    EXPECT_EQ(e.dtype(), nd::dtype::int32);
    EXPECT_EQ(e.shape(), icm::shape({0, 3}));
    EXPECT_TRUE(e.data().empty());
    // The 0xAB filler makes any write visible: copying zero elements must leave all eight bytes
    // alone.
    std::vector<std::uint8_t> target(8, 0xAB);
    k.holder()->copy_data(target);
    EXPECT_EQ(target, std::vector<std::uint8_t>(8, 0xAB));
}

TEST(bool_kernels, wide_reads_of_a_matrix_read_the_same_element)
{
    // Element 4 is row 1, column 1.
    const auto b = make<bool>({false, false, false, false, true, false}, {2, 3});
    const auto k = nd::cast(b, nd::dtype::int16);
    for (std::uint64_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The 8-byte read must convert element i alone. If it took in neighbouring elements,
        // indexes near 4 would give something other than 0 or 1.
        const std::uint64_t expected = i == 4 ? 1 : 0;
        EXPECT_EQ(k.raw<std::uint16_t>(i), expected);
        EXPECT_EQ(k.raw<std::uint8_t>(i), expected);
        EXPECT_EQ(k.raw<std::uint64_t>(i), expected);
    }
    // Filling with -1, which is neither expected value, shows up any element the copy misses. The
    // span is measured in bytes, here 12 for six int16 values.
    std::vector<std::int16_t> copied(6, -1);
    k.holder()->copy_data({reinterpret_cast<std::uint8_t*>(copied.data()), copied.size() * sizeof(std::int16_t)});
    EXPECT_EQ(copied, (std::vector<std::int16_t>{0, 0, 0, 0, 1, 0}));
}

TEST(bool_kernels, uint8_to_bool_tests_every_byte_for_zero)
{
    // The value 2 has its lowest bit clear and 128 has only its highest bit set, so testing a
    // single bit would get one of them wrong.
    const auto k = nd::cast(make<std::uint8_t>({0, 1, 2, 128, 255}, {5}), nd::dtype::boolean);
    EXPECT_EQ(nd::testing::evaluated_values<bool>(k), (std::vector<bool>{false, true, true, true, true}));
    // Element 3 holds 128, yet the read gives 1: raw reads see the converted bool, not the source
    // byte.
    EXPECT_EQ(k.raw<std::uint8_t>(3), 1u);
    EXPECT_EQ(k.raw<std::uint32_t>(0), 0u);
}

TEST(bool_kernels, the_dynamic_bit_reaches_the_kernel_and_its_rows)
{
    // Row 0 holds rows of lengths 1 and 2, and row 1 holds one row of length 3. k[0] is therefore
    // still dynamic, while k[0][1] is the plain array {false, true}. Read in order, the values are
    // 1, then 0 1, then 1 1 0.
    const auto ragged = dynamic_of({dynamic_of({make<bool>({true}, {1}), make<bool>({false, true}, {2})}),
                                    dynamic_of({make<bool>({true, true, false}, {3})})});
    const auto k = nd::cast(ragged, nd::dtype::float32);
    EXPECT_TRUE(k.is_dynamic());
    EXPECT_TRUE(k[0].is_dynamic());
    EXPECT_FALSE(k[0][1].is_dynamic());
    EXPECT_EQ(nd::testing::values_of<float>(k), (std::vector<float>{1, 0, 1, 1, 1, 0}));
}

// ---- bool arrays against a bool scalar -------------------------------------

TEST(bool_scalar_comparison, reads_rows_and_walks_agree)
{
    // True sits at the even flat indexes. Comparing with true gives back b's own values, so
    // element i is expected to be 1 when i is even, at each read width.
    const auto b = make<bool>({true, false, true, false, true, false}, {2, 3});
    const auto k = nd::equal(b, nd::array(true));
    EXPECT_EQ(k.dtype(), nd::dtype::boolean);
    EXPECT_EQ(k.ndim(), 2);
    EXPECT_EQ(k.shape(), b.shape());
    for (std::uint64_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t expected = i % 2 == 0 ? 1 : 0;
        EXPECT_EQ(k.raw<std::uint8_t>(i), expected);
        EXPECT_EQ(k.raw<std::uint16_t>(i), expected);
        EXPECT_EQ(k.raw<std::uint64_t>(i), expected);
    }
    const nd::array row = k[0];
    EXPECT_TRUE(row.is_lazy());
    EXPECT_EQ(row.shape(), icm::shape({3}));
    EXPECT_EQ(nd::testing::evaluated_values<bool>(row), (std::vector<bool>{true, false, true}));

    // Comparing with false inverts the operand, so a result that merely passed the input through
    // would fail here.
    const auto flat = nd::equal(make<bool>({true, false, false}, {3}), nd::array(false));
    // Elements of a one-dimensional comparison come back as inline values, by subscript and by
    // iterator alike, so value() is read below without eval.
    EXPECT_EQ(flat[1].mode(), nd::array::storage_mode::inline_value);
    std::vector<bool> walked;
    for (auto it = flat.begin(), end = flat.end(); !(it == end); ++it) {
        const nd::array e = *it;
        EXPECT_EQ(e.mode(), nd::array::storage_mode::inline_value);
        walked.push_back(e.value<bool>(0));
    }
    EXPECT_EQ(walked, (std::vector<bool>{false, true, true}));
}

TEST(bool_scalar_comparison, ordering_against_false)
{
    // With false ordered before true, b > false is b itself, b >= false holds for every element,
    // and b > true holds for none.
    const auto b = make<bool>({true, false, true, true}, {4});
    EXPECT_EQ(nd::testing::evaluated_values<bool>(nd::greater(b, nd::array(false))),
              (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(nd::testing::evaluated_values<bool>(nd::greater_equal(b, nd::array(false))),
              (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(nd::testing::evaluated_values<bool>(nd::greater(b, nd::array(true))),
              (std::vector<bool>{false, false, false, false}));
}

} // namespace
