#pragma once

#include <string_view>

#include "otlp/records.hpp"

namespace otlp {

// Adds the items of an OTEL_RESOURCE_ATTRIBUTES value to `attributes`, a
// later value replacing an earlier one of the same key. Items are separated
// by ","; an item is "key=value" where the value runs to the item's end and
// may hold further "="; an item without "=" and an item with an empty key
// are skipped. Nothing is trimmed or decoded.
void add_resource_attributes(attribute_list& attributes, std::string_view text);

} // namespace otlp
