#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic_api {

using schema_map = std::map<std::string, morvenic_core::type>;

// What the platform needs to know of a dataset URL.
struct platform_context {
    std::string token;
    std::string url;
    std::string version;
    bool is_platform = false;

    static platform_context from_url(const storage::versioned_url& url, const storage::credentials_map& creds);
};

// A new dataset with the branch "main", writable. A platform URL ("tw://",
// "vek://") is registered with the platform before the promise settles.
async::promise<std::shared_ptr<dataset>> create(const std::string& url, storage::credentials_map& creds,
                                                const std::optional<std::string>& token, bool start_logging,
                                                dataset::deleter release);
// The same, with the schema's columns added in "Created initial schema".
async::promise<std::shared_ptr<dataset>> create(const std::string& url, schema_map schema,
                                                storage::credentials_map& creds,
                                                const std::optional<std::string>& token, bool start_logging,
                                                dataset::deleter release);

// An existing dataset, writable, on "main" or on the branch named after "@"
// (which must exist). Linked datasets are refused.
async::promise<std::shared_ptr<dataset>> open(const std::string& url, storage::credentials_map& creds,
                                              const std::optional<std::string>& token, dataset::deleter release);

// Whether a dataset is stored at the URL.
async::promise<bool> exists(const std::string& url, storage::credentials_map& creds,
                            const std::optional<std::string>& token);

// Read-only: "main", or the tag, else the branch, named after "@".
async::promise<std::shared_ptr<read_only_dataset>>
open_read_only(const std::string& url, storage::credentials_map& creds, const std::optional<std::string>& token);
// Read-only "main" over an opened reader of the dataset's root.
async::promise<std::shared_ptr<read_only_dataset>> open_read_only_from_reader(std::shared_ptr<storage::reader> reader);

// The facade over a branch's new container, after the linked-dataset checks
// of a writable open.
async::promise<std::shared_ptr<dataset>> open_continuation(std::shared_ptr<morvenic::dataset> ds,
                                                           std::string branch_key, dataset::deleter release);

// The refusal of a writable open of a linked dataset.
inline constexpr const char* linked_dataset_refusal =
    "Cannot open linked dataset in writable mode. This dataset is a link to another dataset and is read-only. "
    "Please use open_read_only() instead.";

} // namespace morvenic_api
