/*
 * Turns column definitions into text and looks them up by name. Each column chooses between a
 * one-line and an indented form, and the schema's text strings these together in column order.
 */
#include "heimdall/schema_view.hpp"

#include "heimdall/exceptions.hpp"

namespace heimdall {

namespace {

bool has_multiline_text(const morvenic_core::type& t)
{
    if (t.kind() == morvenic_core::type_kind::struct_) {
        return true;
    }
    // get_if yields null for a type that is not generic, so the null test has to stay ahead of the
    // element_type access.
    const auto* generic = t.get_if<morvenic_core::generic_type>();
    return generic != nullptr && generic->element_type.is_struct();
}

} // namespace

std::string column_definition_view::to_string() const
{
    // Multi-line types print as their data type, indented under the name.
    if (has_multiline_text(type)) {
        return name + ":\n" + nd::to_string(type.element_type(), true);
    }
    return name + ": " + type.to_string();
}

column_definition_view schema_view::find(std::string_view name) const
{
    for (const auto& column : columns_) {
        if (column.name == name) {
            return column;
        }
    }
    throw column_does_not_exist(name);
}

std::string schema_view::to_string() const
{
    std::string text;
    for (const auto& column : columns_) {
        text += column.to_string();
        text += '\n';
    }
    return text;
}

} // namespace heimdall
