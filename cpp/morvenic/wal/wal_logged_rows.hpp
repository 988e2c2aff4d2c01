#pragma once

#include "morvenic/wal/wal_readable_form.hpp"

namespace morvenic::impl {

class data_container_base;

// A log entry keeps each dictionary of its rows (a struct value, an item of a
// sequence of structs) as the dictionary's JSON text, and its lists come back
// from that text as JSON arrays of unknown rank and object dtype, which no
// append takes for a field of a sequence or of an array. The columns of the
// container's schema get their lists back as the arrays of items that were
// published; columns of types without a struct level hold no dictionaries
// and are passed on as they are, as are names of no column. Takes the state
// lock to look the columns' types up.
[[nodiscard]] staged_columns logged_rows_as_published(const data_container_base& container, staged_columns columns);

} // namespace morvenic::impl
