#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace heimdall {

// The description of one column of a dataset view.
struct column_definition_view {
    // The column's identifier within its dataset; 0 for views without
    // identifiers.
    std::int32_t id = 0;
    std::string name;
    morvenic_core::type type;
    // The value an appended row that omits the column gets; empty when none.
    std::optional<nd::array> default_value;

    // "name: <type>", or for struct types (and generic types whose dtype
    // holds structs) "name:", a line break and the data type's text with four
    // blanks before every line (also after a final line break).
    [[nodiscard]] std::string to_string() const;
};

// The column definitions of a view, in column order.
class schema_view {
public:
    using definitions = std::vector<column_definition_view>;
    using const_iterator = definitions::const_iterator;

    schema_view() = default;
    explicit schema_view(definitions columns) : columns_(std::move(columns)) {}

    [[nodiscard]] std::size_t size() const noexcept { return columns_.size(); }
    [[nodiscard]] bool empty() const noexcept { return columns_.empty(); }
    [[nodiscard]] const column_definition_view& operator[](std::size_t i) const noexcept { return columns_[i]; }

    // The first definition with exactly that name, in column order; none
    // throws column_does_not_exist.
    [[nodiscard]] column_definition_view find(std::string_view name) const;

    [[nodiscard]] const_iterator begin() const noexcept { return columns_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return columns_.end(); }

    // Every definition's text followed by a line break.
    [[nodiscard]] std::string to_string() const;

private:
    definitions columns_;
};

} // namespace heimdall
