#pragma once

#include <string>

#include "morvenic_core/types/records.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"

// The documents of type_json.hpp written as compact text at the end of a
// buffer, the bytes `dump` of the tree writes, without building the tree.
// The kinds every commit of a new column writes (generic and text columns
// of scalar element types) are written directly; the others through their
// trees.
namespace morvenic_core {

void append_type_json(std::string& out, const type& t);
void append_nd_type_json(std::string& out, const nd::type& t);
// A shape: its extents, or the dynamic extent alone for a dynamic shape.
void append_shape_json(std::string& out, const icm::shape& s);
void append_storage_format_json(std::string& out, const storage_format& format);
// A compression code's value: null for none and for codes past the known
// ones, else its name.
void append_compression_value(std::string& out, std::uint8_t code);

// The type `type_from_json` gives for the text `append_type_json` writes of
// `t`, without reading that text again once it has been read.
type type_read_back(const type& t);

} // namespace morvenic_core
