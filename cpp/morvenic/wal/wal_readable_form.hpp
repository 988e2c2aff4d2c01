#pragma once

#include <map>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

class data_container_base;

// Staged rows stay in the log, and in memory, as they were written: the fold
// appends them and so converts them once. The overlay, though, serves them to
// reads that decode stored values, and a nullable level is stored as an
// {is_null, value} pair that the written value is not. The overlay therefore
// holds such columns in their stored form, converted once per entry as an
// append converts them.
using staged_columns = std::map<std::string, nd::array>;

// Whether a staged value of this type must be brought into its stored form
// before a read can decode it: the type holds a nullable level at any depth.
// Types with a link outside every struct and sequence level are left as
// written, since converting link data there writes it to storage; a link
// inside a struct or a sequence is converted without a context, which writes
// nothing.
[[nodiscard]] bool reads_stored_form(const morvenic_core::type& t);

// The columns as the overlay keeps them: those of a type that
// `reads_stored_form` names converted through the column's type, the others
// (and names of no column) as given. A column whose conversion fails keeps
// its written value after a warning, so that its reads report the failure
// and the entry's other columns still show. Takes the state lock to look the
// columns up and start their conversions; the container must outlive the
// promise.
async::promise<staged_columns> readable_staged_columns(const std::shared_ptr<data_container_base>& container,
                                                       staged_columns columns);

} // namespace morvenic::impl
