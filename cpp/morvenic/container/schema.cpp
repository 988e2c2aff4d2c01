/*
 * Holds column definitions in a shared view that is replaced, not edited. An edit copies the
 * definitions, alters the copy and points view_ at a new view built from it, so whoever still
 * holds the earlier pointer keeps seeing the earlier columns.
 */
#include "morvenic/container/schema.hpp"

#include <algorithm>
#include <stdexcept>

namespace morvenic {

namespace {

// Definitions hold signed ids, so lookups compare in this form; 4294967295 becomes -1, and
// distinct ids stay distinct.
std::int32_t stored_id(std::uint32_t id) noexcept
{
    return static_cast<std::int32_t>(id);
}

heimdall::schema_view::definitions copy_of(const heimdall::schema_view& view)
{
    return heimdall::schema_view::definitions(view.begin(), view.end());
}

} // namespace

schema::schema() : view_(std::make_shared<heimdall::schema_view>()) {}

void schema::add(std::uint32_t id, const std::string& name, const morvenic_core::type& column_type,
                 std::optional<nd::array> default_value)
{
    // A clash on either id or name makes the call a silent no-op: with (1, "a") present, both (1,
    // "b") and (2, "a") are ignored.
    const bool present = std::any_of(view_->begin(), view_->end(),
                                     [&](const auto& d) { return d.id == stored_id(id) || d.name == name; });
    if (present) {
        return;
    }
    auto columns = copy_of(*view_);
    columns.push_back({stored_id(id), name, column_type, std::move(default_value)});
    view_ = std::make_shared<heimdall::schema_view>(std::move(columns));
}

void schema::rename(std::uint32_t id, const std::string& name)
{
    // Runs before the copy, so a throw leaves view_ untouched; the column's own current name
    // counts as taken too.
    if (std::any_of(view_->begin(), view_->end(), [&](const auto& d) { return d.name == name; })) {
        throw std::runtime_error("Column with name " + name + " already exists");
    }
    auto columns = copy_of(*view_);
    for (auto& d : columns) {
        if (d.id == stored_id(id)) {
            d.name = name;
        }
    }
    view_ = std::make_shared<heimdall::schema_view>(std::move(columns));
}

void schema::remove(std::uint32_t id)
{
    auto columns = copy_of(*view_);
    // An unknown id removes nothing, yet view_ still becomes a new object.
    std::erase_if(columns, [&](const auto& d) { return d.id == stored_id(id); });
    view_ = std::make_shared<heimdall::schema_view>(std::move(columns));
}

void schema::set_type(std::uint32_t id, const morvenic_core::type& column_type)
{
    auto columns = copy_of(*view_);
    for (auto& d : columns) {
        if (d.id == stored_id(id)) {
            d.type = column_type;
        }
    }
    view_ = std::make_shared<heimdall::schema_view>(std::move(columns));
}

void schema::reset()
{
    view_ = std::make_shared<heimdall::schema_view>();
}

} // namespace morvenic
