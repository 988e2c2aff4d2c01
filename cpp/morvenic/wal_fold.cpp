/*
 * Answers a fold request without reading or moving any staged entry: the flag and the container's
 * state decide between a settled promise and an exception thrown straight at the caller.
 */
#include "morvenic/wal_fold.hpp"

#include <stdexcept>

#include "morvenic/data_container.hpp"
#include "morvenic/exceptions.hpp"

namespace morvenic::impl {

async::promise<bool> fold_staged_wal(const std::shared_ptr<data_container>& container, bool /*force*/)
{
    // Tested first, so with the flag off uncommitted changes are no obstacle.
    if (!container->wal_read_enabled()) {
        return async::make_fulfilled_promise(false);
    }
    if (container->has_uncommitted_changes()) {
        throw std::runtime_error("Cannot fold WAL with uncommitted changes");
    }
    return async::make_error_promise<bool>(std::make_exception_ptr(morvenic::exception(wal_fold_unavailable)));
}

} // namespace morvenic::impl
