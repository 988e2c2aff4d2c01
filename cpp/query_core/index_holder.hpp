#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/index_type.hpp"
#include "nd/values/array.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/query_result.hpp"
#include "query_core/search_requests.hpp"

namespace query_core {

// Values already computed for a statement's data references.
using bound_values = std::map<data_reference, nd::array>;

// An index as the query engine sees it. The yes/no questions answer at once
// so that a plan can be chosen before work starts; a search is called only
// after its question answered true. Holders are owned by shared pointers.
class index_holder {
public:
    index_holder() = default;
    index_holder(const index_holder&) = delete;
    index_holder& operator=(const index_holder&) = delete;
    virtual ~index_holder();

    // Drops the loaded index data: the holder then answers as an index
    // without blocks until data is applied again.
    virtual void clear() = 0;
    // The (kind, category) pairs the holder answers for.
    virtual icm::vector<morvenic_core::index_type> index_types() const = 0;
    // The holder's own kind as text.
    virtual std::string index_type_name() const = 0;
    virtual bool can_order_by(const top_k_request& request) const = 0;
    virtual bool supports_text_search(const text_search_info& info) const = 0;
    virtual bool supports_inverted_search() const = 0;
    // Whether the holder gives exactly the rows a scan selects for this
    // lookup; by default whenever it serves value lookups at all.
    virtual bool answers_lookup(const inverted_index_search_info& info) const;
    // One result per query value of the ORDER BY, restricted to
    // `allowed_rows` when given.
    virtual async::promise<icm::vector<query_result>> top_k(const top_k_request& request, const bound_values& values,
                                                            std::shared_ptr<const icm::roaring> allowed_rows) = 0;
    // A row matches when it is in any of the returned sets.
    virtual async::promise<icm::vector<icm::roaring>> run_query(const text_search_info& info) = 0;
    virtual async::promise<icm::vector<icm::roaring>> run_query(const inverted_index_search_info& info) = 0;

    // The words of a text, as an index that keys rows by their words reads
    // them.
    using text_tokenizer = icm::vector<std::string> (*)(std::string_view text);
    // What CONTAINS compares on a text column carrying this index, with or
    // without blocks built: an index that keys rows by their words gives its
    // tokenizer, and a row then matches when it holds every token of the
    // query text (a text without a token matches no row). Null, the
    // default, leaves CONTAINS its substring test.
    virtual text_tokenizer contains_tokenizer() const;
};

// Whether an index covering `indexed_rows` of a column's `rows` serves a
// plain column ORDER BY: never for an empty column; otherwise when every row
// is indexed, at least half of them are, or at most 50000 are not.
bool index_coverage_serves_order(std::int64_t rows, std::int64_t indexed_rows) noexcept;

} // namespace query_core
