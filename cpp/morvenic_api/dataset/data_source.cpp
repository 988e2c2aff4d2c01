/*
 * Lets queries open a dataset by its FROM name: registration hands the opener to the query
 * engine's registry, and the opener finishes on the main queue once the read-only open settles.
 */
#include "morvenic_api/dataset/data_source.hpp"

#include <mutex>

#include "morvenic_api/dataset/open.hpp"
#include "sqx/executor/query_source_registry.hpp"

namespace morvenic_api {

async::promise<std::shared_ptr<heimdall::dataset_view>>
open_data_source(const std::string& name, const std::map<std::string, std::string>& parameters)
{
    storage::credentials_map creds;
    for (const auto& [key, value] : parameters) {
        creds.insert_or_assign(key, value);
    }
    return open_read_only(name, creds, std::nullopt)
        .then(
            [name](std::shared_ptr<read_only_dataset> ds) -> std::shared_ptr<heimdall::dataset_view> {
                // A stored form of the query's result names the snapshot it
                // read under this name.
                ds->source_name = name;
                return ds;
            },
            async::continuation_target::main());
}

void register_data_source()
{
    static std::once_flag once;
    // Concurrent callers wait here until the first one has finished adding; if the add throws, the
    // next call tries again.
    std::call_once(once, [] { sqx::query_source_registry::instance().add(&open_data_source); });
}

} // namespace morvenic_api
