#pragma once

#include "nd/values/array.hpp"

namespace morvenic::impl {

// Rows read back from a column, in the form an append takes them:
// materialised where they can be; otherwise (text, dictionaries, ragged
// rows) a list of the rows, whose number of dimensions follows the rows. A
// read of stored text reports one dimension more than its rows have, which a
// text column's append would refuse.
[[nodiscard]] nd::array appendable_rows(const nd::array& column);

} // namespace morvenic::impl
