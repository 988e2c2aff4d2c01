#pragma once

#include <memory>

#include "async/promise.hpp"
#include "morvenic/wal_readable_form.hpp"
#include "morvenic_core/types/type.hpp"

namespace morvenic {
class data_container;
}

namespace morvenic::impl {

// Published rows are appended by a later fold, and a row that the append
// refuses would stay in the log and fail every fold of the branch after it.
// A publish therefore converts the rows of its columns as the append will,
// before it writes anything, and fails with the append's own error.
//
// Whether rows of this type are checked so: converting them without storing
// them anywhere is all an append does to them, and costs no more than their
// casts. That leaves out media kinds at any level (their encoding is the
// append's work), serial numbers (which claim numbers) and a link outside
// every struct and sequence level (whose data the append stores); a link
// inside one is converted without storage, by the append too.
[[nodiscard]] bool checked_when_published(const morvenic_core::type& t);

// The columns as the read overlay keeps them (see readable_staged_columns),
// once the rows of every column of a type that `checked_when_published`
// names have been converted as an append converts them; values of no
// column, scalars and values without rows are left to the entry's encoding.
// Fails with the first refusal of a conversion. Takes the state lock to look
// the columns up and to start each conversion.
async::promise<staged_columns> published_columns(const std::shared_ptr<data_container>& container,
                                                 staged_columns columns);

} // namespace morvenic::impl
