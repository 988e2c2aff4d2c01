#pragma once

// The per-source results of a statement run become tables: result caches
// through output construction, row sets (a mapping, bits or a roaring set)
// as the source restricted to their rows in ascending order, every row as
// the source itself. Large bit vectors are converted in parallel chunks on the
// general background pool; roaring sets are listed only when read.

#include <cstdint>
#include <vector>

#include "async/promise.hpp"
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"

namespace sqx::impl {

// One table per result, in the results' order; the results are consumed.
// No results give an already fulfilled promise of no tables; a valueless
// result throws std::bad_variant_access; the first failed table fails the
// whole. May throw what `construct_output` throws at once (SAMPLE BY over an
// empty window).
async::promise<icm::vector<table>> results_to_tables(const query_core::statement& statement, const table& source,
                                                     icm::vector<query_result> results);

// The same, under the name the strategies call it by.
inline async::promise<icm::vector<table>>
construct_output_tables(const query_core::statement& statement, const table& source, icm::vector<query_result> results)
{
    return results_to_tables(statement, source, std::move(results));
}

// The source restricted to the mapping's rows, already fulfilled.
async::promise<table> index_mapping_to_table(const table& source, const icm::index_mapping_t<long>& rows);

// The source restricted to the set bits (ascending). Below 1000 rows per
// worker of the general pool (or without a pool) the bits are walked on the
// calling thread and the promise is already fulfilled; above, the vector is
// split into at most one chunk per worker whose bounds are rounded up to
// whole 64-bit words, each chunk walked by a task of its own.
async::promise<table> bit_vector_to_rows(const table& source, icm::bit_vector bits);

// The source restricted to a roaring set's members (ascending), already
// fulfilled: the views count the members at once and list them on their
// first read, one listing shared by every view. Members at or past 2^63,
// which no row can have, are refused with sqx::exception "Row {} is out of
// range.".
async::promise<table> roaring_to_rows(const table& source, icm::roaring rows);

// The source restricted to the rows of the chunk lists concatenated in chunk
// order (each chunk ascending and below the next, so the rows stay
// ascending), without copying or sorting them. A failed input fails the
// table.
async::promise<table> join_row_chunks(async::promise<std::vector<icm::vector<long>>> chunks, table source);

// The chunks [k * K, min((k + 1) * K, n)) with K = ceil(n / workers), made
// while their start is below their end: at most `workers` of them. Exposed
// for the tests of the split.
struct row_chunk {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
std::vector<row_chunk> split_rows(std::uint64_t n, std::uint64_t workers);

} // namespace sqx::impl
