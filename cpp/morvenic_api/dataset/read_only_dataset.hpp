#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/frozen_container.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "query_core/search_config.hpp"

namespace morvenic_api {

class history;

// A dataset at one version of one branch, for reading: the dataset-level
// state of that version with the branch's table. A refresh changes both in
// place; the two views it holds are never replaced.
class read_only_dataset final : public heimdall::dataset_view {
public:
    read_only_dataset(std::shared_ptr<morvenic::dataset_view> ds,
                      std::shared_ptr<morvenic::data_container_view> container);

    // The construction step every read-only open ends with.
    static async::promise<std::shared_ptr<read_only_dataset>>
    wrap(std::shared_ptr<morvenic::dataset_view> ds,
         async::promise<std::shared_ptr<morvenic::data_container_view>> view);

    std::shared_ptr<heimdall::schema_view> schema() const override;
    std::int64_t size() const override;
    // The location of the branch with the version shown under "version".
    icm::json to_json() const override;
    nd::dict metadata() const override;
    std::int32_t columns_count() const override;
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override;
    bool columns_share_rows() const override;
    std::vector<std::shared_ptr<heimdall::column_view>> column_views() const override;
    // The container's state as it is now.
    std::shared_ptr<heimdall::dataset_view> query_snapshot() override
    {
        return morvenic::impl::snapshot_for(container->query_snapshot(), shared_from_this());
    }
    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                        const std::set<std::string, std::less<>>& stored_bytes,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override;

    [[nodiscard]] std::shared_ptr<morvenic::branches> branches() const;
    [[nodiscard]] std::shared_ptr<morvenic_api::history> history() const;
    // `history` once the messages of the versions no load has parsed are
    // read (`history::read_from_snapshot`).
    [[nodiscard]] async::promise<std::shared_ptr<morvenic_api::history>> read_history() const;
    // Reloads the newest state of the branch's table and of the dataset-wide
    // state into this dataset, both at once, on the main queue; true when
    // either changed.
    async::promise<bool> refresh() const;
    // The version this dataset shows.
    [[nodiscard]] std::string version() const;

    // The FROM name a query opened the dataset for (`open_data_source`);
    // empty for every other open. Set before the dataset is handed on.
    std::string source_name;
    query_core::search_config query_config = query_core::search_config::default_config();
    query_core::index_build_config build_config = query_core::index_build_config::default_config();
    const std::shared_ptr<morvenic::dataset_view> dataset;
    const std::shared_ptr<morvenic::data_container_view> container;
};

} // namespace morvenic_api
