/*
 * Keeps each thread's open scopes as a stack linked through `previous_`.
 */
#include "storage/local/read_ahead_owner.hpp"

#include <utility>

namespace storage {

namespace {

thread_local const read_ahead_owner* open_scope = nullptr;

} // namespace

read_ahead_owner::read_ahead_owner(const std::shared_ptr<const void>& owner) noexcept
    : owner_(owner)
    , previous_(std::exchange(open_scope, this))
{
}

read_ahead_owner::~read_ahead_owner()
{
    // Scopes must end innermost first, or this would reinstate a destroyed one.
    open_scope = previous_;
}

const read_ahead_owner* read_ahead_owner::current() noexcept
{
    return open_scope;
}

} // namespace storage
