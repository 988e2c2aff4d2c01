#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"
#include "vek/tensor_iterator.hpp"
#include "vek/tensor_reader.hpp"
#include "vek_api/range_holders.hpp"

namespace vek_api::impl {

// The rows [b, e) of a loaded range as an array that makes each row's
// element on demand from the loaded chunk bytes: nothing is copied or decoded
// when it is built. It holds the request's range holder and a former-format
// iterator at row b; every element operation moves a copy of that iterator.
// `Class` supplies the element rule, `static nd::array element(const
// Iterator&)`. Elements share the chunk data's owner and stay valid after the
// array is gone. Shape, sub-array, raw reads and iteration are defined; data,
// dict, range, eval, copy_data, stride and nonzero keep the array model's
// refusals. Immutable: any thread may read one, with no lock of its own.
template <typename Class, typename Iterator, bool Shapes>
class vek_sample_array_base {
public:
    using range_holder = tensor_range_holder<Shapes>;

    vek_sample_array_base(std::shared_ptr<const range_holder> holder, Iterator begin_position,
                          std::uint8_t value_dtype) noexcept
        : holder_(std::move(holder))
        , begin_position_(std::move(begin_position))
        , value_dtype_(value_dtype)
    {
    }

    // Walks the rows; moving within a chunk's rows never asks the reader.
    class iterator {
    public:
        explicit iterator(Iterator at) noexcept : position_(std::move(at)) {}

        nd::array operator*() const { return Class::element(position_); }
        iterator& operator++()
        {
            position_.move_to(position_.row + 1);
            return *this;
        }
        iterator& operator--()
        {
            position_.move_to(position_.row - 1);
            return *this;
        }
        iterator& operator+=(std::int64_t n)
        {
            position_.move_to(position_.row + n);
            return *this;
        }
        iterator& operator-=(std::int64_t n)
        {
            position_.move_to(position_.row - n);
            return *this;
        }
        friend std::int64_t operator-(const iterator& a, const iterator& b) noexcept
        {
            return a.position_.row - b.position_.row;
        }
        // Iterators of different arrays over one tensor at one row are equal.
        friend bool operator==(const iterator& a, const iterator& b) noexcept
        {
            return a.position_.tensor == b.position_.tensor && a.position_.row == b.position_.row;
        }

        [[nodiscard]] const Iterator& position() const noexcept { return position_; }

    private:
        Iterator position_;
    };

    icm::shape shape() const { return holder_->shape; }
    // The element of row b + i; an index at or past the row count is refused
    // with std::out_of_range, so no row outside the loaded range is read.
    nd::array subscript(std::uint64_t i) const { return Class::element(at(i)); }
    // Element p / n's raw read at p mod n, n the extents after the first (1
    // for the one-extent range shape): the first element of row b + p.
    template <typename U>
    U raw(std::uint64_t p) const
    {
        return subscript(p).template raw<U>(0);
    }
    nd::iterator begin() const { return nd::iterator::make(iterator(begin_position_)); }
    nd::iterator end() const
    {
        auto position = begin_position_;
        position.move_to(position.row + holder_->rows());
        return nd::iterator::make(iterator(std::move(position)));
    }

