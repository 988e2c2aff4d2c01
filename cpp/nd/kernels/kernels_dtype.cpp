#include "nd/kernels/kernels_dtype.hpp"

namespace nd {

// Rows: left operand; columns: right operand. Codes: 0 bool, 1 uint8,
// 2 uint16, 3 uint32, 4 uint64, 5 int8, 6 int16, 7 int32, 8 int64, 9 float32,
// 10 float64, 11 str, 12 object, 13 bytes, 14 bfloat16, 15 float16,
// 16 int128, 17 unknown.
const std::array<std::uint8_t, dtype_count* dtype_count> binary_result_dtype = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 17, 13, 14, 15, 16, 17, // bool
    1,  1,  2,  3,  4,  6,  6,  7,  8,  9,  10, 11, 17, 13, 14, 15, 16, 17, // uint8
    2,  2,  2,  3,  4,  7,  7,  7,  8,  9,  10, 11, 17, 13, 9,  9,  16, 17, // uint16
    3,  3,  3,  3,  4,  8,  8,  8,  8,  10, 10, 11, 17, 13, 10, 10, 16, 17, // uint32
    4,  4,  4,  4,  4,  10, 10, 10, 10, 10, 10, 11, 17, 13, 10, 10, 16, 17, // uint64
    5,  6,  7,  8,  10, 5,  6,  7,  8,  9,  10, 11, 17, 13, 14, 15, 16, 17, // int8
    6,  6,  7,  8,  10, 6,  6,  7,  8,  9,  10, 11, 17, 13, 9,  9,  16, 17, // int16
    7,  7,  7,  8,  10, 7,  7,  7,  8,  10, 10, 11, 17, 13, 10, 10, 16, 17, // int32
    8,  8,  8,  8,  10, 8,  8,  8,  8,  10, 10, 11, 17, 13, 10, 10, 16, 17, // int64
    9,  9,  9,  10, 10, 9,  9,  10, 10, 9,  10, 11, 17, 13, 9,  9,  10, 17, // float32
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 17, 13, 10, 10, 10, 17, // float64
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 17, 11, 11, 11, 11, 17, // str
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 12, 17, 17, 17, 17, 17, // object
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 11, 17, 13, 13, 13, 13, 17, // bytes
    14, 14, 9,  10, 10, 14, 9,  10, 10, 9,  10, 11, 17, 13, 14, 15, 10, 17, // bfloat16
    15, 15, 9,  10, 10, 15, 9,  10, 10, 9,  10, 11, 17, 13, 15, 15, 10, 17, // float16
    16, 16, 16, 16, 16, 16, 16, 16, 16, 10, 10, 11, 17, 13, 10, 10, 16, 17, // int128
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, // unknown
};

dtype promoted_dtype(dtype left, dtype right) noexcept
{
    const auto l = to_code(left);
    const auto r = to_code(right);
    if (l >= dtype_count || r >= dtype_count) {
        return dtype::unknown;
    }
    return static_cast<dtype>(binary_result_dtype[l * dtype_count + r]);
}

} // namespace nd
