/*
 * Decodes stored polygon rows and reads them without copying the coordinates until a single value
 * is asked for. decode_polygon_record checks the header once and keeps a start offset per polygon;
 * polygon_at and polygon_raw then rely on those checks and test just the index they are given. The
 * two sample types and decode_polygons are built on that record, whose owner pointer keeps the
 * viewed bytes alive.
 */
#include "vek_api/polygon_values.hpp"

#include <cstring>
#include <limits>

#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "vek/errors.hpp"
#include "vek_api/sample_values.hpp"

namespace vek_api {

namespace {

constexpr const char* short_row = "polygon row is shorter than its point counts";
constexpr const char* wrong_count = "polygon row's count differs from its shape";
// The highest start offset accepted, 2^31 - 1, which fits the 32-bit offsets of the record. It is
// compared with where a polygon's coordinates start.
constexpr std::uint64_t offset_limit = std::numeric_limits<std::int32_t>::max();

// Bytes per stored value. The dtypes listed here are measured as single bytes instead of being
// looked up in dtype_size.
std::uint64_t value_size(std::uint8_t dtype)
{
    const auto d = static_cast<nd::dtype>(dtype);
    if (d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes || d == nd::dtype::unknown) {
        return 1;
    }
    return nd::dtype_size(d);
}

std::uint16_t u16_at(const std::uint8_t* row, std::uint64_t at)
{
    // Low byte first: the bytes 44 and 1 give 44 + 256 = 300. Nothing is checked here, so the
    // caller must know that at + 1 lies inside the row.
    return static_cast<std::uint16_t>(row[at] | (row[at + 1] << 8));
}

// The last extent of the shape, which must not be empty; the record of a row with no bytes has 2
// here.
std::uint64_t coordinates_of(const impl::polygon_record& r)
{
    return static_cast<std::uint64_t>(r.shape[r.shape.size() - 1]);
}

// Polygon i's point count and the bytes of its coordinates; the record was
// checked when it was decoded.
std::uint64_t polygon_bytes(const impl::polygon_record& r, std::uint64_t i, std::uint64_t& points)
{
    // Point counts follow the two-byte polygon count, so count i lies at 2 + 2i. It is read again
    // from the row because the record keeps offsets, not counts.
    points = u16_at(r.bytes, 2 + 2 * i);
    return points * coordinates_of(r) * value_size(r.dtype);
}

} // namespace

namespace impl {

polygon_record decode_polygon_record(const base::read_buffer& row, const std::vector<std::uint32_t>& shape,
                                     std::uint8_t dtype)
{
    polygon_record r;
    r.bytes = row.data();
    r.size = row.size();
    r.owner = row.owner();
    r.dtype = dtype;
    // A row with no bytes is accepted before its stored shape is looked at, so that shape may be
    // anything, even empty.
    if (row.empty()) {
        r.shape = icm::shape{0, 0, 2};
        return r;
    }
    // front() and back() below need a non-empty shape, and reading the polygon count needs two
    // bytes.
    if (shape.empty() || row.size() < 2) {
        throw vek::dataset_corrupted(short_row);
    }
    // Every count is checked against the row's length in 64 bits before an
    // offset is kept: a stored count must never reach past the row.
    const std::uint64_t polygons = u16_at(row.data(), 0);
    if (shape.front() != polygons) {
        throw vek::dataset_corrupted(wrong_count);
    }
    // Two polygons give 2 + 2 * 2 = 6. Checking this start against the row makes the count reads
    // in the loop stay inside it and establishes at <= row.size().
    const std::uint64_t start = 2 + 2 * polygons;
    if (start > row.size()) {
        throw vek::dataset_corrupted(short_row);
    }
    const std::uint64_t coordinates = shape.back();
    const std::uint64_t size = value_size(dtype);
    r.offsets.reserve(polygons);
    std::uint64_t at = start;
    for (std::uint64_t i = 0; i < polygons; ++i) {
        const std::uint64_t points = u16_at(row.data(), 2 + 2 * i);
        // At most 2^16 points of 2^32 coordinates of 16 bytes: no wrap.
        const std::uint64_t bytes = points * coordinates * size;
        // Written as a subtraction, which cannot go below zero because at never passes the row's
        // end. For float32, shape {2, 3, 2} and counts 3 and 1, the first polygon takes 24 bytes
        // at offset 6 and the second 8 bytes at offset 30, ending at 38.
        if (bytes > row.size() - at) {
            throw vek::dataset_corrupted(short_row);
        }
        if (at > offset_limit) {
            throw vek::dataset_corrupted("polygon row's coordinates reach past 2 GiB");
        }
        r.offsets.push_back(static_cast<std::uint32_t>(at));
        at += bytes;
    }
    r.shape = icm::shape(std::span<const std::uint32_t>(shape));
    return r;
}

nd::array polygon_at(const polygon_record& r, std::uint64_t i)
{
    if (i >= r.offsets.size()) {
        throw nd::index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(r.offsets.size()));
    }
    std::uint64_t points = 0;
    const auto bytes = polygon_bytes(r, i, points);
    const auto offset = r.offsets[i];
    return nd::adapt_buffer(base::read_buffer(r.bytes + offset, bytes, r.owner),
                            icm::shape{static_cast<std::int64_t>(points), static_cast<std::int64_t>(coordinates_of(r))},
                            static_cast<nd::dtype>(r.dtype));
}

// U must have the width of the record's dtype; this is not checked. With shape {2, 3, 2}, d is 6,
// so position 7 is value 1 of polygon 1. If that polygon has one point it holds two values, and
// position 9, its value 3, is refused.
template <typename U>
U polygon_raw(const polygon_record& r, std::uint64_t p)
{
    std::uint64_t d = 1;
    for (std::size_t k = 1; k < r.shape.size(); ++k) {
        d *= static_cast<std::uint64_t>(r.shape[k]);
    }
    // A zero extent makes d zero; the index is then set to the polygon count, so the check below
    // throws before p % d could divide by zero.
    const std::uint64_t i = d == 0 ? r.offsets.size() : p / d;
    if (i >= r.offsets.size()) {
        throw nd::index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(r.offsets.size()));
    }
    std::uint64_t points = 0;
    const auto bytes = polygon_bytes(r, i, points);
    const std::uint64_t q = p % d;
    // The polygon's own points end before the row's widest polygon's do.
    if (q >= bytes / sizeof(U)) {
        throw nd::index_out_of_bounds(static_cast<std::int64_t>(q), static_cast<std::int64_t>(bytes / sizeof(U)));
    }
    U value;
    // Copied bytewise because the coordinates may be misaligned for U: with two polygons they
    // start at byte 6.
    std::memcpy(&value, r.bytes + r.offsets[i] + q * sizeof(U), sizeof(U));
    return value;
}

