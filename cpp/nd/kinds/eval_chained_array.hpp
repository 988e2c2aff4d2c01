#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// A contiguous view over the elements of an array whose sub-arrays already
// lie back to back in one buffer. It keeps the evaluated array alive, and
// with it the buffer; nothing is copied.
class chained_eval_array {
public:
    struct holder {
        nd::array source;
        nd::array first;
        const std::uint8_t* data;
        std::uint64_t size;
        icm::shape shape;
    };

    explicit chained_eval_array(std::shared_ptr<const holder> state) noexcept : state_(std::move(state)) {}

    icm::shape shape() const { return state_->shape; }
    std::span<const std::uint8_t> data() const noexcept { return {state_->data, state_->size}; }
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    // Row i as a span view that keeps the holder alive; unchecked.
    nd::array subscript(std::uint64_t i) const;
    // Rows [start, stop) as a span view; unchecked.
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

    [[nodiscard]] const holder& state() const noexcept { return *state_; }

private:
    std::shared_ptr<const holder> state_;
};

// The array over a new holder {source, first, start of first's data,
// byte_size, shape}: inline holder, dtype of first, ndim of shape, flags
// 0x02. `first` is source[0]; the element start is read from the copy the
// holder keeps, so it stays valid as long as the holder lives.
nd::array make_chained_eval_array(nd::array source, nd::array first, std::uint64_t byte_size, icm::shape shape);

} // namespace nd::impl
