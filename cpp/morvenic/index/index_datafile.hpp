#pragma once

#include "async/promise.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

namespace morvenic {
class column;
}

namespace morvenic::impl {

// Writes one finished array of index data (first dimension: its rows) as
// exactly one datafile under the column's index prefix, stored as
// `element_type` with the default datafile settings. The array is never cut
// and no statistics are computed. The write starts on the calling thread;
// the datafile comes where the write completes. A scalar array fails the
// promise with nd::invalid_operation "Can't get size of scalar array."
// before anything is stored.
async::promise<morvenic_core::datafile> write_index_datafile(const morvenic::column& column, nd::array data,
                                                             const nd::type& element_type);

} // namespace morvenic::impl
