#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api::impl {

// The shared payload of one text row read alone: the row's stored UTF-8
// bytes where the reader delivered them. Its request stays registered at
// the reader while the holder lives; when the last reference goes the
// request is revoked on the main queue (skipped when the tensor is gone).
// The buffer's owner keeps the bytes, so a value outlives its dataset.
class tensor_text_holder {
public:
    tensor_text_holder(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t row,
                       vek::tensor_reader::request_token token, base::read_buffer bytes) noexcept;
    tensor_text_holder(const tensor_text_holder&) = delete;
    tensor_text_holder& operator=(const tensor_text_holder&) = delete;
    ~tensor_text_holder();

    [[nodiscard]] std::int64_t row() const noexcept { return row_; }
    [[nodiscard]] const std::uint8_t* bytes() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::uint64_t size() const noexcept { return bytes_.size(); }
    // The single extent of the value's shape: its length in bytes.
    [[nodiscard]] std::int64_t extent() const noexcept { return extent_; }

private:
    std::weak_ptr<const vek::tensor_reader> tensor_;
    std::int64_t row_;
    vek::tensor_reader::request_token token_;
    base::read_buffer bytes_;
    std::int64_t extent_;
};

// The value of one text row: a str array of shape {length in bytes} over
// the stored bytes, nothing copied. Sub-arrays, ranges and iterators are
// views of single bytes or byte runs that share the holder. Stored inside
// the array.
class vek_text_sample {
public:
    explicit vek_text_sample(std::shared_ptr<const tensor_text_holder> holder) noexcept : holder_(std::move(holder)) {}

    icm::shape shape() const { return icm::shape{holder_->extent()}; }
    std::span<const std::uint8_t> data() const noexcept { return {holder_->bytes(), holder_->size()}; }
    template <typename U>
    U raw(std::uint64_t p) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    // Byte i as a dimensionless str value, and the bytes [start, stop);
    // positions past the text fail with nd::index_out_of_bounds.
    nd::array subscript(std::uint64_t i) const;
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

    [[nodiscard]] const std::shared_ptr<const tensor_text_holder>& holder() const noexcept { return holder_; }

private:
    std::shared_ptr<const tensor_text_holder> holder_;
};

// The text value over the holder: one dimension, dtype str, contiguous.
nd::array make_vek_text_sample(std::shared_ptr<const tensor_text_holder> holder);

} // namespace vek_api::impl
