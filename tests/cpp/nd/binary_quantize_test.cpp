/*
 * Checks that nd::binary_quantize turns eight consecutive elements into one byte of a flat uint8
 * array, where a set bit means the element's sign bit is clear. A table of small inputs fixes the
 * bit order and the treatment of zeros, NaN, other dtypes and empty input. A longer generated
 * input then covers the 256 possible byte values, and the last test covers inputs that must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/reductions/vector_functions.hpp"

namespace {

using nd::dtype;
using nd::testing::make;

// Widening to unsigned lets the result compare directly with the expected vectors, and gtest
// prints numbers instead of characters on a mismatch.
std::vector<unsigned> bytes_of(const nd::array& a)
{
    std::vector<unsigned> out;
    for (const std::uint8_t b : a.data()) {
        out.push_back(b);
    }
    return out;
}

TEST(binary_quantize, packs_clear_sign_bits_most_significant_first)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        nd::array input;
        std::vector<unsigned> expected;
    } cases[] = {
        {"alternating_signs", make<float>({1, -1, 0.5f, -0.5f, 0.0f, -0.0f, 3, -3}, {8}), {0b10101010}},
        {"all_negative", make<float>({-1, -2, -3, -4, -5, -6, -7, -8}, {8}), {0}},
        {"all_positive", make<float>({1, 2, 3, 4, 5, 6, 7, 8}, {8}), {255}},
        {"first_element_is_bit_7", make<float>({1, -1, -1, -1, -1, -1, -1, -1}, {8}), {0x80}},
        {"nan_sign_decides", make<float>({nan, -nan, 1, 1, 1, 1, 1, 1}, {8}), {0b10111111}},
        {"float64_cast_first", make<double>({-1e300, 1e300, -1, 1, -1, 1, -1, 1}, {8}), {0b01010101}},
        {"int32_non_negative", make<std::int32_t>({0, 1, 2, 3, 4, 5, 6, 7}, {8}), {255}},
        {"rows_in_order", make<float>({1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, 1}, {2, 8}), {255, 1}},
        {"empty", make<float>({}, {0}), {}},
    };
    // The sign bit decides, not a comparison with zero: 0.0f gives 1 and -0.0f gives 0. The result
    // has one dimension whatever the input's rank, so the {2, 8} case expects shape {2}.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array packed = nd::binary_quantize(c.input);
        EXPECT_EQ(packed.dtype(), dtype::uint8);
        EXPECT_EQ(packed.ndim(), 1);
        EXPECT_EQ(packed.flags(), nd::array::flag_contiguous);
        EXPECT_EQ(packed.shape(), icm::shape({static_cast<std::int64_t>(c.expected.size())}));
        EXPECT_EQ(bytes_of(packed), c.expected);
    }
}

TEST(binary_quantize, long_inputs_pack_every_group)
{
    // Element i is negative when bit (i mod 8) of i / 8 is set, so byte j
    // must be the complement of j with its bits reversed.
    icm::vector<float> values;
    for (unsigned i = 0; i < 256 * 8; ++i) {
        // For example, j = 1 has only bit 0 set, so only element 8 is negative and byte 1 must be
        // 0b01111111.
        values.push_back(((i / 8) >> (i % 8)) & 1u ? -1.0f : 1.0f);
    }
    const nd::array packed = nd::binary_quantize(nd::impl::make_vector_array(std::move(values)));
    // Fatal on purpose, since the loop below indexes 256 bytes.
    ASSERT_EQ(packed.data().size(), 256u);
    for (unsigned j = 0; j < 256; ++j) {
        unsigned reversed = 0;
        for (unsigned k = 0; k < 8; ++k) {
            reversed |= ((j >> k) & 1u) << (7 - k);
        }
        // The cast drops the high bits that ~ sets in an unsigned: for j = 1, reversed is 0x80 and
        // the low byte of its complement is 0x7F.
        EXPECT_EQ(packed.data()[j], static_cast<std::uint8_t>(~reversed)) << j;
    }
}

TEST(binary_quantize, refusals)
{
    // ADD_FAILURE does not leave the test, so the later refusals are still checked if this one
    // fails.
    try {
        nd::binary_quantize(make<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {12}));
        ADD_FAILURE() << "12 elements were quantised";
    } catch (const nd::invalid_operation& e) {
        EXPECT_NE(std::string(e.what()).find("Quantization requires arrays of size divisible by 8"), std::string::npos);
    }
    try {
        nd::binary_quantize(nd::array());
        ADD_FAILURE() << "a null array was quantised";
    } catch (const nd::invalid_operation& e) {
        EXPECT_NE(std::string(e.what()).find("Null array"), std::string::npos);
    }
    EXPECT_THROW(nd::binary_quantize(nd::testing::iota_of(dtype::str, {8})), nd::cannot_cast_dtype);
}

} // namespace
