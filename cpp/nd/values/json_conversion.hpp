#pragma once

#include <rapidjson/fwd.h>

namespace icm {
class const_json;
class const_simd_json;
} // namespace icm

namespace nd {

class array;

// The array's value as JSON, in a document of its own. A null array gives the
// empty object; arrays with dimensions give JSON arrays of their sub-arrays;
// 0-d arrays give the JSON value of their element (bytes as base64 text,
// dictionaries as objects).
icm::const_json to_json(const array& a);

// One JSON value as an array: objects become dictionary scalars, null the
// null value of dtype object, booleans and numbers inline scalars (bool,
// int64, uint64 above the int64 range, float64), strings str arrays and JSON
// arrays lazily converted JSON arrays. Nothing is converted up front.
array from_json(const icm::const_simd_json& value);
array from_json(const icm::const_json& value);

namespace impl {

// to_json written into `out`, with the allocator of the document that will
// hold it (no intermediate documents).
void write_json(const array& a, rapidjson::Value& out,
                rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& allocator);

} // namespace impl

} // namespace nd
