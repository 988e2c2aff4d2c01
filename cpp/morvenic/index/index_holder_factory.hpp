#pragma once

#include <memory>
#include <optional>

#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/type.hpp"

namespace morvenic {
class column_view;
}

namespace morvenic::impl {

// Makes the holder that serves `index` on the column and stores it in the
// column's holder slot, releasing the holder the slot held. A combination
// of index and column type that cannot be indexed throws
// morvenic::invalid_index_creation and leaves the slot as it was.
void create_index_holder(const std::shared_ptr<morvenic::column_view>& column, const morvenic_core::index_type& index);

// The index a column type names by itself: a text column's non-zero index
// kind as a text index, a dict column's as a JSON index, an embedding
// column's kind (0 included) as an embedding index, a generic column's
// marked non-zero kind as a numeric index; none for any other type.
std::optional<morvenic_core::index_type> implicit_index_type(const morvenic_core::type& column_type);

// Whether every row of the column type has a fixed number of values that
// `index` cannot take: the quantized forms (clustered_quantized and the
// embeddings-matrix index) keep one bit per value in whole bytes, so a row
// must hold a multiple of 8 values.
bool rows_never_indexable(const morvenic_core::type& column_type, const morvenic_core::index_type& index);

// Whether the column's holder answers for `index` (same category and kind);
// false without a holder.
bool column_lists_index(const morvenic::column_view& column, const morvenic_core::index_type& index);

} // namespace morvenic::impl
