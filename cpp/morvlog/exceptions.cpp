#include "morvlog/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

namespace morvlog {

exception::exception(std::string message) : base::exception(std::move(message)) {}

log_exists_exception::log_exists_exception(std::string_view location)
    : exception(fmt::format("Dataset already exists at path '{}'", location))
{
}

log_notexists_exception::log_notexists_exception(std::string_view location)
    : exception(fmt::format("Dataset does not exist at path '{}'", location))
{
}

read_only_exception::read_only_exception(std::string_view operation)
    : exception(fmt::format("Cannot perform '{}' operation in read-only mode", operation))
{
}

branch_not_found_exception::branch_not_found_exception(std::string_view name)
    : exception(fmt::format("Branch '{}' not found", name))
{
}

branch_deleted_exception::branch_deleted_exception(std::string_view name)
    : exception(fmt::format("Branch '{}' has been deleted", name))
{
}

branch_has_parent_exception::branch_has_parent_exception(std::string_view name)
    : exception(fmt::format("Branch '{}' has a parent and cannot be swapped", name))
{
}

branch_has_children_exception::branch_has_children_exception(std::string_view name)
    : exception(fmt::format("Branch '{}' has child branches and cannot be swapped", name))
{
}

branch_identity_changed_exception::branch_identity_changed_exception(std::string name, std::string current_id)
    : exception(fmt::format("Branch '{}' identity changed (now id '{}'); handle must re-open", name, current_id))
    , name_(std::move(name))
    , current_id_(std::move(current_id))
{
}

version_not_found_exception::version_not_found_exception(std::string_view version)
    : exception(fmt::format("The version {} does not exist", version))
{
}

commit_conflict_exception::commit_conflict_exception(std::string_view branch_id, long long limit_ms)
    : exception(fmt::format(
          "Could not reserve a commit base on branch '{}' after {} ms of contention; retry the transaction", branch_id,
          limit_ms))
{
}

unknown_operation_exception::unknown_operation_exception(std::string_view type_name)
    : exception(fmt::format("Unknown operation '{}'. Most probably the dataset was generated with the newer version "
                            "of the morvenic. Please try to update the morvenic and read again.",
                            type_name))
{
}

} // namespace morvlog
