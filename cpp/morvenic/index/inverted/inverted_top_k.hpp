#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "async/promise.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/inverted_index_answers.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/query_result.hpp"
#include "query_core/search_requests.hpp"

// The ORDER BY ... LIMIT k searches of an inverted index: BM25 over a text
// index, and the candidate rows of a plain column order over a numeric (or
// exact-text) index. Both read the holder's blocks as they stand when the
// search starts and the rows no block covers yet from the column itself;
// rows deleted since a block was built and rows outside the filter are never
// returned. Every stage keeps the holder alive, so a dataset closed during a
// search does not free what the search still reads.
namespace morvenic::impl {

class inverted_index_holder;

// Null: every row may be returned; otherwise only the rows whose position is
// in the set.
using top_k_filter = std::shared_ptr<const icm::roaring>;

// The k rows with the highest BM25 score for the tokens of `text`, highest
// first, with their float32 scores. Only rows holding at least one token are
// scored; k of 0 or less gives no rows. `index_kind` chooses the tokenizer
// of the rows not yet indexed, as for the stored blocks.
async::promise<query_core::query_result> bm25_top_k(std::shared_ptr<inverted_index_holder> holder,
                                                    std::int32_t index_kind, std::string_view text, std::int32_t k,
                                                    top_k_filter filter);

// A set of rows that holds the first k rows of ORDER BY <column> [DESC]: the
// rows of every stored chunk the walk in key order reaches before no chunk
// can change the k best keys, and every non-null row no block covers; when
// that is fewer than k rows, every row (of the filter, when there is one).
// Rows come in ascending position order with their values as the scores
// (int64, uint64, float32, float64 or str, so that the caller orders them
// exactly; int128 values as the float64 values the query orders them by). `text_keys`: the keys are whole texts (an
// exact-text index). A column of str, object or bytes on the numeric path throws nd::non_numeric_dtype; a dtype without
// keys nd::unknown_dtype.
async::promise<query_core::query_result> scalar_top_k(std::shared_ptr<inverted_index_holder> holder, bool text_keys,
                                                      std::int32_t k, bool descending, top_k_filter filter);

// The holder's top_k: a positive limit over a plain column on a numeric
// inverted_index or an exact_text holder is the scalar top-k; every other
// request a BM25 search per query value of the request's parameters.
async::promise<icm::vector<query_core::query_result>>
inverted_top_k(std::shared_ptr<inverted_index_holder> holder, const inverted_index_traits& index,
               const query_core::top_k_request& request, const query_core::bound_values& values, top_k_filter filter);

} // namespace morvenic::impl
