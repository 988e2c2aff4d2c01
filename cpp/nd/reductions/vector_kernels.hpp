#pragma once

// Scoring kernels over caller-owned float vectors and packed binary codes.
// They are pure functions: no state, no locks, callable from any thread at
// once; the caller keeps the memory alive for the call.

#include <cstddef>
#include <cstdint>
#include <span>

#include "icm/vector.hpp"

namespace nd::impl {

// The MAXSIM score of a query set against a document set, each a run of
// whole rows of `dim` floats (a partial trailing row is ignored): for every
// query row, the largest cosine similarity with any document row, never below
// 0 (a row of zeros scores 0 against everything), summed over the query rows
// in order as a float. Dot products use the distance kernel the dimension
// selects, with its summation order; 0 when either set has no whole row or
// dim <= 0.
float maxsim(const float* query, std::size_t query_floats, const float* documents, std::size_t document_floats,
             std::int32_t dim);

// maxsim over two spans of rows.
inline float maxsim_kernel(std::span<const float> query, std::span<const float> documents, std::int32_t dim)
{
    return maxsim(query.data(), query.size(), documents.data(), documents.size(), dim);
}

// The number of differing bits between the query code and each code of
// `code_size` bytes in `codes` (trailing bytes that fill no code are
// ignored), counted over 8-byte words and then single bytes and accumulated
// in 16 bits: exact for codes of up to 8191 bytes. Empty when code_size is 0
// or `byte_count` is below it.
icm::vector<std::uint16_t> hamming_distances(const std::uint8_t* query, std::size_t code_size,
                                             const std::uint8_t* codes, std::size_t byte_count);

// hamming_distances of a pattern against the chunks of a span.
inline icm::vector<std::uint16_t> hamming_distances(std::span<const std::uint8_t> pattern,
                                                    std::span<const std::uint8_t> span)
{
    return hamming_distances(pattern.data(), pattern.size(), span.data(), span.size());
}

// The distances of hamming_distances written to `out`, which has room for
// `count` entries, for `count` whole codes; for callers that score many
// queries against one set of codes without an allocation per query.
void hamming_distances_into(const std::uint8_t* query, std::size_t code_size, const std::uint8_t* codes,
                            std::size_t count, std::uint16_t* out) noexcept;

} // namespace nd::impl
