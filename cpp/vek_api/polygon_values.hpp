#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api {

// One stored polygon row as its list of polygons: element i is polygon i, an
// array of shape {points, coordinates} of `dtype` that views the stored
// bytes. The row is a u16 polygon count P, P u16 point counts, then the
// points' coordinates, polygon after polygon; the coordinates per point are
// the last extent of the row's shape, whose first extent is P. A row with no
// bytes is the empty list of shape {0, 0, 2}. Counts that disagree with the
// row's shape or reach past its bytes fail with vek::dataset_corrupted.
nd::array decode_polygons(const base::read_buffer& row, const std::vector<std::uint32_t>& shape, std::uint8_t dtype);

namespace impl {

// A decoded polygon row: where each polygon's coordinates start, found by
// one pass over the point counts; the coordinates stay where they lie.
struct polygon_record {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;
    std::shared_ptr<const void> owner;
    // Byte offset from `bytes` of each polygon's coordinates.
    std::vector<std::uint32_t> offsets;
    // The row's shape; {0, 0, 2} for a row with no bytes.
    icm::shape shape;
    std::uint8_t dtype = 0;
};

// Decodes the row's header (see decode_polygons for the layout and the
// refusals). The offsets are 32-bit: a row whose coordinates reach past
// 2 GiB is refused too.
polygon_record decode_polygon_record(const base::read_buffer& row, const std::vector<std::uint32_t>& shape,
                                     std::uint8_t dtype);

// Polygon i of the record, an array of shape {points, coordinates} that
// views the stored bytes and shares their owner. An index at or past the
// polygon count fails with nd::index_out_of_bounds.
nd::array polygon_at(const polygon_record& record, std::uint64_t i);

// The raw element of U's width at flat position p: with d the product of
// the shape's extents after the first, element p mod d of polygon p / d.
// A position past that polygon's own points (a polygon with fewer points
// than the row's widest) fails with nd::index_out_of_bounds.
template <typename U>
U polygon_raw(const polygon_record& record, std::uint64_t p);

// The element of a polygon range array: one row's record, held by value (a
// copy copies the offsets and shape and shares the bytes' owner, so it stays
// readable without its source). It is read by index as the single-row value
// is: data, iteration, ranges and the rest keep the array model's refusals.
class polygon_sample {
public:
    explicit polygon_sample(polygon_record record) noexcept : record_(std::move(record)) {}

    icm::shape shape() const { return record_.shape; }
    template <typename U>
    U raw(std::uint64_t p) const
    {
        return polygon_raw<U>(record_, p);
    }
    nd::array subscript(std::uint64_t i) const { return polygon_at(record_, i); }

    [[nodiscard]] const polygon_record& record() const noexcept { return record_; }

private:
    polygon_record record_;
};

// The range element over the record: three dimensions, the record's dtype,
// and a dynamic shape unless the row holds no polygon.
nd::array make_polygon_sample(polygon_record record);

// The shared payload of one polygon row read alone: its record, with the
// row's request registered at the reader while the holder lives. When the
// last reference goes the request is revoked on the main queue (skipped when
// the tensor is gone); the record's owner keeps the bytes, so the value
// outlives its dataset.
class tensor_polygon_holder {
public:
    tensor_polygon_holder(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t row,
                          vek::tensor_reader::request_token token, polygon_record record) noexcept;
    tensor_polygon_holder(const tensor_polygon_holder&) = delete;
    tensor_polygon_holder& operator=(const tensor_polygon_holder&) = delete;
    ~tensor_polygon_holder();

    [[nodiscard]] std::int64_t row() const noexcept { return row_; }
    [[nodiscard]] const polygon_record& record() const noexcept { return record_; }

private:
    std::weak_ptr<const vek::tensor_reader> tensor_;
    std::int64_t row_;
    vek::tensor_reader::request_token token_;
    polygon_record record_;
};

// The value of one polygon row: element i is polygon i. It is read by
// index: data, iteration, ranges and the rest keep the array model's
// refusals. Stored inside the array.
class vek_polygon_sample {
public:
    explicit vek_polygon_sample(std::shared_ptr<const tensor_polygon_holder> holder) noexcept
        : holder_(std::move(holder))
    {
    }

    icm::shape shape() const { return holder_->record().shape; }
    template <typename U>
    U raw(std::uint64_t p) const
    {
        return polygon_raw<U>(holder_->record(), p);
    }
    nd::array subscript(std::uint64_t i) const { return polygon_at(holder_->record(), i); }

    [[nodiscard]] const std::shared_ptr<const tensor_polygon_holder>& holder() const noexcept { return holder_; }

private:
    std::shared_ptr<const tensor_polygon_holder> holder_;
};

// The polygon value over the holder: `ndim` dimensions (the column's
// maximum shape's), the record's dtype, dynamic shape.
nd::array make_vek_polygon_sample(std::shared_ptr<const tensor_polygon_holder> holder, std::uint8_t ndim);

} // namespace impl

} // namespace vek_api
