#pragma once

// The in-memory posting map of one index block: for every key the block's
// rows hold, the rows holding it. Index block builders receive one
// build_hashmap_result per block and turn it into stored index data.

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "base/f16.hpp"
#include "base/mimalloc_allocator.hpp"
#include "icm/vector.hpp"

namespace morvenic::impl {

// One row's entry under one key.
struct posting {
    // The row's position within its block (never within a chunk).
    std::int32_t row = 0;
    // How often the row holds the key: the term frequency for words, the
    // count of equal elements for typed rows, 1 for whole texts.
    std::int32_t frequency = 0;

    friend bool operator==(const posting&, const posting&) = default;
};

static_assert(sizeof(posting) == 8 && std::is_trivially_copyable_v<posting>);

using posting_list = icm::vector<posting>;

// Keys in ascending key order, each with at least one posting, postings in
// strictly ascending row order. NaN is never a key: the order below is plain
// less-than, under which NaN has no place, so NaN elements are left out of
// every map (their rows keep their document length).
//
// The nodes come from mimalloc, as the posting lists do: a block build makes
// and frees hundreds of thousands of them on the workers, and the system
// allocator would keep every freed node in its per-size free lists, to sort
// them all out on the next large allocation of that thread (a query's, say).
template <typename T>
using chunk_map = std::map<T, posting_list, std::less<T>, base::mimalloc_allocator<std::pair<const T, posting_list>>>;

// The posting map of a whole block with its rows' document lengths.
template <typename T>
struct build_hashmap_result {
    chunk_map<T> hashmap;
    // One entry per row: the number of keys the row contributed, repeats and
    // NaN elements included; 0 for a null row.
    icm::vector<std::int32_t> document_lengths;
    // total / rows in single precision, widened; NaN for a block of no rows.
    double average_document_length = 0.0;
    // Summed in 64 bits, so no block of many long texts overflows it.
    std::int64_t total_document_length = 0;
};

template <typename T>
using block_result_ptr = std::shared_ptr<build_hashmap_result<T>>;

// The fifteen key types, one per indexable dtype.
template <typename T>
concept posting_key =
    std::is_same_v<T, bool> || std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, short> || std::is_same_v<T, int> || std::is_same_v<T, long> || std::is_same_v<T, __int128> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, base::half> ||
    std::is_same_v<T, base::bfloat16> || std::is_same_v<T, std::string>;

template <typename T>
inline constexpr bool is_floating_key_v = std::is_same_v<T, float> || std::is_same_v<T, double> ||
                                          std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

// Whether a key value is NaN; false for every non-floating key type.
template <typename T>
[[nodiscard]] inline bool is_nan_key(const T& v) noexcept
{
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        return std::isnan(static_cast<float>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(v);
    } else {
        return false;
    }
}

} // namespace morvenic::impl
