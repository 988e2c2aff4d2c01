#pragma once

// The bodies of the bridge's scalar functions; registered by
// `register_scalar_functions`. Each kernel reads whole vectors and a NULL
// argument gives a NULL row.

#include <string_view>

#include "duckdb/function/scalar_function.hpp"

namespace query_engine {

// Term-frequency saturation of BM25 (k1 = 1.2) of the query's tokens in the
// document, from the pair of texts alone: no inverse document frequency and
// no length normalisation. Tokens are runs of ASCII letters and digits,
// lower-cased; 0 when either text has none.
float bm25_pair_score(std::string_view document, std::string_view query);

void bm25_similarity_kernel(duckdb::DataChunk& args, duckdb::ExpressionState& state, duckdb::Vector& result);
// Over the first min(|a|, |b|) elements; 0 for empty lists and zero vectors.
void cosine_similarity_kernel(duckdb::DataChunk& args, duckdb::ExpressionState& state, duckdb::Vector& result);
// The Euclidean distance over the first min(|a|, |b|) elements.
void l2_distance_kernel(duckdb::DataChunk& args, duckdb::ExpressionState& state, duckdb::Vector& result);
// The number of bytes of a VARCHAR or BLOB value.
void byte_count_kernel(duckdb::DataChunk& args, duckdb::ExpressionState& state, duckdb::Vector& result);

// morvenic_contains(a, b): decided when bound, by a's type. A list contains
// b when every element of b is among a's; JSON (or text) contains b as
// json_contains says. Any other type is a binder error.
duckdb::ScalarFunction make_contains_function();

} // namespace query_engine
