/*
 * Chains one continuation onto a raw snapshot load that copies out the version and lets the
 * snapshot reference go.
 */
#include "morvlog/snapshot/raw_snapshot_version.hpp"

namespace morvlog::impl {

async::promise<std::string> raw_snapshot_version(async::promise<std::shared_ptr<raw_snapshot>> loading)
{
    return std::move(loading).then([](std::shared_ptr<raw_snapshot> raw) { return raw->version; },
                                   async::targets::here());
}

} // namespace morvlog::impl
