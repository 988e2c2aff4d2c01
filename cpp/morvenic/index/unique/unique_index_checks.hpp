#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "morvlog/operations/run_set.hpp"
#include "nd/values/array.hpp"

namespace morvenic {
class column_view;
}

namespace morvenic::impl {

// What one change gives a uniquely indexed column, checked against the rows
// that the column's container already holds.
struct unique_change {
    // The appended values, one per row along the first dimension; null
    // without any. They may repeat a stored row's value nowhere.
    nd::array appended;
    // The rewritten rows of the container (row id -> the new value). A
    // rewritten row may keep its own value and rewritten rows may exchange
    // theirs, so their stored values do not count for these.
    std::map<std::uint64_t, nd::array> updates;
    // The rows of the container the change deletes: once it commits they
    // hold no value, so theirs count neither for the appended values nor
    // for the updates.
    row_id_set deleted;
};

// Fails with morvenic::uniqueness_violation_exception when a stored row of
// `column` holds a value of the change. The rows the column's unique index
// covers are looked up in its posting segments (only the segments whose key
// range holds a value of the change are loaded); rows deleted since their
// block was built, or by the change, do not count. The rows after the covered ones (the
// unindexed tail) are read from the column. Null values, and NaN of every
// floating dtype, never collide; +0 equals -0; 16-bit floats compare as
// float. Columns whose dtype has no index key (object, bytes) are not
// checked. The column and its container must outlive the promise.
async::promise<void> check_stored_duplicates(std::shared_ptr<morvenic::column_view> column,
                                             const unique_change& change);

} // namespace morvenic::impl
