#pragma once

#include <vector>

#include "async/promise.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/functor.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// Reads every sample the statement names with DATA(column, row), each with
// one request, all in flight together; the map is built where the last read
// completes,
// keyed by the references as written (a negative row counts from the end
// but keeps its own key; a repeated reference keeps its first entry).
// Refuses, before anything is returned, a column the table cannot resolve
// (the errors of `find_table_column`) and a row outside [-n, n) with
// std::out_of_range "Index {} is out of range. Allowed range is from {} to
// {}.". A failed read fails the promise.
async::promise<query_core::data_map> fetch_referenced_samples(const std::vector<query_core::data_reference>& references,
                                                              const table& tables);

} // namespace sqx::impl
