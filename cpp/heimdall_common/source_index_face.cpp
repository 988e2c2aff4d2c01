/*
 * Lets an adapter column act as an index holder on behalf of the column it wraps. The forwarding
 * methods ask the source for its holder on each call and store nothing, so they follow the source
 * as its index comes or goes, and give an empty answer without one. Text and inverted searches are
 * turned down whatever the wrapped index supports.
 */
#include "heimdall_common/source_index_face.hpp"

#include "heimdall/exceptions.hpp"

namespace heimdall_common {

template <typename Base>
std::shared_ptr<query_core::index_holder> source_index_face<Base>::index_holder()
{
    if (!this->source_->index_holder()) {
        return {};
    }
    // The aliasing constructor shares ownership of the whole column but points at its index_holder
    // base, so whoever keeps the face also keeps the adapter and its source pointer alive.
    return std::shared_ptr<query_core::index_holder>(this->shared_from_this(),
                                                     static_cast<query_core::index_holder*>(this));
}

template <typename Base>
void source_index_face<Base>::clear()
{
    // This reaches the wrapped column's own index, so the effect is not limited to the adapter.
    if (auto holder = this->source_->index_holder()) {
        holder->clear();
    }
}

template <typename Base>
icm::vector<morvenic_core::index_type> source_index_face<Base>::index_types() const
{
    const auto holder = this->source_->index_holder();
    return holder ? holder->index_types() : icm::vector<morvenic_core::index_type>{};
}

template <typename Base>
std::string source_index_face<Base>::index_type_name() const
{
    const auto holder = this->source_->index_holder();
    return holder ? holder->index_type_name() : std::string();
}

template <typename Base>
bool source_index_face<Base>::supports_text_search(const query_core::text_search_info&) const
{
    return false;
}

template <typename Base>
bool source_index_face<Base>::supports_inverted_search() const
{
    return false;
}

template <typename Base>
query_core::index_holder::text_tokenizer source_index_face<Base>::contains_tokenizer() const
{
    const auto holder = this->source_->index_holder();
    return holder ? holder->contains_tokenizer() : nullptr;
}

template <typename Base>
async::promise<icm::vector<icm::roaring>> source_index_face<Base>::run_query(const query_core::text_search_info&)
{
    // Thrown from the call itself, not delivered through the promise.
    throw heimdall::invalid_operation("Text search is not supported for virtual columns.");
}

template <typename Base>
async::promise<icm::vector<icm::roaring>>
source_index_face<Base>::run_query(const query_core::inverted_index_search_info&)
{
    throw heimdall::invalid_operation("Inverted index search is not supported for virtual columns.");
}

// One line for each forwarding base in use, matching the extern declarations in the header;
// another base needs both.
template class source_index_face<forwarding_column_view>;
template class source_index_face<chained_column_view>;

} // namespace heimdall_common
