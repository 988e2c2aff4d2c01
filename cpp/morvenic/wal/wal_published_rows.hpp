#pragma once

#include <memory>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "morvenic/wal/wal_readable_form.hpp"
#include "morvenic_core/types/type.hpp"

namespace morvenic {
class data_container;
}

namespace morvenic::impl {

// Published rows are appended by a later fold, and a row that the append
// refuses would stay in the log and fail every fold of the branch after it.
// A publish therefore checks its columns and converts their rows as the
// append will, before it writes anything, and fails with the append's own
// error.
//
// Whether rows of this type are converted so: every type but one with a
// serial level, whose numbers only the append claims. Linked data that the
// conversion of a link column stores goes to a staging folder that the
// check removes.
[[nodiscard]] bool checked_when_published(const morvenic_core::type& t);
// Whether converting rows of this type stores nothing and encodes no media:
// its converted rows are then what the read overlay can keep.
[[nodiscard]] bool converts_without_storing(const morvenic_core::type& t);

// The columns as the read overlay keeps them (see readable_staged_columns),
// once they passed the append's column checks and the rows of every column
// of a type that `checked_when_published` names have been converted as an
// append converts them; values of no
// column, scalars and values without rows are left to the entry's encoding.
// Fails with the first refusal of a conversion. Takes the state lock to look
// the columns up and to start each conversion.
async::promise<staged_columns> published_columns(const std::shared_ptr<data_container>& container,
                                                 staged_columns columns);

// Why a staged entry's rows (as the fold appends them) cannot be folded: a
// name of no column of the branch, or the first refusal of the conversion
// `published_columns` runs for a checked type; nothing when they fold.
async::promise<std::optional<std::string>> fold_refusal(const std::shared_ptr<data_container>& container,
                                                        const staged_columns& rows);

} // namespace morvenic::impl
