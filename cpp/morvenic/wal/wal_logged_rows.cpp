#include "morvenic/wal/wal_logged_rows.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/wal/wal_row_dtype.hpp"
#include "morvenic_core/types/records.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/dict.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::type;

constexpr std::uint8_t unknown_rank = 255;

bool is_json_list(const nd::array& value)
{
    return !value.is_null() && !value.is_null_value() && value.dtype() == nd::dtype::object &&
           value.ndim() == unknown_rank;
}

bool is_dictionary(const nd::array& value)
{
    return !value.is_null() && !value.is_null_value() && value.dtype() == nd::dtype::object && value.ndim() == 0;
}

// Whether the type holds a struct level at any depth, where a logged value
// can hold dictionaries.
bool holds_struct(const type& t)
{
    if (!t.has_kind()) {
        return false;
    }
    if (t.get_if<morvenic_core::struct_type>() != nullptr) {
        return true;
    }
    if (const auto* n = t.get_if<morvenic_core::nullable_type>()) {
        return n->inner && holds_struct(*n->inner);
    }
    if (const auto* s = t.get_if<morvenic_core::sequence_type>()) {
        return s->inner && holds_struct(*s->inner);
    }
    return false;
}

std::optional<nd::array> value_as_published(const type& t, const nd::array& value);

// A JSON array as a list: its elements each as published for the item type,
// or, without one (the dimensions of a plain field), as lists in turn. An
// empty list is what an empty Python list gives.
nd::array list_as_published(const type* item_type, const nd::array& list)
{
    const auto n = list.size();
    if (n == 0) {
        return nd::make_empty_array(nd::dtype::uint8, icm::shape{0});
    }
    icm::vector<nd::array> items;
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        nd::array item = list[i];
        if (item_type != nullptr) {
            if (auto published = value_as_published(*item_type, item)) {
                item = std::move(*published);
            }
        } else if (is_json_list(item)) {
            item = list_as_published(nullptr, item);
        }
        items.push_back(std::move(item));
    }
    // JSON numbers come back as integers or reals, each as it was written.
    return rows_in_one_dtype(nd::impl::make_dynamic_array(std::move(items)));
}

// The dictionary with each field of the struct as published; keys of no
// field are kept for the append to judge.
std::optional<nd::array> struct_as_published(const morvenic_core::struct_type& t, const nd::array& value)
{
    if (!is_dictionary(value) || t.fields == nullptr) {
        return std::nullopt;
    }
    const auto d = nd::element_at(value, 0);
    nd::dict::byte_ordered_map fields;
    bool changed = false;
    for (const auto& key : d.keys()) {
        nd::array field = d.at(key);
        if (const auto* field_type = t.fields->find(key); field_type != nullptr) {
            if (auto published = value_as_published(*field_type, field)) {
                field = std::move(*published);
                changed = true;
            }
        }
        fields.emplace(key, std::move(field));
    }
    if (!changed) {
        return std::nullopt;
    }
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(fields)));
}

// The value as published, or none when it is so already. Each call goes one
// level deeper into the column's type, or into the dimensions of a plain
// field (at most 254), never deeper than the value's own nesting.
std::optional<nd::array> value_as_published(const type& t, const nd::array& value)
{
    if (value.is_null() || value.is_null_value() || !t.has_kind()) {
        return std::nullopt;
    }
    if (const auto* s = t.get_if<morvenic_core::struct_type>()) {
        return struct_as_published(*s, value);
    }
    if (const auto* n = t.get_if<morvenic_core::nullable_type>()) {
        return n->inner ? value_as_published(*n->inner, value) : std::nullopt;
    }
    if (const auto* s = t.get_if<morvenic_core::sequence_type>()) {
        if (is_json_list(value)) {
            return list_as_published(s->inner.get(), value);
        }
        if (!s->inner || !holds_struct(*s->inner) || value.ndim() == 0) {
            return std::nullopt;
        }
        // A list kept as published whose items are dictionaries.
        const auto n = value.size();
        icm::vector<nd::array> items;
        items.reserve(n);
        bool changed = false;
        for (std::uint64_t i = 0; i < n; ++i) {
            auto published = value_as_published(*s->inner, value[i]);
            changed = changed || published.has_value();
            items.push_back(published ? std::move(*published) : value[i]);
        }
        if (!changed) {
            return std::nullopt;
        }
        return nd::impl::make_dynamic_array(std::move(items));
    }
    if (is_json_list(value)) {
        return list_as_published(nullptr, value);
    }
    return std::nullopt;
}

nd::array rows_as_published(const type& t, nd::array rows)
{
    if (rows.is_null() || rows.is_null_value() || rows.ndim() == 0) {
        return rows;
    }
    const auto n = rows.size();
    std::uint64_t first = n;
    std::optional<nd::array> first_published;
    for (std::uint64_t i = 0; i < n && first == n; ++i) {
        first_published = value_as_published(t, rows[i]);
        if (first_published) {
            first = i;
        }
    }
    if (first == n) {
        return rows;
    }
    icm::vector<nd::array> published;
    published.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i < first) {
            published.push_back(rows[i]);
        } else if (i == first) {
            published.push_back(std::move(*first_published));
        } else {
            auto row = value_as_published(t, rows[i]);
            published.push_back(row ? std::move(*row) : rows[i]);
        }
    }
    return nd::impl::make_dynamic_array(std::move(published));
}

} // namespace

staged_columns logged_rows_as_published(const data_container_base& container, staged_columns columns)
{
    std::vector<std::pair<std::string, type>> walked;
    container.with_state([&] {
        for (const auto& [name, value] : columns) {
            try {
                const auto& column_type =
                    container.column_by_id_locked(container.column_id_by_name_locked(name))->type();
                if (holds_struct(column_type)) {
                    walked.emplace_back(name, column_type);
                }
            } catch (const heimdall::column_does_not_exist&) {
            }
        }
    });
    for (const auto& [name, column_type] : walked) {
        auto& value = columns.at(name);
        value = rows_as_published(column_type, std::move(value));
    }
    return columns;
}

} // namespace morvenic::impl
