#pragma once

// Tests of containers run on the real columns. The names below stay for
// the tests that were written against an earlier stand-in for them.

#include "morvenic/column/column.hpp"

namespace morvenic_test {

// The standard columns.
using json_column_factory = morvenic::standard_column_factory;

// Installs the operation registry and the standard columns, and a general
// background queue when the process has none.
void install_json_columns();

} // namespace morvenic_test
