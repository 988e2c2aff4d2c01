#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/iterator.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api::impl {

// Posts to the main queue the task that revokes the sample request `token`
// of `sample` at `source`; the tensor is looked up in the task, and nothing
// is done when it is gone by then. Without memory for the task the request
// stays registered until the tensor goes.
void revoke_sample_on_main(std::weak_ptr<const vek::tensor_reader> source, std::int64_t sample,
                           vek::tensor_reader::request_token token) noexcept;

// Stands for one registered sample request at the reader: the value that
// views the sample's bytes, its copies, views and iterators share it, and
// when the last of them goes the request is revoked, once, on the main
// queue (skipped when the tensor is gone by then). It also keeps the bytes'
// buffer, so a value outlives the dataset it was read from.
class tensor_holder {
public:
    tensor_holder(std::weak_ptr<const vek::tensor_reader> source, std::int64_t sample,
                  vek::tensor_reader::request_token token, base::read_buffer bytes, std::vector<std::uint32_t> extents,
                  nd::dtype dtype);
    tensor_holder(const tensor_holder&) = delete;
    tensor_holder& operator=(const tensor_holder&) = delete;
    ~tensor_holder();

    [[nodiscard]] std::int64_t sample() const noexcept { return sample_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }
    [[nodiscard]] const std::vector<std::uint32_t>& extents() const noexcept { return extents_; }
    [[nodiscard]] const icm::shape& shape() const noexcept { return shape_; }
    // The source tensor's stored dtype, read when the holder was made.
    [[nodiscard]] nd::dtype dtype() const noexcept { return dtype_; }

private:
    std::weak_ptr<const vek::tensor_reader> source_;
    std::int64_t sample_;
    vek::tensor_reader::request_token token_;
    base::read_buffer bytes_;
    std::vector<std::uint32_t> extents_;
    icm::shape shape_;
    nd::dtype dtype_;
};

// The value of one uncompressed sample, viewing its bytes where the reader
// holds them; two words, stored inside the array.
class vek_sample {
public:
    explicit vek_sample(std::shared_ptr<const tensor_holder> holder) noexcept : holder_(std::move(holder)) {}

    icm::shape shape() const { return holder_->shape(); }
    std::span<const std::uint8_t> data() const noexcept { return holder_->bytes(); }
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    // Row i and rows [start, stop) as views that keep the holder; rows
    // outside the first extent fail with nd::index_out_of_bounds.
    nd::array subscript(std::uint64_t i) const;
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

    [[nodiscard]] const std::shared_ptr<const tensor_holder>& holder() const noexcept { return holder_; }

private:
    std::shared_ptr<const tensor_holder> holder_;
};

// The array of a sample over its holder: as many dimensions as its extents,
// the tensor's dtype, contiguous.
nd::array make_vek_sample(std::shared_ptr<const tensor_holder> holder);

// An array that has only a shape: it stands for an array of that shape
// whose every element is 0, of dtype uint8, and holds no data.
class vek_shape_sample {
public:
    explicit vek_shape_sample(icm::shape shape) noexcept : shape_(std::move(shape)) {}

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t) const noexcept
    {
        return 0;
    }
    // The shape without its first extent, whatever i is.
    nd::array subscript(std::uint64_t i) const;

private:
    icm::shape shape_;
};

nd::array make_vek_shape_sample(icm::shape shape);

} // namespace vek_api::impl
