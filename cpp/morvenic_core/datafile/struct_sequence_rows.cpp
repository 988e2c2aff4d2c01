#include "morvenic_core/datafile/struct_sequence_rows.hpp"

#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/dict.hpp"

namespace morvenic_core {

namespace {

// The value of the only item in a field of a one-item row: element 0 of
// its values, or, for a field of dictionaries (a nested struct, a nullable
// field's pair), one dictionary whose fields hold one value each in turn.
// Each call goes one dictionary level deeper into the stored value.
nd::array only_item(nd::array values)
{
    if (values.is_null() || values.is_null_value()) {
        // A field the item's dictionary lacked is a null placeholder.
        return values;
    }
    if (values.ndim() > 0) {
        return values[0];
    }
    if (values.dtype() != nd::dtype::object) {
        return values;
    }
    const auto fields = nd::element_at(values, 0);
    nd::dict::transparent_map item;
    for (const auto& key : fields.keys()) {
        item.emplace(key, only_item(fields.at(key)));
    }
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(item)));
}

} // namespace

bool is_reshaped_struct_sequence_row(const nd::array& row)
{
    return row.is_null() || row.is_null_value() || row.ndim() == 0 || row.size() == 0;
}

nd::array struct_sequence_row(nd::array row)
{
    if (!is_reshaped_struct_sequence_row(row)) {
        return row;
    }
    if (row.is_null() || row.is_null_value() || row.ndim() != 0) {
        return nd::make_empty_array(nd::dtype::object, icm::shape{0});
    }
    icm::vector<nd::array> items;
    items.push_back(only_item(std::move(row)));
    return nd::impl::make_dynamic_array(std::move(items));
}

} // namespace morvenic_core
