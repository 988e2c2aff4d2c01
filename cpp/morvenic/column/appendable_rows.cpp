#include "morvenic/column/appendable_rows.hpp"

#include <cstdint>
#include <typeinfo>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/masked_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

nd::array appendable_rows(const nd::array& column)
{
    auto [evaluated, materialised] = nd::try_eval(column);
    if (materialised || column.is_null() || column.ndim() == 0 || column.size() == 0) {
        return std::move(evaluated);
    }
    // Numbers with missing rows held as values and flags, and a block of
    // texts, are lists of rows already: a Nullable column's append takes
    // them whole, and any other reads their rows as it would the list's.
    // Such rows read from several stored chunks are joined into one.
    if (const auto stacked = nd::impl::pieces_of_dynamic_stack(column)) {
        if (auto joined = nd::join_masked(stacked->pieces)) {
            return *std::move(joined);
        }
        if (auto joined = nd::join_text_blocks(stacked->pieces)) {
            return *std::move(joined);
        }
    }
    const auto* h = column.holder();
    if (nd::masked_parts_of(column) != nullptr ||
        (h != nullptr && typeid(*h) == typeid(nd::array::concrete_holder_<nd::impl::text_block_array>))) {
        return column;
    }
    const std::uint64_t count = column.size();
    icm::vector<nd::array> rows;
    rows.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        rows.push_back(column[i]);
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace morvenic::impl
