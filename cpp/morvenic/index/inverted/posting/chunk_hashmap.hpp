#pragma once

// The stages of a block posting-map build below build_hashmap: the map of
// one chunk of rows, and the merge of the chunk maps into the block result.

#include <cstdint>
#include <vector>

#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// What one chunk task owns: its rows [begin_row, end_row) of the block's
// values and a share of the block result, whose document lengths it writes
// for its own rows only (the chunks are disjoint, so no lock is needed).
template <typename T>
struct chunk_task_state {
    std::int64_t begin_row = 0;
    std::int64_t end_row = 0;
    nd::array values;
    block_result_ptr<T> result;
    std::int32_t index_kind = 0;
    bool whole_value = false;
};

// The chunk's posting map. Typed rows contribute every element (a row
// [5, 7] is found under 5 and under 7); a NaN element counts in the row's
// document length but is no key. Text rows contribute their tokens, or
// their whole text when `whole_value` is set or the index is exact-text.
template <typename T>
chunk_map<T> build_chunk_hashmap(const chunk_task_state<T>& state);

// Moves the keys of `later`, the map of rows after all of `into`'s, into
// `into`: a key `into` holds gets `later`'s postings after its own, so rows
// stay ascending; `later` is left with those keys only.
template <typename T>
void merge_later_chunk(chunk_map<T>& into, chunk_map<T>& later);

// Merges the chunk maps, given in chunk order, into the result's map and
// fills its document-length statistics; returns `result`. A key's postings
// are those of each chunk holding it, chunk by chunk, so rows stay ascending.
template <typename T>
block_result_ptr<T> merge_chunk_hashmaps(std::vector<chunk_map<T>> maps, block_result_ptr<T> result);

// The two statistics of document lengths: the 64-bit total, and the average
// as total / rows in single precision (NaN for no rows).
void fill_document_statistics(const icm::vector<std::int32_t>& lengths, std::int64_t& total, double& average);

#define MORVENIC_POSTING_KEY_TYPES(X)                                                                                  \
    X(bool)                                                                                                            \
    X(unsigned char)                                                                                                   \
    X(unsigned short)                                                                                                  \
    X(unsigned int)                                                                                                    \
    X(unsigned long)                                                                                                   \
    X(signed char)                                                                                                     \
    X(short)                                                                                                           \
    X(int)                                                                                                             \
    X(long)                                                                                                            \
    X(__int128)                                                                                                        \
    X(float)                                                                                                           \
    X(double)                                                                                                          \
    X(base::half)                                                                                                      \
    X(base::bfloat16)

#define MORVENIC_DECLARE_CHUNK_STAGES(T)                                                                               \
    extern template chunk_map<T> build_chunk_hashmap<T>(const chunk_task_state<T>&);                                   \
    extern template block_result_ptr<T> merge_chunk_hashmaps<T>(std::vector<chunk_map<T>>, block_result_ptr<T>);       \
    extern template void merge_later_chunk<T>(chunk_map<T>&, chunk_map<T>&);
MORVENIC_POSTING_KEY_TYPES(MORVENIC_DECLARE_CHUNK_STAGES)
MORVENIC_DECLARE_CHUNK_STAGES(std::string)
#undef MORVENIC_DECLARE_CHUNK_STAGES

} // namespace morvenic::impl
