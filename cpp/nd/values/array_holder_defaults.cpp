/*
 * Fallback bodies for the array holder interface: each one throws invalid_operation with a fixed
 * message, before touching its arguments or any state. copy_data and nonzero therefore leave the
 * caller's buffer as it was. The two stride overloads share one throwing helper, which keeps their
 * message the same for both index widths.
 */
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd {

std::span<const std::uint8_t> array::holder_::data() const
{
    throw invalid_operation("data() method is not implemented for this array.");
}

// Uses the same message as array::value<nd::dict> does for inline storage, so both routes to a
// dictionary fail alike.
nd::dict array::holder_::dict_at(std::uint64_t) const
{
    throw invalid_operation("Can't convert array value to dict.");
}

iterator array::holder_::begin() const
{
    throw invalid_operation("begin() method is not implemented for this array.");
}

iterator array::holder_::end() const
{
    throw invalid_operation("end() method is not implemented for this array.");
}

array array::holder_::range(std::uint64_t, std::uint64_t) const
{
    throw invalid_operation("range() method is not implemented for this array.");
}

array array::holder_::eval() const
{
    throw invalid_operation("eval() method is not implemented for this array.");
}

void array::holder_::copy_data(std::span<std::uint8_t>) const
{
    throw invalid_operation("copy_data(std::span<uint8_t>) method is not implemented for this array.");
}

// Must throw on every path: the stride overloads return an array but end with this call, so if it
// ever returned they would run off their end without a value.
void throw_stride_not_implemented()
{
    throw invalid_operation("stride(icm::index_mapping_t<V>&&) method is not implemented for this array.");
}

array array::holder_::stride(icm::index_mapping_t<long>&&) const
{
    throw_stride_not_implemented();
}

array array::holder_::stride(icm::index_mapping_t<int>&&) const
{
    throw_stride_not_implemented();
}

void array::holder_::nonzero(icm::bit_vector_view) const
{
    throw invalid_operation("nonzero(icm::bit_vector_view) method is not implemented for this array.");
}

} // namespace nd
