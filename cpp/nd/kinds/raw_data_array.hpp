#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/iterator.hpp"

namespace nd {

// Opens an array file (the layout array_stream_writer writes; version 1
// files keep 32-bit extents). Mapped, the file is mapped read-only and the
// array views its elements in place: fixed-shape rows, or with `dynamic` a
// list of length-prefixed text records. Read, the elements are copied into a
// vector-backed array and `dynamic` is not used.
//
// Every field, extent and element area is checked against the file, so a
// short or damaged file is refused (format::truncated_buffer) instead of
// being read past its end: a file that ends early, an element count below
// the shape's volume, a negative extent. The other refusals: mapped,
// base::mmap_failed "Can't open file '<path>' for mmap." and
// nd::invalid_operation "Unsupported version"; read, nd::invalid_operation
// "Can't open specified file for reading.", "Dtype mismatch" (extents not
// stored as uint32 in version 1 or int64 in version 2), "Unsupported version
// of the array: {}", nd::unknown_dtype for element dtypes above 16, and
// nd::invalid_operation for str, object and bytes files, whose stored
// elements refer to the memory of the process that wrote them.
array load_array(const std::string& path, bool mapped, bool dynamic = false);

// A mapped array survives its file being cut under it: what is read of the
// file's lost pages reads as zeros. Whoever read a mapped array of
// `load_array`, or a row, range or record of one (views that keep the
// mapping as their owner, and range views over them), calls this after
// reading and before handing out anything made of what it read: it throws
// base::mapped_file_changed naming the file when the file was cut or
// written again since it was mapped, and returns for any other array. A
// changed mapping stays changed: the caller drops the array and loads the
// file again.
void require_file_unchanged(const array& a);

namespace impl {

// The fields of both mapped kinds. `buffer` owns the mapping; every array
// made from one of them keeps a reference to its owner. Immutable.
struct raw_data_fields {
    base::read_buffer buffer;
    // The shape dtype byte (file offset 5).
    const std::uint8_t* header = nullptr;
    // The data dtype byte; the element area starts 9 bytes further on.
    const std::uint8_t* data = nullptr;
    icm::shape shape;

    [[nodiscard]] const std::uint8_t* elements() const noexcept { return data + 9; }
    [[nodiscard]] std::uint64_t count() const noexcept;
    [[nodiscard]] nd::dtype dtype() const noexcept { return static_cast<nd::dtype>(*data); }
};

// A mapped array file of fixed-shape rows. Header: ndim of the shape, the
// file's dtype, shared holder, flags 0x02. Rows, ranges and iterators are
// views into the mapping.
class raw_data_array {
public:
    explicit raw_data_array(raw_data_fields fields) noexcept : f_(std::move(fields)) {}

    [[nodiscard]] icm::shape shape() const { return f_.shape; }
    [[nodiscard]] std::span<const std::uint8_t> data() const;
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    // Row i; i below the first extent.
    nd::array subscript(std::uint64_t i) const;
    // Rows [start, stop); start <= stop <= the first extent.
    nd::array range(std::uint64_t start, std::uint64_t stop) const;
    [[nodiscard]] const raw_data_fields& fields() const noexcept { return f_; }

protected:
    raw_data_fields f_;
};

// A mapped file of text records (a u64 length and its bytes each) after the
// usual header. Its shape is one extent, the record count; record i is a str
// array of shape [length] over the record's bytes.
class raw_dynamic_data_array : public raw_data_array {
public:
    using raw_data_array::raw_data_array;

    // Walks the records from the first (linear in i). A record that does not
    // fit the file throws format::truncated_buffer.
    nd::array subscript(std::uint64_t i) const;
};

// The input of the read form: a stream of known size whose reads are
// checked against that size (format::truncated_buffer).
class array_file_input {
public:
    array_file_input(std::istream& stream, std::uint64_t size) noexcept : stream_(stream), size_(size) {}

    void read(void* out, std::uint64_t n);
    template <typename T>
    T read()
    {
        T value;
        read(&value, sizeof(T));
        return value;
    }
    // Throws unless n elements of `width` bytes remain.
    void require(std::uint64_t n, std::uint64_t width) const;

private:
    std::istream& stream_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// Reads a version-2 shape (the shape dtype byte, which must be 8, the u64
// extent count and the int64 extents) at the input's position.
void read_int64_shape(array_file_input& in, icm::shape& out);

// Fills the fields from a mapped file; `dynamic` selects the record kind.
array parse_mapped_array(base::read_buffer&& mapping, bool dynamic);

// Reads c elements of T and returns them as a vector-backed array of the
// shape.
template <typename T>
array read_typed_elements(array_file_input& in, std::uint64_t c, icm::shape&& shape);

} // namespace impl
} // namespace nd
