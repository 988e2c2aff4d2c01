#pragma once

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"

// The JSON documents of column types, element types and storage formats.
// Readers take the short spelling of a key when present, else the long one;
// writers emit the short spellings where a key has two.
namespace morvenic_core {

// {"k": kind name, "d": the kind's data object}; recursive for sequence,
// nullable, link and struct.
type type_from_json(const icm::const_simd_json& document);
icm::json type_to_json(const type& t);

// {"t": {"d": dtype name} or {"s": {field: document, ...}}, "s": [extents]}
nd::type nd_type_from_json(const icm::const_simd_json& document);
icm::json nd_type_to_json(const nd::type& t);

// {"t": "chunk" or "video", "s": {"t": "b" or "r", "d": count}, "d": layout}
storage_format storage_format_from_json(const icm::const_simd_json& document);
icm::json storage_format_to_json(const storage_format& format);

} // namespace morvenic_core
