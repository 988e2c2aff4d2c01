#pragma once

#include <memory>
#include <string>

#include "heimdall_common/chained_column_view.hpp"
#include "heimdall_common/forwarding_column_view.hpp"
#include "query_core/index_holder.hpp"

namespace heimdall_common {

// The index face of an adapter over one column (`Base` is the adapter's
// forwarding base): the wrapped column's index answers for the adapter. The
// adapter hands itself out as its index face only while the wrapped column
// has an index; what the face says about the index is the wrapped index's
// answer (nothing without one), and it refuses text and inverted searches.
// The adapter itself says which orders the index serves and how a top-k
// search maps between its rows and the wrapped column's.
template <typename Base>
class source_index_face : public Base, public query_core::index_holder {
public:
    using Base::Base;

    // This column as its index face when the wrapped column has an index.
    std::shared_ptr<query_core::index_holder> index_holder() override;

    void clear() override;
    icm::vector<morvenic_core::index_type> index_types() const override;
    std::string index_type_name() const override;
    bool supports_text_search(const query_core::text_search_info& info) const override;
    bool supports_inverted_search() const override;
    // The wrapped index's: the adapter's rows hold the wrapped column's
    // texts, so CONTAINS reads their words as it does there.
    text_tokenizer contains_tokenizer() const override;
    // Both refuse with heimdall::invalid_operation.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override;
};

extern template class source_index_face<forwarding_column_view>;
extern template class source_index_face<chained_column_view>;

} // namespace heimdall_common
