#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/files/serialized_header.hpp"
#include "nd/values/array.hpp"

namespace nd::impl {

// A serialised dynamic body read in place: element i is decoded from its
// bytes each time it is asked for. Flags 0x01.
class full_buffer_array {
public:
    full_buffer_array(std::shared_ptr<const array_header> header, base::read_buffer buffer, nd::dtype d) noexcept
        : header_(std::move(header))
        , buffer_(std::move(buffer))
        , dtype_(d)
    {
    }

    icm::shape shape() const;
    template <typename U>
    U raw(std::uint64_t i) const;
    // Element i; an index past the elements throws nd::index_out_of_bounds.
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const array_header& header() const noexcept { return *header_; }
    [[nodiscard]] const base::read_buffer& buffer() const noexcept { return buffer_; }

private:
    std::shared_ptr<const array_header> header_;
    base::read_buffer buffer_;
    nd::dtype dtype_;
};

// The elements of a serialised dynamic body read in place, when every one is
// stored flat (none nested, none null): element i has shape
// header->shapes[i] and the bytes header->element_bytes(body, i). Valid while
// the array lives. Lets a reader of every element take their bytes in one
// pass instead of making an array per element. Nothing for an array of any
// other kind.
struct flat_body_elements {
    const array_header* header = nullptr;
    format::byte_span body;
};
std::optional<flat_body_elements> flat_body_of(const nd::array& a);

// The columns of a columnar body, each decoded once from its bytes on first
// use and then shared by every element read (a column spans all elements,
// so decoding it per element would cost its whole length each time).
class object_columns {
public:
    // The columns, decoded on the first call; a decoding failure is thrown
    // to that caller and the next call tries again.
    const std::vector<nd::array>& get(const array_header& header, const base::read_buffer& buffer) const;

private:
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_{false};
    mutable std::vector<nd::array> columns_;
};

// A serialised columnar body of dictionaries read in place: element i is
// rebuilt from the columns on request. Flags 0x01.
class object_buffer_array {
public:
    object_buffer_array(std::shared_ptr<const array_header> header, base::read_buffer buffer, std::int64_t count)
        : header_(std::move(header))
        , buffer_(std::move(buffer))
        , count_(count)
        , columns_(std::make_shared<object_columns>())
    {
    }

    icm::shape shape() const { return icm::shape{count_}; }
    template <typename U>
    U raw(std::uint64_t i) const;
    // Element i; an index past the elements throws nd::index_out_of_bounds.
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const array_header& header() const noexcept { return *header_; }
    [[nodiscard]] const base::read_buffer& buffer() const noexcept { return buffer_; }
    // Column j of the body holds the values of keys[j] for every element.
    [[nodiscard]] const std::vector<nd::array>& columns() const { return columns_->get(*header_, buffer_); }

private:
    std::shared_ptr<const array_header> header_;
    base::read_buffer buffer_;
    std::int64_t count_;
    std::shared_ptr<const object_columns> columns_;
};

// Element i of a dynamic or columnar body, from its bytes.
nd::array buffer_element(const array_header& header, const base::read_buffer& bytes, nd::dtype d, std::uint64_t i);

// Element i of a columnar object array: the dictionary (or row of
// dictionaries) rebuilt from its columns.
nd::array object_buffer_element(const object_buffer_array& holder, std::uint64_t i);

} // namespace nd::impl
