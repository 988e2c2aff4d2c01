#pragma once

#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

// Text written to a dict column is stored as it is given, as the column's
// JSON text. Text that is not one JSON value would make every later read of
// the column fail, so the places where values enter a column check it first.
// The conversion of dict values itself does not: compaction converts rows
// already stored with it, and must not refuse what an older writer kept.
namespace morvenic_core {

// For a dict column (or a nullable one of dict values): throws
// morvenic_core::exception "Text is not valid JSON: {}" (the text, cut
// after 100 bytes with "...") when `value` is text that does not parse as
// exactly one JSON value. Anything else passes; the conversion judges it.
void check_json_text_sample(const type& t, const nd::array& value);

// The same for every row of a batch (a 0-dimensional batch is one row).
void check_json_text_batch(const type& t, const nd::array& batch);

} // namespace morvenic_core