// The template is defined in this source file, so other files can use just the widths instantiated
// here: 1, 2, 4 and 8 bytes. Another width needs its own line.
template std::uint8_t polygon_raw<std::uint8_t>(const polygon_record&, std::uint64_t);
template std::uint16_t polygon_raw<std::uint16_t>(const polygon_record&, std::uint64_t);
template std::uint32_t polygon_raw<std::uint32_t>(const polygon_record&, std::uint64_t);
template std::uint64_t polygon_raw<std::uint64_t>(const polygon_record&, std::uint64_t);

tensor_polygon_holder::tensor_polygon_holder(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t row,
                                             vek::tensor_reader::request_token token, polygon_record record) noexcept
    : tensor_(std::move(tensor))
    , row_(row)
    , token_(token)
    , record_(std::move(record))
{
}

tensor_polygon_holder::~tensor_polygon_holder()
{
    revoke_sample_on_main(tensor_, row_, token_);
}

nd::array make_polygon_sample(polygon_record record)
{
    // The dtype and the flag are read before the record is moved into the array; reading the shape
    // afterwards would see a moved-from record.
    const auto d = static_cast<nd::dtype>(record.dtype);
    const std::uint8_t flags = record.shape[0] != 0 ? nd::array::flag_dynamic_shape : 0;
    return nd::array::make_holder<polygon_sample>(3, d, flags, std::move(record));
}

nd::array make_vek_polygon_sample(std::shared_ptr<const tensor_polygon_holder> holder, std::uint8_t ndim)
{
    const auto d = static_cast<nd::dtype>(holder->record().dtype);
    return nd::array::make_holder<vek_polygon_sample>(ndim, d, nd::array::flag_dynamic_shape, std::move(holder));
}

} // namespace impl

nd::array decode_polygons(const base::read_buffer& row, const std::vector<std::uint32_t>& shape, std::uint8_t dtype)
{
    const auto record = impl::decode_polygon_record(row, shape, dtype);
    // This branch is for rows with no bytes. A row that stores a polygon count of zero has bytes
    // and goes on to become a dynamic array of no elements.
    if (record.offsets.empty() && row.empty()) {
        return nd::make_empty_array(static_cast<nd::dtype>(dtype), record.shape);
    }
    icm::vector<nd::array> list;
    list.reserve(record.offsets.size());
    for (std::uint64_t i = 0; i < record.offsets.size(); ++i) {
        // Each element shares the owner of the bytes, so the list stays valid after the local
        // record is gone.
        list.push_back(impl::polygon_at(record, i));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

} // namespace vek_api
