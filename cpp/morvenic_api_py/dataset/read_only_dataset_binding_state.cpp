#include <memory>
#include <utility>

#include "morvenic_api_py/dataset/read_only_dataset_binding.hpp"

namespace morvenic_api_py {

async::promise<void> refresh_in_place(std::shared_ptr<morvenic_api::read_only_dataset> ds)
{
    // The "changed" flag is of no use to the caller.
    auto refreshing = ds->refresh();
    return std::move(refreshing).then([ds](bool) {}, async::continuation_target::any_thread());
}

} // namespace morvenic_api_py
