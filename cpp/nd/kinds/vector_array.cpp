/*
 * Builds arrays that own a moved-in container, and instantiates the make templates for a fixed set
 * of types so that code seeing only their declarations can link. shape_as_array takes the same
 * path: it narrows a shape's extents to 32 bits and hands them to make_vector_array, which moves
 * them into state shared by the array and its views.
 */
#include "nd/kinds/vector_array.hpp"

#include <limits>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/read_buffer.hpp"
#include "nd/kinds/vector_array_impl.hpp"
#include "nd/values/dict.hpp"

namespace nd {

// The result has one element per dimension: shape {2, 3, 5} gives the values 2, 3, 5 with shape
// {3}.
array shape_as_array(const array& a)
{
    const auto s = a.shape();
    boost::container::small_vector<unsigned int, 4> extents;
    extents.reserve(s.size());
    for (const auto extent : s) {
        // Checked before the cast, which would wrap: 4294967296 would become 0 and -1 would become
        // 4294967295.
        if (extent < 0 || extent > std::numeric_limits<unsigned int>::max()) {
            throw invalid_operation("Shape extent " + std::to_string(extent) + " does not fit in 32 bits.");
        }
        extents.push_back(static_cast<unsigned int>(extent));
    }
    return impl::make_vector_array(std::move(extents));
}

namespace impl {

// Variadic, so a type whose template arguments contain commas still passes as one.
#define ND_VECTOR_ARRAY(...) template array make_vector_array<__VA_ARGS__>(__VA_ARGS__ &&);

// std::vector<bool> cannot join this list: it packs its bits and has no data() pointer, which
// vector_kind reads elements through.
ND_VECTOR_ARRAY(icm::vector<bool>)
ND_VECTOR_ARRAY(icm::vector<std::uint8_t>)
ND_VECTOR_ARRAY(icm::vector<std::uint16_t>)
ND_VECTOR_ARRAY(icm::vector<std::uint32_t>)
ND_VECTOR_ARRAY(icm::vector<std::uint64_t>)
ND_VECTOR_ARRAY(icm::vector<std::int8_t>)
ND_VECTOR_ARRAY(icm::vector<std::int16_t>)
ND_VECTOR_ARRAY(icm::vector<std::int32_t>)
ND_VECTOR_ARRAY(icm::vector<std::int64_t>)
ND_VECTOR_ARRAY(icm::vector<float>)
ND_VECTOR_ARRAY(icm::vector<double>)
ND_VECTOR_ARRAY(icm::vector<base::half>)
ND_VECTOR_ARRAY(icm::vector<base::bfloat16>)
ND_VECTOR_ARRAY(icm::vector<__int128>)
ND_VECTOR_ARRAY(icm::vector<std::span<const std::uint8_t>>)
ND_VECTOR_ARRAY(icm::vector<nd::dict>)
ND_VECTOR_ARRAY(std::vector<std::int8_t>)
ND_VECTOR_ARRAY(std::vector<std::int16_t>)
ND_VECTOR_ARRAY(std::vector<std::int32_t>)
ND_VECTOR_ARRAY(std::vector<std::int64_t>)
ND_VECTOR_ARRAY(std::vector<std::uint8_t>)
ND_VECTOR_ARRAY(std::vector<std::uint16_t>)
ND_VECTOR_ARRAY(std::vector<std::uint32_t>)
ND_VECTOR_ARRAY(std::vector<std::uint64_t>)
ND_VECTOR_ARRAY(std::vector<float>)
ND_VECTOR_ARRAY(std::vector<double>)
ND_VECTOR_ARRAY(std::vector<std::string>)
ND_VECTOR_ARRAY(base::read_buffer)
using small_extent_vector = boost::container::small_vector<unsigned int, 4>;
// The container shape_as_array fills; up to four extents stay inside the object, without a heap
// block of their own.
ND_VECTOR_ARRAY(small_extent_vector)

#undef ND_VECTOR_ARRAY

#define ND_VECTOR_ARRAY_WITH_SHAPE(type)                                                                               \
    template array make_vector_array_with_shape<type>(icm::vector<type>&&, icm::shape &&);

ND_VECTOR_ARRAY_WITH_SHAPE(bool)
ND_VECTOR_ARRAY_WITH_SHAPE(std::uint8_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::uint16_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::uint32_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::uint64_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::int8_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::int16_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::int32_t)
ND_VECTOR_ARRAY_WITH_SHAPE(std::int64_t)
ND_VECTOR_ARRAY_WITH_SHAPE(float)
ND_VECTOR_ARRAY_WITH_SHAPE(double)
ND_VECTOR_ARRAY_WITH_SHAPE(base::half)
ND_VECTOR_ARRAY_WITH_SHAPE(base::bfloat16)
ND_VECTOR_ARRAY_WITH_SHAPE(__int128)
ND_VECTOR_ARRAY_WITH_SHAPE(std::string_view)
ND_VECTOR_ARRAY_WITH_SHAPE(nd::dict)
ND_VECTOR_ARRAY_WITH_SHAPE(std::span<const std::uint8_t>)

#undef ND_VECTOR_ARRAY_WITH_SHAPE

} // namespace impl
} // namespace nd
