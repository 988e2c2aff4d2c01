#include "morvenic_api/dataset/read_only_services.hpp"

#include <exception>
#include <utility>

#include "async/combine.hpp"
#include "morvlog/log/storage_descriptor.hpp"

namespace morvenic_api {

namespace impl {

async::promise<bool> refresh_views(std::shared_ptr<morvenic::data_container_view> container,
                                   std::shared_ptr<morvenic::dataset_view> dataset)
{
    try {
        auto table = container->refresh();
        auto state = dataset->from_snapshot();
        return async::combine(std::move(table), std::move(state))
            .then([](std::tuple<bool, bool>&& changed) { return std::get<0>(changed) || std::get<1>(changed); },
                  async::continuation_target::any_thread());
    } catch (...) {
        return async::make_error_promise<bool>(std::current_exception());
    }
}

} // namespace impl

async::promise<std::shared_ptr<read_only_dataset>> read_only_dataset_from_state(icm::const_simd_json state)
{
    using result = std::shared_ptr<read_only_dataset>;
    try {
        return morvlog::impl::storage_descriptor_from_json(state)
            .then([](std::shared_ptr<morvlog::morvlog> log) { return morvenic::dataset_view::load(std::move(log)); },
                  async::continuation_target::any_thread())
            .then(
                // The branch table is read on the main-queue thread.
                [state](std::shared_ptr<morvenic::dataset_view> view) {
                    return read_only_dataset::wrap(view, view->checkout(state.at("branch_id").as_string()));
                },
                async::continuation_target::main());
    } catch (...) {
        return async::make_error_promise<result>(std::current_exception());
    }
}

} // namespace morvenic_api
