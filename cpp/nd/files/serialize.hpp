#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/json/string.hpp>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace icm {
class const_simd_json;
} // namespace icm

namespace nd {

// The growable byte vector that arrays are serialised into.
using byte_vector = icm::vector<std::uint8_t>;

// What nd::serialize_array wrote.
struct serialized_layout {
    // An auxiliary record that writers may attach; the array writer leaves it
    // null.
    struct extra_record {
        std::string text;
        byte_vector first;
        byte_vector second;
    };

    // The evaluated array's shape for a flat body, else the array's own.
    icm::shape shape;
    // Where the flat element data, or the element data area, starts.
    std::uint64_t data_offset = 0;
    std::uint8_t flat = 0;
    std::uint8_t columnar = 0;
    std::unique_ptr<extra_record> extra;
};

// Writes any array (any dtype, shape or nesting) into `bytes` from offset 0:
// a header, then a flat body (the evaluated elements), a dynamic body (one
// entry per element, nested where an element cannot be evaluated) or, for
// object arrays with `columnar` set, a columnar body (one column per key).
// A null array throws nd::invalid_operation "Can't eval null array".
serialized_layout serialize_array(const array& a, byte_vector& bytes, bool columnar = false);

// Reads a serialised array back without copying element data: flat arrays
// are views of the buffer, nested ones decode their elements on request.
// Every length, offset and shape is checked against the bytes; a buffer that
// cannot supply them throws format::truncated_buffer.
array deserialize_array(base::read_buffer buffer);

// The base64 text of serialize_array(a, ..., columnar = false).
boost::json::string to_base64(const array& a);

// Decodes a JSON string of base64 text and reads the array from it. An
// element that is not a string throws simdjson::simdjson_error (incorrect
// type).
array from_base64(const icm::const_simd_json& element);

// Appends the payload of an evaluated array at `offset`, growing the buffer:
// for dtype object a u64 count and per dictionary a u64 length and its
// compact JSON text, for any other dtype the bytes of data(). Returns the
// offset just past it. Arrays without data() throw nd::invalid_operation.
std::uint64_t write_array_payload(const array& a, byte_vector& buffer, std::uint64_t offset);

namespace impl {

// Writes the element data of an evaluated array at `offset`: the bytes of
// its data() or, for dtype object, a u64 count and per dictionary a u64
// length and its compact JSON text. Returns the offset after it.
std::uint64_t serialize_flat_data(const array& e, byte_vector& bytes, std::uint64_t offset);

// Writes a dynamic body (or, for an object array with `columnar`, a columnar
// body) of a at `offset`; returns the end offset and the start of the element
// data area.
std::pair<std::uint64_t, std::uint64_t> serialize_dynamic_body(const array& a, byte_vector& bytes, std::uint64_t offset,
                                                               bool columnar);

// Writes the columnar body of an object array at `offset`. Rows of a body
// read in place (nd::deserialize_array's columnar arrays, or a range of
// one) are written as its columns cut to the rows.
std::pair<std::uint64_t, std::uint64_t> serialize_object_columns(const array& a, byte_vector& bytes,
                                                                 std::uint64_t offset);

} // namespace impl
} // namespace nd
