#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvenic_core/index_categories.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"

// The arguments of the type functions as they arrive from Python, and their
// readers. Names are read by the column type model's own name readers.
namespace morvenic_api_py::types {

using index_kind = morvenic_core::morvenic_index_type::type;

// `Union[DataType, str]`.
using dtype_argument = std::variant<nd::type, std::string>;
// `Union[DataType, str, Type]`.
using type_argument = std::variant<nd::type, std::string, morvenic_core::type>;

// The element part of a DataType, or a dtype name read strictly: object and
// names of no dtype throw nd::invalid_type "Invalid type: '{}'".
nd::type strict_element_type(const dtype_argument& dtype);

// The dtype of a DataType (object for a struct), or a dtype name read
// leniently: object passes, a name of no dtype throws nd::unknown_dtype.
nd::dtype lenient_dtype(const dtype_argument& dtype);

// A compression name, lower-cased, read by the shared compression-name
// reader: an unknown name logs its warning and gives the unknown code.
std::uint8_t compression_code(std::string_view name);
// The same; nothing (None) gives null.
std::uint8_t optional_compression_code(const std::optional<std::string>& name);

// A description as a column type: a DataType becomes a generic type, a
// string a generic type of a strictly read dtype, a Type stays as it is.
morvenic_core::type column_type_of(const type_argument& description);

// The index kind an index argument carries: a name read by the kind-name
// reader (an unknown name is kind none), an `IndexType` member, or the kind
// a category object holds.
template <typename... Alternatives>
index_kind index_kind_of(const std::variant<Alternatives...>& argument)
{
    return std::visit(
        [](const auto& value) -> index_kind {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return morvenic_core::morvenic_index_type::from_string(value);
            } else if constexpr (std::is_same_v<V, index_kind>) {
                return value;
            } else {
                return value.kind;
            }
        },
        argument);
}

template <typename... Alternatives>
index_kind index_kind_of(const std::optional<std::variant<Alternatives...>>& argument)
{
    return argument ? index_kind_of(*argument) : morvenic_core::morvenic_index_type::none;
}

} // namespace morvenic_api_py::types
