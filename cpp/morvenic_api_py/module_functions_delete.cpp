// Deleting the stored objects of a dataset.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "morvenic_api_py/module_functions.hpp"
#include "morvlog/commit_file.hpp"
#include "storage/cached_reader.hpp"
#include "storage/dataset_url.hpp"
#include "storage/provider_selection.hpp"

namespace morvenic_api_py {

namespace {

constexpr std::string_view claim_counter_suffix = "/next_base";

bool is_platform_location(const std::string& location)
{
    return location.starts_with("tw://") || location.starts_with("vek://");
}

// The per-branch commit-claim counters under the commit log.
async::promise<void> remove_claim_counters(const std::shared_ptr<storage::writer>& writer,
                                           const storage::meta_list& entries)
{
    std::vector<async::promise<bool>> removals;
    for (const auto& entry : entries) {
        if (entry.path.size() >= 10 && entry.path.ends_with(claim_counter_suffix)) {
            removals.push_back(writer->remove(entry.path));
        }
    }
    return async::when_all(std::move(removals)).then([](std::vector<bool>&&) {});
}

// A location without commit-log objects holds no dataset: nothing there is
// removed. Otherwise the first commit goes first, so that a deletion cut
// short leaves a location that no longer counts as a dataset, then the claim
// counters, then everything else.
async::promise<void> remove_everything(std::shared_ptr<storage::writer> writer)
{
    const auto any = async::continuation_target::any_thread();
    return writer->get_reader()
        ->list("_morvenic_log")
        .then(
            [writer, any](storage::meta_list&& entries) -> async::promise<void> {
                if (entries.empty()) {
                    return async::make_fulfilled_void();
                }
                auto counters = std::make_shared<storage::meta_list>(std::move(entries));
                // The first commit is stored under one of two names (plain, or
                // compressed once it is large): both go.
                std::vector<async::promise<bool>> first;
                first.push_back(writer->remove(morvlog::meta_first_commit_path()));
                first.push_back(writer->remove(morvlog::meta_first_commit_path() + ".lz4"));
                return async::when_all(std::move(first))
                    .then([writer, counters](std::vector<bool>&&) { return remove_claim_counters(writer, *counters); },
                          any)
                    .then([writer]() { return writer->remove_prefix(""); }, any)
                    .then([](bool) { storage::clear_global_caches(); }, any);
            },
            any);
}

} // namespace

async::promise<void> delete_dataset(const std::string& url, storage::credentials_map creds)
{
    auto location = storage::split_versioned_url(url);
    if (is_platform_location(location.location)) {
        throw std::runtime_error("Deleting a platform-hosted dataset is not supported by this build");
    }
    storage::check_location_safe(location, storage::location_use::remove);
    return storage::open_dataset_writer({location.location, {}}, creds)
        .then([](std::shared_ptr<storage::writer> writer) { return remove_everything(std::move(writer)); },
              async::continuation_target::any_thread());
}

} // namespace morvenic_api_py
