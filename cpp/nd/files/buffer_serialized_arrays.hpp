#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    // The texts of elements [first, first + count) in place (nd::text_rows),
    // when each is a text of no dimensions stored flat, or stored null with
    // no dimensions; an empty text that is not null is left to the element's
    // own reading, as for rows held as arrays.
    bool text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing) const;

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
    object_columns() = default;
    // Columns already at hand, never decoded.
    explicit object_columns(std::vector<nd::array> columns) : ready_(true), columns_(std::move(columns)) {}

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
    // A body whose columns are at hand: `buffer` is empty.
    object_buffer_array(std::shared_ptr<const array_header> header, std::vector<nd::array> columns, std::int64_t count)
        : header_(std::move(header))
        , count_(count)
        , columns_(std::make_shared<const object_columns>(std::move(columns)))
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

// Rows of dictionaries of the keys of `columns` (in the order given, which
// must be the keys' byte order), row i holding value i of every column:
// a columnar body over the columns as they are, neither copied nor a
// dictionary made per row; it reads, and is written, as the body those rows
// are stored as. Each column holds `rows` values; another count throws
// nd::invalid_operation.
nd::array make_dictionary_rows(std::vector<std::pair<std::string, nd::array>> columns, std::uint64_t rows);

// The columnar body of dictionaries behind `a` (an array of that kind, or a
// range of one) and the position of a's first row in it, when `a` has one
// dimension and each of its rows is one dictionary (not a row of them).
struct dictionary_rows_body {
    const object_buffer_array* body = nullptr;
    std::uint64_t first = 0;
};
std::optional<dictionary_rows_body> dictionary_rows_body_of(const nd::array& a);

// The columns behind rows of dictionaries held as a columnar body (an
// array of that kind, or a range of one), each cut to the rows, when every
// row is one dictionary (not a row of them): keys in the body's order.
struct dictionary_row_columns {
    std::uint64_t rows = 0;
    std::vector<std::pair<std::string, nd::array>> columns;
};
std::optional<dictionary_row_columns> columns_of_dictionary_rows(const nd::array& a);

// Element i of a dynamic or columnar body, from its bytes.
nd::array buffer_element(const array_header& header, const base::read_buffer& bytes, nd::dtype d, std::uint64_t i);

// Element i of a columnar object array: the dictionary (or row of
// dictionaries) rebuilt from its columns.
nd::array object_buffer_element(const object_buffer_array& holder, std::uint64_t i);

} // namespace nd::impl
