/*
 * Reads one element of an array by flat index and converts it to the requested C++ type. For
 * numeric targets, value() first finds the row that holds the index if the array is dynamic;
 * numeric_value then picks a raw reader from the stored dtype and convert produces the target
 * type. int128 has its own reader, because the raw readers used here go up to 64 bits.
 * Dictionaries take a separate specialization, which reads handles from contiguous storage or asks
 * the holder.
 */
#include <bit>
#include <cstring>

#include "icm/shape.hpp"

#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/element_conversion.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

// Element i of an int128 array as its whole 16-byte value: from the stored
// bytes where the array has them, otherwise from the sub-array that holds it
// (a lazy array of no dimensions is evaluated). Null values, and arrays
// without elements (which read as zero at every dtype), give 0.
__int128 int128_element(const array& a, std::uint64_t i)
{
    if (a.is_null_value()) {
        return 0;
    }
    if (a.is_contiguous() || a.mode() == array::storage_mode::inline_value) {
        const auto bytes = a.data();
        // The byte count bounds the index: 48 bytes hold 3 values, so i = 3 throws.
        const std::uint64_t n = bytes.size() / sizeof(__int128);
        if (i >= n) {
            throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(n));
        }
        __int128 v;
        // Copied bytewise because a byte span does not promise the alignment that reading through
        // an __int128 pointer would need.
        std::memcpy(&v, bytes.data() + i * sizeof(__int128), sizeof(__int128));
        return v;
    }
    const icm::shape s = a.shape();
    if (s.empty()) {
        return a.is_lazy() ? int128_element(nd::eval(a), i) : 0;
    }
    // Elements per row, from the dimensions after the first. With shape (2, 3) this is 3, so i = 4
    // reads element 1 of row 1. The zero test that follows also protects the division.
    const auto row = static_cast<std::uint64_t>(s.volume(1, s.size()));
    if (row == 0) {
        return 0;
    }
    return a[i / row].value<__int128>(i % row);
}

template <typename T, typename S>
T convert(S source) noexcept
{
    return impl::convert_element<T>(source);
}

} // namespace

template <typename T>
T array::numeric_value(std::uint64_t i) const
{
    // Signed types share the unsigned reader of their width and are cast back before converting,
    // so that the sign survives widening: byte 0xFF stored as int8 becomes -1 in an int64, not
    // 255.
    switch (dtype_) {
    case nd::dtype::boolean:
    case nd::dtype::uint8: return convert<T>(raw_u8(i));
    case nd::dtype::uint16: return convert<T>(raw_u16(i));
    case nd::dtype::uint32: return convert<T>(raw_u32(i));
    case nd::dtype::uint64: return convert<T>(raw_u64(i));
    case nd::dtype::int8: return convert<T>(static_cast<std::int8_t>(raw_u8(i)));
    case nd::dtype::int16: return convert<T>(static_cast<std::int16_t>(raw_u16(i)));
    case nd::dtype::int32: return convert<T>(static_cast<std::int32_t>(raw_u32(i)));
    case nd::dtype::int64: return convert<T>(static_cast<std::int64_t>(raw_u64(i)));
    // Reinterprets the bits instead of converting the number: 0x3F800000 must read as 1.0, not as
    // 1065353216.
    case nd::dtype::float32: return convert<T>(std::bit_cast<float>(raw_u32(i)));
    case nd::dtype::float64: return convert<T>(std::bit_cast<double>(raw_u64(i)));
    // Both 16-bit float formats widen to float first, which is exact for each of their values.
    case nd::dtype::bfloat16: return convert<T>(base::bfloat16::from_bits(raw_u16(i)).to_float());
    case nd::dtype::float16: return convert<T>(base::half::from_bits(raw_u16(i)).to_float());
    case nd::dtype::int128: return convert<T>(int128_element(*this, i));
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes: throw non_numeric_dtype(dtype_name(dtype_));
    default: throw unknown_dtype();
    }
}

template <typename T>
T array::value(std::uint64_t i) const
{
    // Rows of a dynamic array may differ in size, so the index is found by adding up row volumes.
    // With volumes 2 and 3, i = 3 skips row 0 (offset becomes 2) and reads element 1 of row 1. The
    // cost grows with the number of rows passed over.
    if (is_dynamic()) {
        const auto rows = size();
        std::uint64_t offset = 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto row = (*this)[r];
            const auto n = row.volume();
            if (i < offset + n) {
                return row.value<T>(i - offset);
            }
            offset += n;
        }
        // By now offset is the total element count, which is the bound the error reports.
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(offset));
    }
    return numeric_value<T>(i);
}

template <>
nd::dict array::value<nd::dict>(std::uint64_t i) const
{
    // Null storage is kept off this path even where is_contiguous() holds, and goes on to the
    // checks below.
    if (is_contiguous() && dtype_ == nd::dtype::object && mode_ != storage_mode::null) {
        // The object layout of contiguous arrays: a run of dictionary handles.
        const auto handles = typed_data<nd::dict>();
        if (i >= handles.size()) {
            throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(handles.size()));
        }
        return handles[i];
    }
    if (mode_ == storage_mode::inline_value) {
        throw invalid_operation("Can't convert array value to dict.");
    }
    if (is_dynamic()) {
        const auto rows = size();
        std::uint64_t offset = 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto row = (*this)[r];
            const auto n = row.volume();
            if (i < offset + n) {
                return row.value<nd::dict>(i - offset);
            }
            offset += n;
        }
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(offset));
    }
    // The index is passed on as it is, so enforcing its range falls to the holder's dict_at.
    return checked_holder().dict_at(i);
}

// The template body lives in this source file, so each numeric target type used elsewhere must be
// instantiated here or linking fails. nd::dict needs no entry, as its specialization above is
// already a full definition.
template bool array::value<bool>(std::uint64_t) const;
template std::uint8_t array::value<std::uint8_t>(std::uint64_t) const;
template std::uint16_t array::value<std::uint16_t>(std::uint64_t) const;
template std::uint32_t array::value<std::uint32_t>(std::uint64_t) const;
template std::uint64_t array::value<std::uint64_t>(std::uint64_t) const;
template std::int8_t array::value<std::int8_t>(std::uint64_t) const;
template std::int16_t array::value<std::int16_t>(std::uint64_t) const;
template std::int32_t array::value<std::int32_t>(std::uint64_t) const;
template std::int64_t array::value<std::int64_t>(std::uint64_t) const;
template __int128 array::value<__int128>(std::uint64_t) const;
template float array::value<float>(std::uint64_t) const;
template double array::value<double>(std::uint64_t) const;
template base::half array::value<base::half>(std::uint64_t) const;
template base::bfloat16 array::value<base::bfloat16>(std::uint64_t) const;

} // namespace nd
