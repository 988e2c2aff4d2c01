/*
 * Implements how the holders are built, copied and described, and how an inverted holder answers
 * the planner. Those answers combine the holder's target and kind, and for some the column's
 * current shape and row counts, and leave the decision to the free inverted_* functions. Holders
 * refer to their column weakly, so code that needs it must first obtain it and cope with its
 * absence. copy_for builds a holder of the same class for another column and hands the blocks over
 * with copy_blocks_to.
 */
#include "morvenic/index/index_holders.hpp"

#include <utility>

#include "base/system_resources.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "morvenic/index/inverted/inverted_index_answers.hpp"
#include "morvenic/index/inverted/inverted_top_k.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "query_core/expr.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::index_category;
using morvenic_core::index_type;
using morvenic_core::morvenic_index_type;

// The memory figures are read when a holder is made.
std::uint64_t eighth_of_available_memory()
{
    return base::available_memory() / 8;
}
// Used for JSON holders; unlike available memory, this figure does not depend on how busy the
// machine is when the holder is made.
std::uint64_t eighth_of_total_memory()
{
    return base::total_memory() / 8;
}

std::string display_name(index_kind kind, index_category category)
{
    return std::string(index_display_name(index_type{kind, category}));
}

template <typename Block>
bool carries(const add_indexed_block_op& op) noexcept
{
    // The pointer form of the cast gives null on a mismatch instead of throwing, which a noexcept
    // function needs. Operations derived from Block match too.
    return dynamic_cast<const Block*>(&op) != nullptr;
}

// What the planner's answers read of an inverted holder and its column; a
// column that is gone counts as one of several elements per row, so nothing
// is served from it.
inverted_index_traits traits_of(const inverted_index_holder& holder)
{
    const auto column = holder.column();
    return {holder.indexed() == inverted_index_holder::target::numeric, holder.kind(),
            column && holds_one_element_per_row(column->type().element_type().shape())};
}

} // namespace

bool inverted_index_holder::accepts_block(const add_indexed_block_op& op) const
{
    return carries<add_inverted_block_op>(op);
}
bool embeddings_matrix_index_holder::accepts_block(const add_indexed_block_op& op) const
{
    return carries<add_matrix_block_op>(op);
}
bool json_index_holder::accepts_block(const add_indexed_block_op& op) const
{
    return carries<add_json_block_op>(op);
}
// Takes the same operation type as inverted_index_holder, so the type of a block operation alone
// does not tell which of the two holders it was built for.
bool unique_index_holder::accepts_block(const add_indexed_block_op& op) const
{
    return carries<add_inverted_block_op>(op);
}

// inverted_index_holder

inverted_index_holder::inverted_index_holder(std::weak_ptr<morvenic::column_view> column, target indexed,
                                             index_kind kind)
    : index_holder(std::move(column), eighth_of_available_memory())
    , target_(indexed)
    , kind_(kind)
    , readers_(std::make_shared<datafile_reader_cache>(cache_budget()))
    , postings_(std::make_shared<inverted_postings_cache>(cache_budget()))
{
}

std::shared_ptr<index_holder>
inverted_index_holder::copy_for(const std::shared_ptr<morvenic::column_view>& column) const
{
    // The constructor reads the memory figure again and makes fresh caches, which the lines below
    // replace. The shared caches keep the limits they were created with, even if the copy's own
    // budget comes out different.
    auto copy = std::make_shared<inverted_index_holder>(column, target_, kind_);
    copy_blocks_to(*copy);
    // Only the current reader cache is shared: when a failed read later makes one holder replace
    // its cache, the other keeps the one it has. The postings cache stays a single object for
    // both.
    copy->readers_.store(readers_.load());
    copy->postings_ = postings_;
    return copy;
}

icm::vector<index_type> inverted_index_holder::index_types() const
{
    icm::vector<index_type> types;
    if (target_ == target::numeric) {
        types.push_back({morvenic_index_type::inverted_index, index_category::numeric_index});
        return types;
    }
    types.push_back({morvenic_index_type::inverted_index, index_category::text_index});
    types.push_back({morvenic_index_type::bm25, index_category::text_index});
    types.push_back({morvenic_index_type::exact_text, index_category::text_index});
    return types;
}

// Names the kind the holder was made with, whereas index_types lists all three text kinds for any
// text holder.
std::string inverted_index_holder::index_type_name() const
{
    return display_name(kind_, target_ == target::text ? index_category::text_index : index_category::numeric_index);
}

std::uint64_t inverted_index_holder::rows_per_block() const
{
    return inverted_rows_per_block(blocks());
}

