/*
 * Translates positions in a view, which applies one mapping to each leading dimension, into flat
 * positions in its row-major source. strided_shape drops dimensions picked by a single index,
 * while mapped_offset keeps them with extent 1; both number the elements alike, since an extent of
 * 1 leaves products unchanged. Positions are checked twice, against the view and against the
 * source.
 */
#include "nd/kinds/strided_index.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "icm/exception.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

using mapping = icm::index_mapping_t<long>;
using extents = boost::container::small_vector<std::int64_t, 4>;

icm::shape strided_shape(const icm::shape& s, std::span<const mapping> mappings)
{
    if (s.size() < mappings.size()) {
        throw icm::out_of_range(
            fmt::format("Can't subscript more than dimensions. Shape has {} dimensions, but {} were requested.",
                        s.size(), mappings.size()));
    }
    extents out;
    for (const auto& m : mappings) {
        if (m.kind() != mapping::single_index_kind) {
            out.push_back(static_cast<std::int64_t>(m.size()));
        }
    }
    for (std::size_t d = mappings.size(); d < s.size(); ++d) {
        out.push_back(s[d]);
    }
    return icm::shape::from_extents(out.data(), out.size());
}

void check_position(std::int64_t position, std::int64_t extent)
{
    if (position < 0 || position >= extent) {
        throw invalid_operation("Subscript index is out of array bounds.");
    }
}

// Splits i into one position per dimension using the view's strides, maps the leading ones, and
// sums them up with the source's strides. For a {4, 5} source with rows {1, 3} selected, i = 7
// splits into 1 and 2; row 1 maps to 3, so the offset is 3 * 5 + 2 = 17.
std::int64_t mapped_offset(std::uint64_t i, const icm::shape& s, std::span<const mapping> mappings)
{
    const std::size_t n = s.size();
    const std::size_t k = mappings.size();
    extents source_stride(n, 1);
    extents view_stride(n, 1);
    for (std::size_t j = n; j-- > 1;) {
        source_stride[j - 1] = source_stride[j] * s[j];
        const std::int64_t view_extent = j < k ? static_cast<std::int64_t>(mappings[j].size()) : s[j];
        view_stride[j - 1] = view_stride[j] * view_extent;
    }
    // A source without dimensions has no s[0] to read below, so i passes through unchanged.
    if (n == 0) {
        return static_cast<std::int64_t>(i);
    }
    const std::int64_t first_extent = k > 0 ? static_cast<std::int64_t>(mappings[0].size()) : s[0];
    // A view with a zero extent has a product of 0, so every i is rejected here.
    if (i >= static_cast<std::uint64_t>(first_extent * view_stride[0])) {
        throw invalid_operation("Subscript index is out of array bounds.");
    }
    std::int64_t offset = 0;
    auto r = static_cast<std::int64_t>(i);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t q = view_stride[j] == 0 ? 0 : r / view_stride[j];
        if (j < k) {
            if (q < 0 || static_cast<std::uint64_t>(q) >= mappings[j].size()) {
                throw invalid_operation("Subscript index is out of array bounds.");
            }
            const std::int64_t u = mappings[j][static_cast<std::size_t>(q)];
            // The test above only bounds q by the mapping's size; the position it maps to may
            // still lie outside the source.
            check_position(u, s[j]);
            offset += u * source_stride[j];
        } else {
            offset += q * source_stride[j];
        }
        if (view_stride[j] != 0) {
            r %= view_stride[j];
        }
    }
    return offset;
}

} // namespace nd::impl
