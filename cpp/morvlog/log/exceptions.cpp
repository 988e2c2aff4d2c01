/*
 * Formats the identity-change message from both strings before they are moved into the fields,
 * since the base class is initialised first.
 */
#include "morvlog/log/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

namespace morvlog {

branch_identity_changed_exception::branch_identity_changed_exception(std::string name, std::string new_id)
    : exception(fmt::format("Branch '{}' identity changed (now id '{}'); handle must re-open", name, new_id))
    , name_(std::move(name))
    , new_branch_id_(std::move(new_id))
{
}

} // namespace morvlog
