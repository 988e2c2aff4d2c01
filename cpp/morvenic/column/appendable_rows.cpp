#include "morvenic/column/appendable_rows.hpp"

#include <cstdint>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

nd::array appendable_rows(const nd::array& column)
{
    auto [evaluated, materialised] = nd::try_eval(column);
    if (materialised || column.is_null() || column.ndim() == 0 || column.size() == 0) {
        return std::move(evaluated);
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
