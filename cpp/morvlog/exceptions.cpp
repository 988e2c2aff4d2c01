/*
 * Builds the identity-change error; the message is formatted from both strings before they are
 * moved into the members.
 */
#include "morvlog/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

namespace morvlog {

branch_identity_changed_exception::branch_identity_changed_exception(std::string name, std::string current_id)
    : exception(fmt::format("Branch '{}' identity changed (now id '{}'); handle must re-open", name, current_id))
    , name_(std::move(name))
    , current_id_(std::move(current_id))
{
}

} // namespace morvlog
