#pragma once

#include "nd/values/array.hpp"

namespace morvenic_core {

// Rows of a sequence of structs are stored by their item counts, and the
// count of a one-item row is also that of a plain struct row: such a row
// reads back as one dictionary whose fields hold one value each, and a row
// without items as no array or an empty one. This holds for a column of such
// rows and for a struct field that holds them alike.

// Whether a row read back has one of those two forms.
[[nodiscard]] bool is_reshaped_struct_sequence_row(const nd::array& row);

// The row in the form of every other row, a one-dimensional array of item
// dictionaries (empty for a row without items); any other row as it is.
[[nodiscard]] nd::array struct_sequence_row(nd::array row);

} // namespace morvenic_core
