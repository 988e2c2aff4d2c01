#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/data_container.hpp"
#include "morvenic/dataset_view.hpp"
#include "morvenic_api_py/read_only_dataset_binding.hpp"

namespace morvenic_api_py {

async::promise<void> refresh_in_place(std::shared_ptr<morvenic_api::read_only_dataset> ds)
{
    return async::post_to_main_queue([ds = std::move(ds)]() {
        std::vector<async::promise<bool>> loads;
        loads.push_back(ds->dataset->from_snapshot());
        loads.push_back(ds->container->refresh());
        // The "changed" flags are of no use to the caller.
        return async::when_all(std::move(loads)).then([ds](std::vector<bool>&&) {},
                                                      async::continuation_target::any_thread());
    });
}

} // namespace morvenic_api_py
