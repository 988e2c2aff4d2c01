#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/bit_vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/sliced_array.hpp"
#include "nd/reductions/reductions.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"

// Stored and sliced bytes need not lie on their element's alignment: an
// in-memory datafile packs samples end to end, so a column's bytes may start
// at any offset. Every kernel reads them as they lie, whatever the offset;
// under the sanitizer build, -fsanitize=alignment fails any typed load off
// the alignment. The reference is each element loaded with memcpy.

namespace {

// Bytes at `offset` past a 64-byte boundary, holding values 0, 1, ... times
// a step that reaches the dtype's upper bits.
template <typename T>
struct offset_bytes {
    std::shared_ptr<std::vector<std::uint8_t>> storage;
    const std::uint8_t* first = nullptr;
    std::size_t n = 0;

    offset_bytes(std::size_t count, std::size_t offset)
        : storage(std::make_shared<std::vector<std::uint8_t>>())
        , n(count)
    {
        storage->resize(count * sizeof(T) + 128);
        auto base = reinterpret_cast<std::uintptr_t>(storage->data());
        base = (base + 63) / 64 * 64;
        auto* at = reinterpret_cast<std::uint8_t*>(base) + offset;
        for (std::size_t k = 0; k < count; ++k) {
            const T v = value(k);
            std::memcpy(at + k * sizeof(T), &v, sizeof(T));
        }
        first = at;
    }

    static T value(std::size_t k)
    {
        if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(k) * static_cast<T>(0.5) - static_cast<T>(3);
        } else if constexpr (std::is_signed_v<T> || std::is_same_v<T, __int128>) {
            return static_cast<T>(static_cast<T>(k % 7) - static_cast<T>(2));
        } else {
            return static_cast<T>(k % 7);
        }
    }

    nd::array array() const
    {
        return nd::make_buffer_array(base::read_buffer(first, n * sizeof(T), storage), nd::dtype_of_v<T>);
    }
};

template <typename T>
T element(const nd::array& evaluated, std::size_t k)
{
    T v;
    std::memcpy(&v, evaluated.data().data() + k * sizeof(T), sizeof(T));
    return v;
}

template <typename T>
void check_every_kernel_at(std::size_t offset, std::size_t n)
{
    SCOPED_TRACE(std::string(nd::dtype_name(nd::dtype_of_v<T>)) + " at offset " + std::to_string(offset) +
                 ", elements " + std::to_string(n));
    const offset_bytes<T> bytes(n, offset);
    const nd::array a = bytes.array();

    const nd::array sum = nd::eval(nd::add(a, a));
    const nd::array product = nd::eval(nd::multiply(a, nd::array(T(2))));
    ASSERT_EQ(sum.dtype(), nd::dtype_of_v<T>);
    for (std::size_t k = 0; k < n; ++k) {
        const T v = offset_bytes<T>::value(k);
        ASSERT_EQ(element<T>(sum, k), static_cast<T>(v + v)) << k;
        ASSERT_EQ(element<T>(product, k), static_cast<T>(v * T(2))) << k;
    }

    icm::bit_vector above(n);
    nd::nonzero(nd::greater(a, nd::array(T(0))), above.view());
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(above.test(k), offset_bytes<T>::value(k) > T(0)) << k;
    }
    if constexpr (std::is_same_v<T, float>) {
        // A float32 column against a float64 constant takes its own packing.
        icm::bit_vector below(n);
        nd::nonzero(nd::less(a, nd::array(0.75)), below.view());
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(below.test(k), offset_bytes<T>::value(k) < 0.75f) << k;
        }
    }

    // Reductions and dot products over the same bytes.
    double total = 0;
    T square_sum = T(0);
    for (std::size_t k = 0; k < n; ++k) {
        const T v = offset_bytes<T>::value(k);
        total += static_cast<double>(v);
        square_sum = static_cast<T>(square_sum + v * v);
    }
    ASSERT_DOUBLE_EQ(nd::avg(a).template value<double>(0), total / static_cast<double>(n));
    if constexpr (std::is_floating_point_v<T>) {
        // Summed in another order: equal to rounding.
        const T dot = nd::eval(nd::dot(a, a)).template value<T>(0);
        ASSERT_NEAR(dot, square_sum, std::abs(square_sum) * T(1e-5));
    } else if constexpr (!std::is_same_v<T, __int128>) {
        ASSERT_EQ(nd::eval(nd::dot(a, a)).template value<T>(0), square_sum);
    }
    if constexpr (std::is_same_v<T, float>) {
        const float norm = nd::l2_norm(a).template value<float>(0);
        ASSERT_NEAR(norm, std::sqrt(square_sum), std::sqrt(square_sum) * 1e-5f);
    }

    const nd::array odd = nd::eval(nd::impl::make_sliced_array<T>(a, {nd::slice_spec{1, std::nullopt, 2}}));
    ASSERT_EQ(odd.volume(), n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        ASSERT_EQ(element<T>(odd, k), offset_bytes<T>::value(2 * k + 1)) << k;
    }
}

template <typename T>
void check_every_offset()
{
    // One element, a few, and more than one block of the kernels' loops.
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{2500}}) {
        for (std::size_t offset = 0; offset < alignof(T) + 1; ++offset) {
            check_every_kernel_at<T>(offset, n);
        }
    }
}

TEST(unaligned_operands, every_kernel_reads_stored_bytes_at_any_offset_as_they_lie)
{
    check_every_offset<std::int16_t>();
    check_every_offset<std::uint16_t>();
    check_every_offset<std::int32_t>();
    check_every_offset<std::uint32_t>();
    check_every_offset<std::int64_t>();
    check_every_offset<std::uint64_t>();
    check_every_offset<__int128>();
    check_every_offset<float>();
    check_every_offset<double>();
}

} // namespace
