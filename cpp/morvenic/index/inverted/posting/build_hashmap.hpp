#pragma once

#include <cstdint>
#include <string>

#include "async/promise.hpp"
#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// Builds the posting map of one index block without blocking the caller:
// the rows are cut into at most one chunk per worker of the general
// background pool, each chunk's map is built as a task there, and the chunk
// maps are merged in chunk order behind their join. `index_kind` (a
// morvenic_core::morvenic_index_type) and `whole_value` choose, for text,
// between word tokens and whole texts as keys; typed builds ignore them.
//
// A scalar `values` throws nd::invalid_operation at once. A pool without
// workers fails the promise with morvenic::exception; a failing chunk fails
// it with that chunk's error and cancels the others; cancelling the promise
// takes the chunks not yet started off the pool. No chunk but the last is
// cut shorter than `min_chunk_rows`: a small input built at query time takes
// one task instead of one per worker.
template <typename T>
async::promise<block_result_ptr<T>> build_hashmap(const nd::array& values, std::int32_t index_kind, bool whole_value,
                                                  std::int64_t min_chunk_rows = 1);

#define MORVENIC_DECLARE_BUILD_HASHMAP(T)                                                                              \
    extern template async::promise<block_result_ptr<T>> build_hashmap<T>(const nd::array&, std::int32_t, bool,         \
                                                                         std::int64_t);
MORVENIC_DECLARE_BUILD_HASHMAP(bool)
MORVENIC_DECLARE_BUILD_HASHMAP(unsigned char)
MORVENIC_DECLARE_BUILD_HASHMAP(unsigned short)
MORVENIC_DECLARE_BUILD_HASHMAP(unsigned int)
MORVENIC_DECLARE_BUILD_HASHMAP(unsigned long)
MORVENIC_DECLARE_BUILD_HASHMAP(signed char)
MORVENIC_DECLARE_BUILD_HASHMAP(short)
MORVENIC_DECLARE_BUILD_HASHMAP(int)
MORVENIC_DECLARE_BUILD_HASHMAP(long)
MORVENIC_DECLARE_BUILD_HASHMAP(__int128)
MORVENIC_DECLARE_BUILD_HASHMAP(float)
MORVENIC_DECLARE_BUILD_HASHMAP(double)
MORVENIC_DECLARE_BUILD_HASHMAP(base::half)
MORVENIC_DECLARE_BUILD_HASHMAP(base::bfloat16)
MORVENIC_DECLARE_BUILD_HASHMAP(std::string)
#undef MORVENIC_DECLARE_BUILD_HASHMAP

} // namespace morvenic::impl
