#pragma once

// A finished block posting map cut into the samples of the block's stored
// files: one document-lengths sample, and per group of consecutive keys a
// token, a doc-id and a term-frequency file. The caller writes them and
// describes the written files in the block's inverted_hmaps_t.

#include <cstdint>
#include <string>
#include <vector>

#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

struct posting_group_samples {
    // The group's smallest and largest key, as scalars of the key's dtype.
    nd::array start_token;
    nd::array end_token;
    // Sample i is key i, ascending.
    nd::array tokens;
    // Sample i: the int32 row positions holding key i, ascending.
    nd::array doc_ids;
    // Sample i: the int32 term frequencies, in the order of doc_ids.
    nd::array term_frequencies;
};

struct block_posting_samples {
    // Null when the block has no key.
    nd::array start_token;
    nd::array end_token;
    // One int32 entry per row of the block.
    nd::array document_lengths;
    // In ascending key order; empty when no row holds a key, in which case
    // the block has nothing to write.
    std::vector<posting_group_samples> groups;
    double average_document_length = 0.0;
};

// The most keys one group holds for a block of `rows` rows:
// max(1000, trunc(10 * sqrt(rows))); every group but the last holds exactly
// this many.
std::int32_t posting_group_size(std::uint64_t rows);

// Moves the block's map and document lengths out of `result` (which is left
// empty) into the samples of its files. `rows` is the block's row count.
template <typename T>
block_posting_samples cut_block_postings(build_hashmap_result<T>& result, std::uint64_t rows);

#define MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(T)                                                                         \
    extern template block_posting_samples cut_block_postings<T>(build_hashmap_result<T>&, std::uint64_t);
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(bool)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(unsigned char)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(unsigned short)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(unsigned int)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(unsigned long)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(signed char)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(short)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(int)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(long)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(__int128)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(float)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(double)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(base::half)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(base::bfloat16)
MORVENIC_DECLARE_CUT_BLOCK_POSTINGS(std::string)
#undef MORVENIC_DECLARE_CUT_BLOCK_POSTINGS

} // namespace morvenic::impl
