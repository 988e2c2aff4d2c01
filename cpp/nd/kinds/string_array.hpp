#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/container/vector.hpp>

#include "base/mimalloc_allocator.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace nd {

using string_list = boost::container::vector<std::string, base::mimalloc_allocator<std::string>>;

// One string as a 0-dimensional str array. Up to 23 bytes it is an inline
// value of the array itself (no allocation); longer text is copied into a
// shared string held by a string_array.
array make_string_array(const std::string& text);

// The strings as a 1-dimensional str array with a dynamic shape; the list is
// moved in (the caller's is left empty). Elements are handed out as shared
// string arrays, whatever their length.
array make_string_vector_array(string_list&& strings);

namespace impl {

// A text scalar over a shared string. Header: ndim 0, dtype str, holder in
// place, flags 0x02.
class string_array {
public:
    struct holder_t {
        std::string text;
    };

    explicit string_array(std::shared_ptr<const holder_t> state) noexcept : state_(std::move(state)) {}

    icm::shape shape() const noexcept { return {}; }
    std::span<const std::uint8_t> data() const noexcept;
    // The unsigned integer of that width at byte offset i * width of the text.
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    // A 0-dimensional value has no rows: throws nd::invalid_operation.
    array subscript(std::uint64_t i) const;

    [[nodiscard]] const std::string& text() const noexcept { return state_->text; }

private:
    std::shared_ptr<const holder_t> state_;
};

// A string array over a new shared copy of the text, whatever its length.
array make_shared_string_array(std::string text);

// A list of strings, each element a string array. Header: ndim 1, dtype str,
// holder in place, flags 0x01. Subscripts are not bounds-checked.
class string_vector_array {
public:
    struct holder_t {
        string_list strings;
        icm::shape shape;
    };

    explicit string_vector_array(std::shared_ptr<const holder_t> state) noexcept : state_(std::move(state)) {}

    icm::shape shape() const noexcept { return state_->shape; }
    // Element i converted by nd::array::value, which refuses str elements
    // with nd::non_numeric_dtype.
    template <typename U>
    U raw(std::uint64_t i) const;
    // A new shared string array holding string i.
    array subscript(std::uint64_t i) const;

    [[nodiscard]] const string_list& strings() const noexcept { return state_->strings; }

private:
    std::shared_ptr<const holder_t> state_;
};

} // namespace impl
} // namespace nd
