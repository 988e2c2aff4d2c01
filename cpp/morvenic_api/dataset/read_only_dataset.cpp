#include "morvenic_api/dataset/read_only_dataset.hpp"

#include <utility>

#include "async/post_to_main_queue.hpp"
#include "morvenic_api/dataset/read_only_services.hpp"
#include "morvenic_api/versions/history.hpp"

namespace morvenic_api {

read_only_dataset::read_only_dataset(std::shared_ptr<morvenic::dataset_view> ds,
                                     std::shared_ptr<morvenic::data_container_view> c)
    : dataset(std::move(ds))
    , container(std::move(c))
{
}

async::promise<std::shared_ptr<read_only_dataset>>
read_only_dataset::wrap(std::shared_ptr<morvenic::dataset_view> ds,
                        async::promise<std::shared_ptr<morvenic::data_container_view>> view)
{
    return std::move(view).then(
        [ds = std::move(ds)](std::shared_ptr<morvenic::data_container_view> c) {
            return std::make_shared<read_only_dataset>(ds, std::move(c));
        },
        async::continuation_target::main());
}

std::shared_ptr<heimdall::schema_view> read_only_dataset::schema() const
{
    return container->schema();
}

std::int64_t read_only_dataset::size() const
{
    return container->size();
}

icm::json read_only_dataset::to_json() const
{
    // A read-only dataset shows one version: its stored form names it, so
    // that a copy reopened elsewhere (a pickled view, a restored chain)
    // shows the same rows even after later commits.
    auto out = container->to_json();
    if (auto held = container->snapshot()) {
        out.set("version", icm::json(held->version));
    }
    return out;
}

nd::dict read_only_dataset::metadata() const
{
    auto copy = dataset->fields()->metadata;
    return nd::dict(std::move(copy));
}

std::int32_t read_only_dataset::columns_count() const
{
    return container->columns_count();
}

std::shared_ptr<heimdall::column_view> read_only_dataset::get_column_view(std::int32_t index) const
{
    return container->get_column_view(index);
}

bool read_only_dataset::columns_share_rows() const
{
    return container->columns_share_rows();
}
std::vector<heimdall::column_rows>
read_only_dataset::request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                                       const std::set<std::string, std::less<>>& stored_bytes,
                                       const std::shared_ptr<nd::array_allocator>& allocator) const
{
    return container->request_column_rows(begin, end, options, stored_bytes, allocator);
}

std::vector<std::shared_ptr<heimdall::column_view>> read_only_dataset::column_views() const
{
    return container->column_views();
}

std::shared_ptr<morvenic::branches> read_only_dataset::branches() const
{
    return std::make_shared<morvenic::branches>(dataset);
}

std::shared_ptr<morvenic_api::history> read_only_dataset::history() const
{
    auto held = container->snapshot();
    if (!held) {
        return std::make_shared<morvenic_api::history>();
    }
    return history::from_snapshot(*held, container->branch(), dataset);
}

async::promise<std::shared_ptr<morvenic_api::history>> read_only_dataset::read_history() const
{
    auto held = container->snapshot();
    if (!held) {
        return async::make_fulfilled_promise(std::make_shared<morvenic_api::history>());
    }
    return history::read_from_snapshot(std::move(held), container->branch(), dataset);
}

std::string read_only_dataset::version() const
{
    auto held = container->snapshot();
    return held ? held->version : std::string();
}

async::promise<bool> read_only_dataset::refresh() const
{
    return async::post_to_main_queue([ds = dataset, c = container]() { return impl::refresh_views(c, ds); });
}

} // namespace morvenic_api