bool inverted_index_holder::can_order_by(const query_core::top_k_request& request) const
{
    const inverted_index_traits traits = traits_of(*this);
    // A column order with LIMIT 10 is a scalar order; with limit 0, or with an expression such as
    // a BM25 score, it is not, and a numeric holder then declines before any row is counted.
    const bool scalar_order = request.limit > 0 && request.order.tag() == query_core::expr_tag::column;
    // BM25 scores the tokens of texts: a numeric holder has none.
    if (!scalar_order && traits.numeric) {
        return false;
    }
    const auto owner = owner_state();
    // Both counts are taken in one with_state call so that they describe the same set of rows.
    // With 1,000 rows, 900 of them in blocks and 50 of those updated since, they are 1,000 and
    // 850.
    const auto [rows, indexed] = owner->with_state([&] {
        const auto& ids = owner->row_ids();
        // Rows updated since their block was built count as not indexed:
        // the search reads them from the column.
        return std::pair{ids.size(), answered_rows(ids)};
    });
    return inverted_can_order_by(traits, request, rows, indexed);
}

async::promise<icm::vector<query_core::query_result>>
inverted_index_holder::top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
                             std::shared_ptr<const icm::roaring> allowed_rows)
{
    // self() passes a shared pointer, so the holder can outlive its slot in the column while the
    // search runs. It requires that a shared_ptr already owns the holder; otherwise
    // shared_from_this throws.
    return inverted_top_k(self(), {target_ == target::numeric, kind_}, request, values, std::move(allowed_rows));
}

bool inverted_index_holder::supports_text_search(const query_core::text_search_info& info) const
{
    // The test on target and kind comes first, so the updates are examined only for a query the
    // index could serve. The column itself is not consulted for the traits here.
    return inverted_supports_text_search({target_ == target::numeric, kind_}, info) &&
           !updates_leave_a_long_tail(*this);
}

inverted_index_holder::text_tokenizer inverted_index_holder::contains_tokenizer() const
{
    // Exact-text blocks are keyed by whole texts, so tokens would not match their keys; numeric
    // blocks hold no texts at all.
    if (target_ != target::text || kind_ == morvenic_index_type::exact_text) {
        return nullptr;
    }
    return &tokenize;
}

bool inverted_index_holder::supports_inverted_search() const
{
    // Goes through traits_of, unlike supports_text_search, because the answer also depends on the
    // column being there and holding one element per row.
    return inverted_supports_inverted_search(traits_of(*this)) && !updates_leave_a_long_tail(*this);
}

// json_index_holder

json_index_holder::json_index_holder(std::weak_ptr<morvenic::column_view> column)
    : index_holder(std::move(column), eighth_of_total_memory())
{
}

std::shared_ptr<index_holder> json_index_holder::copy_for(const std::shared_ptr<morvenic::column_view>& column) const
{
    // The class has no fields of its own, so the blocks are all there is to hand over; the memory
    // budget is worked out anew.
    auto copy = std::make_shared<json_index_holder>(column);
    copy_blocks_to(*copy);
    return copy;
}

icm::vector<index_type> json_index_holder::index_types() const
{
    icm::vector<index_type> types;
    types.push_back({morvenic_index_type::inverted_index, index_category::json_index});
    return types;
}

async::promise<icm::vector<icm::roaring>> json_index_holder::run_query(const query_core::text_search_info&)
{
    // The vector holds no row set at all, not one empty set per query list, so a caller must not
    // index it by query.
    return async::make_fulfilled_promise(icm::vector<icm::roaring>());
}

std::string json_index_holder::index_type_name() const
{
    return display_name(morvenic_index_type::inverted_index, index_category::json_index);
}

// unique_index_holder

unique_index_holder::unique_index_holder(std::weak_ptr<morvenic::column_view> column, index_kind kind)
    : index_holder(std::move(column), eighth_of_available_memory())
    , kind_(kind)
{
}

std::shared_ptr<index_holder> unique_index_holder::copy_for(const std::shared_ptr<morvenic::column_view>& column) const
{
    auto copy = std::make_shared<unique_index_holder>(column, kind_);
    copy_blocks_to(*copy);
    return copy;
}

nd::dtype unique_index_holder::value_dtype() const
{
    // Obtained once and held in a local: the column cannot go away between the test and the reads
    // of its type.
    const auto held = column();
    return held ? held->type().element_type().dtype() : nd::dtype::object;
}

std::string unique_index_holder::column_name() const
{
    const auto held = column();
    // Returned by value, so the name stays valid after the column is released.
    return held ? held->name() : std::string();
}

icm::vector<index_type> unique_index_holder::index_types() const
{
    icm::vector<index_type> types;
    // Lists the unique kind without looking at kind_, while index_type_name below goes by kind_.
    types.push_back({morvenic_index_type::unique, index_category::unique_index});
    return types;
}

std::string unique_index_holder::index_type_name() const
{
    return display_name(kind_, index_category::unique_index);
}

} // namespace morvenic::impl
