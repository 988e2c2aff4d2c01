#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/reductions/reductions.hpp"
#include "nd/values/eval.hpp"

// Bool arrays over bytes read from storage: a byte other than 0 reads as true
// in every kernel (as numpy tests it), and a buffer of only 0 and 1 is used
// where it is, without a copy.

namespace {

using nd::dtype;

// Each high-bit pattern, among zeros and ones, past one vector block and
// with a ragged tail.
std::vector<std::uint8_t> stored_bytes()
{
    const std::uint8_t pattern[] = {0, 1, 2, 0x80, 0xFF, 0, 0x7F, 1, 3, 0, 0x40, 0xFE};
    std::vector<std::uint8_t> out;
    for (int k = 0; k < 11; ++k) {
        out.insert(out.end(), std::begin(pattern), std::end(pattern));
    }
    out.push_back(0);
    out.push_back(0x80);
    return out;
}

std::vector<std::uint8_t> truth_of(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> out;
    for (const std::uint8_t b : bytes) {
        out.push_back(b != 0 ? 1 : 0);
    }
    return out;
}

nd::array adapted(const std::vector<std::uint8_t>& bytes)
{
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes)),
                            icm::shape{static_cast<std::int64_t>(bytes.size())}, dtype::boolean);
}

nd::array flat(const std::vector<std::uint8_t>& bytes)
{
    return nd::make_buffer_array(base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes)), dtype::boolean);
}

std::vector<std::uint8_t> bytes_of(const nd::array& a)
{
    const auto data = a.data();
    return {data.begin(), data.end()};
}

TEST(stored_bool_bytes, read_as_true_for_every_byte_other_than_zero)
{
    const auto bytes = stored_bytes();
    const auto truth = truth_of(bytes);
    EXPECT_EQ(bytes_of(adapted(bytes)), truth);
    EXPECT_EQ(bytes_of(flat(bytes)), truth);
    const nd::array a = adapted(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.value<bool>(i), truth[i] != 0);
        EXPECT_EQ(a.value<std::int32_t>(i), truth[i]);
    }
}

TEST(stored_bool_bytes, each_single_byte_value_reads_as_its_truth)
{
    // Every byte value at every position of a buffer longer than one block,
    // so that the vector part and the tail both meet it.
    for (int value = 0; value < 256; ++value) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{129}}) {
            std::vector<std::uint8_t> bytes(130, 1);
            bytes[at] = static_cast<std::uint8_t>(value);
            SCOPED_TRACE(value);
            SCOPED_TRACE(at);
            EXPECT_EQ(bytes_of(adapted(bytes)), truth_of(bytes));
        }
    }
}

TEST(stored_bool_bytes, kernels_count_the_truth)
{
    const auto bytes = stored_bytes();
    const auto truth = truth_of(bytes);
    std::int64_t trues = 0;
    for (const std::uint8_t t : truth) {
        trues += t;
    }
    const nd::array a = adapted(bytes);

    const nd::array ints = nd::eval(nd::cast(a, dtype::int32));
    const nd::array negated = nd::eval(nd::logical_not(a));
    const nd::array equal_true = nd::eval(nd::equal(a, nd::array(true)));
    const nd::array equal_one = nd::eval(nd::equal(a, nd::array(std::int32_t{1})));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ints.value<std::int32_t>(i), truth[i]);
        EXPECT_EQ(negated.value<std::int32_t>(i), 1 - truth[i]);
        EXPECT_EQ(equal_true.value<std::int32_t>(i), truth[i]);
        EXPECT_EQ(equal_one.value<std::int32_t>(i), truth[i]);
    }
    EXPECT_EQ(nd::sum(nd::cast(a, dtype::int64)).value<std::int64_t>(0), trues);
    EXPECT_TRUE(nd::sum(a).value<bool>(0));
    EXPECT_TRUE(nd::any(a));
    EXPECT_FALSE(nd::all(a));
    EXPECT_FALSE(nd::amin(a).value<bool>(0));

    // Only high bytes: all true, and the sum counts each once.
    const std::vector<std::uint8_t> high = {2, 0x80, 0xFF, 0x40};
    const nd::array h = adapted(high);
    EXPECT_TRUE(nd::all(h));
    EXPECT_TRUE(nd::amin(h).value<bool>(0));
    EXPECT_EQ(nd::sum(nd::cast(h, dtype::int64)).value<std::int64_t>(0), 4);
}

