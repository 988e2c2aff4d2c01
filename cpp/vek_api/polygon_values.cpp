#include "vek_api/polygon_values.hpp"

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/array_makers.hpp"
#include "nd/buffer_array.hpp"
#include "nd/dtype.hpp"
#include "nd/dynamic_array.hpp"
#include "vek/errors.hpp"

namespace vek_api {

namespace {

constexpr const char* short_row = "polygon row is shorter than its point counts";

std::uint64_t value_size(std::uint8_t dtype)
{
    const auto d = static_cast<nd::dtype>(dtype);
    if (d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes || d == nd::dtype::unknown) {
        return 1;
    }
    return nd::dtype_size(d);
}

std::uint16_t u16_at(const base::read_buffer& row, std::uint64_t at)
{
    return static_cast<std::uint16_t>(row[at] | (row[at + 1] << 8));
}

} // namespace

nd::array decode_polygons(const base::read_buffer& row, const std::vector<std::uint32_t>& shape, std::uint8_t dtype)
{
    const auto d = static_cast<nd::dtype>(dtype);
    if (row.empty()) {
        return nd::make_empty_array(d, icm::shape{0, 0, 2});
    }
    if (shape.empty() || row.size() < 2) {
        throw vek::dataset_corrupted(short_row);
    }
    // Every count is checked against the row's length in 64 bits before a
    // polygon is cut: a stored count must never reach past the row.
    const std::uint64_t polygons = u16_at(row, 0);
    const std::uint64_t header = 2 + 2 * polygons;
    if (header > row.size()) {
        throw vek::dataset_corrupted(short_row);
    }
    const std::uint64_t coordinates = shape.back();
    const std::uint64_t size = value_size(dtype);
    icm::vector<nd::array> list;
    list.reserve(polygons);
    std::uint64_t at = header;
    for (std::uint64_t i = 0; i < polygons; ++i) {
        const std::uint64_t points = u16_at(row, 2 + 2 * i);
        const std::uint64_t bytes = points * coordinates * size;
        if (bytes > row.size() - at) {
            throw vek::dataset_corrupted(short_row);
        }
        list.push_back(nd::adapt_buffer(row.subspan(at, at + bytes),
                                        icm::shape{static_cast<std::int64_t>(points),
                                                   static_cast<std::int64_t>(coordinates)},
                                        d));
        at += bytes;
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

} // namespace vek_api
