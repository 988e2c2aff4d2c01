#include <memory>
#include <utility>

#include "async/post_to_main_queue.hpp"
#include "morvenic_api/read_only_services.hpp"
#include "morvenic_api_py/read_only_dataset_binding.hpp"

namespace morvenic_api_py {

async::promise<void> refresh_in_place(std::shared_ptr<morvenic_api::read_only_dataset> ds)
{
    // A refresh cancelled before the main queue takes it changes nothing.
    return async::post_to_main_queue([ds = std::move(ds)]() {
        // The "changed" flag is of no use to the caller.
        return morvenic_api::impl::refresh_views(ds->container, ds->dataset)
            .then([ds](bool) {}, async::continuation_target::any_thread());
    });
}

} // namespace morvenic_api_py
