#pragma once

#include <cstdint>
#include <memory>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace nd::impl {

// A JSON array kept in its JSON form: element i is converted to an array
// (nd::from_json) each time it is asked for; the document is shared by the
// array, its copies and the nested JSON arrays it hands out.
struct json_array {
    struct holder_t {
        icm::const_simd_json value;
        // Elements of the array, counted exactly (the parser's own count
        // saturates); 0 when the value is not an array.
        std::uint64_t count;
    };

    std::shared_ptr<const holder_t> holder;

    // {element count}; a value that is not a JSON array throws the JSON
    // library's incorrect-type error.
    icm::shape shape() const;
    // Element i converted, then its element 0 read at the width.
    template <typename U>
    U raw(std::uint64_t i) const;
    // Element i converted; i at or past the end, or a value that is not a JSON
    // array, throws icm::exception "Index out of range".
    array subscript(std::uint64_t i) const;
};

// The JSON array over the value (sharing its document). Header: ndim 255,
// dtype object, holder in place, flags 0x01.
array make_json_array(const icm::const_simd_json& value);

} // namespace nd::impl
