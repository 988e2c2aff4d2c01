#include "heimdall/schema_view.hpp"

#include "heimdall/exceptions.hpp"

namespace heimdall {

namespace {

bool has_multiline_text(const morvenic_core::type& t)
{
    if (t.kind() == morvenic_core::type_kind::struct_) {
        return true;
    }
    const auto* generic = t.get_if<morvenic_core::generic_type>();
    return generic != nullptr && generic->element_type.is_struct();
}

} // namespace

std::string column_definition_view::to_string() const
{
    std::string text = name;
    text += has_multiline_text(type) ? ":\n" : ": ";
    text += type.to_string();
    return text;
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
