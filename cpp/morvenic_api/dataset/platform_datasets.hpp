#pragma once

// Operations on a dataset as a whole that involve the platform for datasets
// it hosts ("tw://", "vek://"): linking, connecting, disconnecting and
// deleting.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/dataset_url.hpp"

namespace morvenic_api {

inline constexpr std::string_view dataset_connect_path = "/api/dataset/connect";
inline constexpr std::string_view authorization_check_path = "/api/authz/check/";
inline constexpr const char* delete_permission_refusal =
    "You do not have permission to delete this dataset. Users with admin permission can delete datasets.";

// Creates at `destination` a dataset whose "main" links to `source`,
// registers it with the platform when `destination` is the platform's, and
// returns it opened read-only ("Creating linked dataset").
async::promise<std::shared_ptr<read_only_dataset>> link(const std::string& source, const std::string& destination,
                                                        storage::credentials_map creds,
                                                        const std::optional<std::string>& token);

// Registers the dataset stored at `src_path` with the platform under the
// organisation `org_id` (and the name `ds_name`, the credentials key
// `creds_key` when given), then opens "tw://" + the id the platform made for
// it for writing ("Connecting dataset").
async::promise<std::shared_ptr<dataset>> connect(const std::string& src_path, const std::string& org_id,
                                                 const std::optional<std::string>& ds_name,
                                                 const std::optional<std::string>& creds_key,
                                                 const std::optional<std::string>& token, dataset::deleter release);

// Removes the platform registration of the dataset at the platform path
// `url` ("Disconnecting dataset"); `backend::incorrect_vek_path_error` from
// the call for any other URL.
async::promise<void> disconnect(const std::string& url, const std::optional<std::string>& token);

// Deletes the dataset at `url`. A platform-hosted one needs the caller's
// admin permission on its organisation (`backend::permission_denied_error`
// otherwise, before anything is removed) and is disconnected afterwards.
async::promise<void> delete_dataset(const std::string& url, storage::credentials_map creds,
                                    const std::optional<std::string>& token);

// The storage part of a deletion, then the disconnect of a platform-hosted
// dataset: the first `_meta` commit goes first, so that a deletion cut short
// leaves a location that no longer counts as a dataset, then the commit-id
// counters, then everything under the location; the process-wide read
// caches are emptied. A location without commit-log objects holds no
// dataset and nothing there is removed.
async::promise<void> delete_dataset_storage(const storage::versioned_url& url, storage::credentials_map creds,
                                            platform_context context);

} // namespace morvenic_api
