#pragma once

#include "async/promise.hpp"
#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic {
class column;
}

namespace morvenic::impl {

// Writes the posting segments of one cut posting map as datafiles of the
// column's index: per segment a keys file (element i is key i, a scalar of
// `key_dtype`) and a postings file (element i is the int32 row positions
// holding key i). With `counts` each segment's term-frequency file (element
// i is the int32 occurrence counts of key i, in the order of its postings)
// and the block's document-length samples are written too, as an inverted
// block stores them; without, both stay empty (the groups of a JSON block
// record neither).
//
// The writes are started at once without waiting for one another and joined
// afterwards; the first failed write fails the result. A map without keys
// gives index data without segments and writes nothing.
async::promise<inverted_hmaps_t> write_posting_segments(const morvenic::column& column, block_posting_samples samples,
                                                        nd::dtype key_dtype, bool counts);

} // namespace morvenic::impl
