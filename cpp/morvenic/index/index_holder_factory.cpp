/*
 * Matches an index request to the holder class that can serve it on a column. create_index_holder
 * asks make_holder, which reduces the column type to column_traits and tests them against the
 * index's category and kind; null means no match and becomes an exception, anything else goes into
 * the column's slot. The other functions change nothing: they read an index out of a column type,
 * test row sizes against the quantized forms, or look up an index in the installed holder.
 */
#include "morvenic/index/index_holder_factory.hpp"

#include <algorithm>

#include "morvenic/column/column.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvlog/operations/column_operations.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::index_category;
using morvenic_core::morvenic_index_type;
using morvenic_core::type_kind;

// What the choice of holder reads of a column type.
struct column_traits {
    type_kind kind;
    nd::dtype dtype;
    icm::shape shape;
};

column_traits traits_of(const morvenic_core::type& column_type)
{
    const auto element = column_type.element_type();
    return {column_type.kind(), element.dtype(), element.shape()};
}

// Shared by the numeric and unique cases of make_holder, which differ on booleans: numeric refuses
// them separately, unique takes them.
bool has_no_fixed_value_width(nd::dtype d) noexcept
{
    return d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes || d == nd::dtype::unknown;
}

// One fixed dimension: the element of a vector index on a column that is
// not an embedding column.
bool is_fixed_vector(const icm::shape& shape) noexcept
{
    if (shape.is_dynamic() || shape.kind() == icm::shape::scalar_kind || shape.size() != 1) {
        return false;
    }
    // A negative extent stands for a size that is not fixed, so a shape of (768) passes while (-1)
    // does not.
    return std::none_of(shape.begin(), shape.end(), [](std::int64_t extent) { return extent < 0; });
}

bool is_matrix_of_floats(const column_traits& column) noexcept
{
    // Unlike is_fixed_vector, this does not look at the extents, only at their number; float64
    // matrices are refused.
    return !column.shape.is_dynamic() && column.shape.size() == 2 &&
           (column.dtype == nd::dtype::float16 || column.dtype == nd::dtype::float32);
}

// The holder for the index, or null when the column type cannot carry it.
std::shared_ptr<index_holder> make_holder(const std::shared_ptr<morvenic::column_view>& column,
                                          const morvenic_core::index_type& index)
{
    const auto traits = traits_of(column->type());
    const auto kind = index.kind;
    // The column will own the holder through its slot, so a strong reference back would form a
    // cycle that keeps both alive.
    std::weak_ptr<morvenic::column_view> owner = column;
    switch (index.category) {
    case index_category::text_index:
        // The comparison relies on the numeric order of the enumerators: a kind numbered after
        // exact_text is refused, so renumbering them changes what is accepted.
        if (kind <= morvenic_index_type::exact_text && traits.kind == type_kind::text) {
            return std::make_shared<inverted_index_holder>(owner, inverted_index_holder::target::text, kind);
        }
        return nullptr;
    case index_category::embedding_index:
        // An embedding column passes whatever its shape. The kind is not tested here but handed to
        // the holder.
        if (traits.kind == type_kind::embedding || is_fixed_vector(traits.shape)) {
            return std::make_shared<clustered_index_holder>(owner, kind);
        }
        return nullptr;
    case index_category::embeddings_matrix_index:
        if (kind == morvenic_index_type::pooled_quantized && is_matrix_of_floats(traits)) {
            return std::make_shared<embeddings_matrix_index_holder>(owner);
        }
        return nullptr;
    case index_category::json_index:
        if (kind == morvenic_index_type::inverted_index && traits.kind == type_kind::dict) {
            return std::make_shared<json_index_holder>(owner);
        }
        return nullptr;
    case index_category::numeric_index:
        // The element shape is not tested: a column with several elements per row still gets a
        // holder, which reports that to the planner's checks through its own traits.
        if (kind == morvenic_index_type::inverted_index && traits.kind == type_kind::generic &&
            traits.dtype != nd::dtype::boolean && !has_no_fixed_value_width(traits.dtype)) {
            return std::make_shared<inverted_index_holder>(owner, inverted_index_holder::target::numeric, kind);
        }
        return nullptr;
    case index_category::unique_index:
        if (traits.kind == type_kind::text || traits.kind == type_kind::serial ||
            (traits.kind == type_kind::generic && !has_no_fixed_value_width(traits.dtype))) {
            return std::make_shared<unique_index_holder>(owner, kind);
        }
        return nullptr;
    }
    // Reached when the category matches no case; create_index_holder then throws as for any other
    // refusal.
    return nullptr;
}

} // namespace

void create_index_holder(const std::shared_ptr<morvenic::column_view>& column, const morvenic_core::index_type& index)
{
    // The new holder is complete before the slot is touched, so an exception while making it
    // cannot disturb the holder in place. `column` must not be null, as make_holder reads its type
    // at once.
    auto holder = make_holder(column, index);
    if (!holder) {
        throw morvenic::invalid_index_creation(column->name(), index_display_name(index), column->type().to_string());
    }
    column->set_holder(std::move(holder));
}

std::optional<morvenic_core::index_type> implicit_index_type(const morvenic_core::type& column_type)
{
    if (const auto* text = column_type.get_if<morvenic_core::text_type>()) {
        if (text->index != morvenic_index_type::none) {
            return morvenic_core::index_type{text->index, index_category::text_index};
        }
    } else if (const auto* dict = column_type.get_if<morvenic_core::dict_type>()) {
        if (dict->index != morvenic_index_type::none) {
            return morvenic_core::index_type{dict->index, index_category::json_index};
        }
    } else if (const auto* embedding = column_type.get_if<morvenic_core::embedding_type>()) {
        return morvenic_core::index_type{embedding->index, index_category::embedding_index};
    } else if (const auto* generic = column_type.get_if<morvenic_core::generic_type>()) {
        // An unset optional and an explicit none both end in nullopt.
        if (generic->index && *generic->index != morvenic_index_type::none) {
            return morvenic_core::index_type{*generic->index, index_category::numeric_index};
        }
    }
    return std::nullopt;
}

bool rows_never_indexable(const morvenic_core::type& column_type, const morvenic_core::index_type& index)
{
    const bool quantized =
        (index.category == index_category::embedding_index && index.kind == morvenic_index_type::clustered_quantized) ||
        index.category == index_category::embeddings_matrix_index;
    if (!quantized) {
        return false;
    }
    const auto shape = traits_of(column_type).shape;
    // Unsigned overflow does no harm to the test below: the product wraps modulo 2^64, a multiple
    // of 8, so the remainder by 8 stays right.
    std::uint64_t values = 1;
    for (const auto extent : shape) {
        if (extent < 0) {
            return false;
        }
        values *= static_cast<std::uint64_t>(extent);
    }
    // A row of 100 values leaves 4 and can never be indexed; 128, or 3 by 8, leaves 0. Without
    // dimensions the product stays 1, which would wrongly count as a misfit, hence the test for an
    // empty shape.
    return !shape.empty() && values % 8 != 0;
}

// The answer follows index_types, not the request the holder was made for: a text holder created
// for bm25 also gives true for inverted_index and exact_text.
bool column_lists_index(const morvenic::column_view& column, const morvenic_core::index_type& index)
{
    const auto& holder = column.holder();
    if (!holder) {
        return false;
    }
    // Kept in a local because index_types returns by value: begin and end must come from the same
    // vector.
    const auto types = holder->index_types();
    return std::find(types.begin(), types.end(), index) != types.end();
}

} // namespace morvenic::impl
