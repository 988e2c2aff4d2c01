#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "heimdall/schema_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace morvenic {

// The column list of a container. Copy on write: every change installs a
// new schema view, so a view handed out earlier keeps the list it had.
class schema {
public:
    schema();

    [[nodiscard]] std::shared_ptr<heimdall::schema_view> view() const { return view_; }

    // Appends a definition unless one with the id or the name exists.
    void add(std::uint32_t id, const std::string& name, const morvenic_core::type& column_type,
             std::optional<nd::array> default_value);
    // std::runtime_error "Column with name <name> already exists" when any
    // definition, the renamed one included, has the name.
    void rename(std::uint32_t id, const std::string& name);
    void remove(std::uint32_t id);
    // Replaces the type of the definition with the id.
    void set_type(std::uint32_t id, const morvenic_core::type& column_type);
    // An empty column list.
    void reset();

private:
    std::shared_ptr<heimdall::schema_view> view_;
};

} // namespace morvenic