    [[nodiscard]] const range_holder& holder() const noexcept { return *holder_; }
    [[nodiscard]] const Iterator& begin_position() const noexcept { return begin_position_; }
    [[nodiscard]] std::uint8_t value_dtype() const noexcept { return value_dtype_; }

protected:
    Iterator at(std::uint64_t i) const
    {
        const auto rows = holder_->rows();
        if (i >= static_cast<std::uint64_t>(rows)) {
            throw std::out_of_range("Index " + std::to_string(i) + " is out of range. Allowed range is from " +
                                    std::to_string(-rows) + " to " + std::to_string(rows - 1) + ".");
        }
        auto position = begin_position_;
        position.move_to(position.row + static_cast<std::int64_t>(i));
        return position;
    }

private:
    std::shared_ptr<const range_holder> holder_;
    Iterator begin_position_;
    std::uint8_t value_dtype_;
};

// A row's stored value: its bytes with its shape and the column's dtype; an
// empty stored sample is the null value of one dimension.
class vek_sample_array : public vek_sample_array_base<vek_sample_array, vek::tensor_iterator, false> {
public:
    using vek_sample_array_base::vek_sample_array_base;
    static nd::array element(const vek::tensor_iterator& at);
};

// A text row: a str array over its bytes, of shape {length}.
class vek_text_sample_array : public vek_sample_array_base<vek_text_sample_array, vek::tensor_iterator, false> {
public:
    using vek_sample_array_base::vek_sample_array_base;
    static nd::array element(const vek::tensor_iterator& at);
};

// A JSON row: an object is a dictionary over the stored text, parsed only
// when read; any other value is converted from its parsed text.
class vek_json_sample_array : public vek_sample_array_base<vek_json_sample_array, vek::tensor_iterator, false> {
public:
    using vek_sample_array_base::vek_sample_array_base;
    static nd::array element(const vek::tensor_iterator& at);
};

// A list or tag row: its JSON text converted; text that is not JSON is the
// list of one empty string.
class vek_list_sample_array : public vek_sample_array_base<vek_list_sample_array, vek::tensor_iterator, false> {
public:
    using vek_sample_array_base::vek_sample_array_base;
    static nd::array element(const vek::tensor_iterator& at);
};

// A polygon row: its list of polygons, each viewing the stored points.
class vek_polygon_sample_array : public vek_sample_array_base<vek_polygon_sample_array, vek::tensor_iterator, false> {
public:
    using vek_sample_array_base::vek_sample_array_base;
    static nd::array element(const vek::tensor_iterator& at);
};

// A row's shape: an array without data whose shape is the row's. The
// iterator's dtype is the column's.
class vek_sample_shapes_array
    : public vek_sample_array_base<vek_sample_shapes_array, vek::tensor_shapes_iterator, true> {
public:
    using vek_sample_array_base::vek_sample_array_base;
    static nd::array element(const vek::tensor_shapes_iterator& at);
};

// The lazy array of the rows [first, end) of `range` (loaded over `tensor`
// by the range request `token`, 0 for none), of the class its htype
// chooses: polygon, list or tag, text, json, else the plain one.
nd::array make_range_sample_array(const std::shared_ptr<const vek::tensor_reader>& tensor, std::int64_t first,
                                  std::int64_t end, std::shared_ptr<const vek::loaded_range> range,
                                  vek::tensor_reader::request_token token = 0);

// The lazy shapes of the rows [first, end) of the column `tensor`: `range`
// holds the rows of its hidden shapes tensor (`shapes_tensor`, loaded by the
// range request `token` there), or its own chunks' header tables
// (`vek::load_range_shapes`, no request).
nd::array make_range_shapes_array(const std::shared_ptr<const vek::tensor_reader>& tensor, std::int64_t first,
                                  std::int64_t end, std::shared_ptr<const vek::loaded_range> range, bool shapes_tensor,
                                  vek::tensor_reader::request_token token = 0);

// Whether range reads of [first, end) of the tensor may be served lazily:
// no sample compression, not a link, no tiled row in the range, a row count
// that fits 32 bits, and rows whose bytes are their value (a numeric dtype,
// or an htype whose element rule reads text).
bool reads_range_lazily(const vek::tensor_reader& tensor, std::int64_t first, std::int64_t end) noexcept;

// Loads the rows [first, end) of `tensor` (`vek::load_range`) and delivers
// their lazy array; the load's error fails the promise.
async::promise<nd::array> request_range_array(std::shared_ptr<const vek::tensor_reader> tensor, std::int64_t first,
                                              std::int64_t end);

// Loads what the shapes of the rows [first, end) of `tensor` need and
// delivers their lazy shapes array: the rows of `shapes`, the column's hidden
// shapes tensor, when there is one, else the chunks' header tables.
async::promise<nd::array> request_range_shapes_array(std::shared_ptr<const vek::tensor_reader> tensor,
                                                     std::shared_ptr<const vek::tensor_reader> shapes,
                                                     std::int64_t first, std::int64_t end);

} // namespace vek_api::impl