TEST(stored_bool_bytes, sound_bytes_are_used_in_place)
{
    std::vector<std::uint8_t> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7) % 3 == 0);
    }
    const base::read_buffer buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes));
    const std::uint8_t* where = buffer.data();
    const nd::array a = nd::adapt_buffer(base::read_buffer(buffer), icm::shape{200}, dtype::boolean);
    EXPECT_EQ(a.data().data(), where);
    EXPECT_EQ(nd::make_buffer_array(base::read_buffer(buffer), dtype::boolean).data().data(), where);
    // Other dtypes never look at the bytes.
    bytes[5] = 0xFF;
    const base::read_buffer odd = base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes));
    const nd::array u8 = nd::adapt_buffer(base::read_buffer(odd), icm::shape{200}, dtype::uint8);
    EXPECT_EQ(u8.data().data(), odd.data());
    EXPECT_EQ(u8.value<std::uint32_t>(5), 0xFFu);
}

TEST(stored_bool_bytes, serialized_bool_values_read_as_their_truth)
{
    // A stored serialized array whose value bytes were changed: every byte
    // other than 0 reads as true, through the lazy views as well.
    std::vector<std::uint8_t> values(100);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<std::uint8_t>(i % 3 == 0);
    }
    nd::byte_vector stored;
    const auto layout = nd::serialize_array(adapted(values), stored);
    ASSERT_EQ(layout.flat, 1);
    ASSERT_LE(layout.data_offset + values.size(), stored.size());
    const std::uint8_t changed[] = {2, 0x80, 0xFF, 0, 0x7F, 1};
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = changed[i % std::size(changed)];
        stored[layout.data_offset + i] = values[i];
    }
    const nd::array back =
        nd::deserialize_array(base::read_buffer::copy_of(std::span<const std::uint8_t>(stored.data(), stored.size())));
    const auto truth = truth_of(values);
    EXPECT_EQ(bytes_of(nd::eval(back)), truth);
    const nd::array ints = nd::eval(nd::cast(back, dtype::int32));
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ints.value<std::int32_t>(i), truth[i]);
        EXPECT_EQ(back.value<bool>(i), truth[i] != 0);
    }
}

// Hands out one caller-owned block, of any length, and wraps the shape's
// elements of it.
class one_block final : public nd::array_allocator {
public:
    explicit one_block(std::vector<std::uint8_t>& memory) : memory_(memory) {}
    nd::destination_block allocate(std::uint64_t, nd::dtype, const icm::shape&) override
    {
        return {memory_.data(), memory_.size(), nullptr};
    }
    nd::array wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape) override
    {
        // The array spans the shape's elements, not the whole block.
        const auto bytes = static_cast<std::size_t>(shape.volume()) * nd::dtype_size(dtype);
        return nd::adapt_buffer(base::read_buffer(block.data, bytes, nullptr), shape, dtype);
    }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }

private:
    std::vector<std::uint8_t>& memory_;
};

TEST(stored_bool_bytes, a_filled_block_holds_the_truth_in_the_callers_memory)
{
    const auto bytes = stored_bytes();
    const auto truth = truth_of(bytes);
    // The block is longer than the read: its tail is not the read's and
    // stays as it was.
    std::vector<std::uint8_t> memory = bytes;
    memory.push_back(0x80);
    memory.push_back(7);
    one_block allocator(memory);
    const icm::shape shape{static_cast<std::int64_t>(bytes.size())};
    const nd::array a =
        nd::wrap_read_block(allocator, allocator.allocate(memory.size(), dtype::boolean, shape), dtype::boolean, shape);
    EXPECT_EQ(a.data().data(), memory.data());
    EXPECT_EQ(std::vector<std::uint8_t>(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(bytes.size())),
              truth);
    EXPECT_EQ(memory[bytes.size()], 0x80);
    EXPECT_EQ(memory[bytes.size() + 1], 7);
    EXPECT_EQ(bytes_of(a), truth);

    // Other dtypes are handed over as read.
    std::vector<std::uint8_t> numbers = bytes;
    one_block other(numbers);
    const nd::array u8 =
        nd::wrap_read_block(other, other.allocate(numbers.size(), dtype::uint8, shape), dtype::uint8, shape);
    EXPECT_EQ(numbers, bytes);
    EXPECT_EQ(bytes_of(u8), bytes);
}

} // namespace
