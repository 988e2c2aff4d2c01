#include "morvenic/exceptions.hpp"

#include <fmt/format.h>

namespace morvenic {

invalid_column_value_exception::invalid_column_value_exception(std::string_view column, std::string_view reason)
    : exception(fmt::format("Invalid value for column '{}'. Reason - '{}'", column, reason))
{
}

invalid_index_creation::invalid_index_creation(std::string_view column, std::string_view index_name,
                                               std::string_view type_text)
    : exception(fmt::format("Invalid index creation for column '{}'. Index '{}' cannot be created on type '{}'",
                            column, index_name, type_text))
{
}

index_already_exists::index_already_exists(std::string_view index_name, std::string_view column)
    : exception(fmt::format("Index '{}' already exists for column '{}'", index_name, column))
{
}

creds_key_already_assigned::creds_key_already_assigned(std::string_view new_key, std::string_view held_key)
    : exception(fmt::format("Can not set creds key '{}' to dataset at it already has assigned key another key '{}'",
                            new_key, held_key))
{
}

invalid_creds_key_assignment::invalid_creds_key_assignment(std::string_view key, std::string_view dataset_url)
    : exception(fmt::format("Can not set creds key '{}' to dataset '{}' which is not connected to Tallowmere platform",
                            key, dataset_url))
{
}

column_already_exists::column_already_exists(std::string_view column)
    : exception(fmt::format("Column '{}' already exists", column))
{
}

column_missing_append_value_exception::column_missing_append_value_exception(std::string_view column)
    : exception(fmt::format(
          "Column '{}' is missing the value in append dict and do not have default value specified.", column))
{
}

uneven_columns_exception::uneven_columns_exception(std::string_view first, std::string_view other,
                                                   std::int64_t first_rows, std::int64_t other_rows)
    : exception(fmt::format("The columns '{}' and '{}' have different lengths: {} vs {}", first, other, first_rows,
                            other_rows))
{
}

uneven_update_exception::uneven_update_exception(std::string_view column, std::int64_t first, std::int64_t last,
                                                 std::int64_t rows)
    : exception(fmt::format("The update for column '{}' from {} to {} has a different length: {}", column, first,
                            last, rows))
{
}

uniqueness_violation_exception::uniqueness_violation_exception(std::string_view column, std::string_view value)
    : exception(fmt::format("Uniqueness constraint violated for column '{}': duplicate value '{}'", column, value))
{
}

branch_not_found_exception::branch_not_found_exception(std::string_view branch)
    : exception(fmt::format("The branch {} does not exist", branch))
{
}

tag_not_found_exception::tag_not_found_exception(std::string_view tag)
    : exception(fmt::format("The tag {} does not exist", tag))
{
}

link_refused_exception::link_refused_exception(std::string_view scheme)
    : exception(fmt::format("Links to '{}' locations are not followed", scheme))
{
}

link_depth_exceeded_exception::link_depth_exceeded_exception(std::size_t limit)
    : exception(fmt::format("The chain of links is longer than {} steps", limit))
{
}

wal_decode_exception::wal_decode_exception(std::string message)
    : exception(std::move(message))
{
}

branch_exists_exception::branch_exists_exception(std::string_view branch)
    : exception(fmt::format("The branch {} already exists", branch))
{
}

tag_exists_exception::tag_exists_exception(std::string_view tag)
    : exception(fmt::format("The tag {} already exists", tag))
{
}

cannot_rename_main_branch_exception::cannot_rename_main_branch_exception()
    : exception("Cannot rename the main branch")
{
}

cannot_delete_main_branch_exception::cannot_delete_main_branch_exception()
    : exception("Cannot delete the main branch")
{
}

dataset_unavailable_exception::dataset_unavailable_exception()
    : exception("Attempted to access an unavailable dataset")
{
}

read_only_dataset_modification_exception::read_only_dataset_modification_exception()
    : exception("Cannot modify dataset in read-only mode")
{
}

floating_tag_requires_query_exception::floating_tag_requires_query_exception(std::string_view tag)
    : exception(fmt::format("Cannot create head-tracking tag {} without a query", tag))
{
}

} // namespace morvenic
