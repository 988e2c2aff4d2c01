#pragma once

// Moving a dataset's stored state between locations: push, pull and copy.

#include <memory>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic_api {

// Pushes this dataset's history into the existing copy of it at `url` (its
// "@" suffix ignored). `token` becomes the "token" entry of `creds`. Refused
// with `morvenic::push_exception` while the dataset has uncommitted changes.
async::promise<void> push(std::shared_ptr<dataset> ds, const std::string& url, storage::credentials_map creds,
                          const std::optional<std::string>& token);
// The same for a read-only dataset, which has nothing uncommitted.
async::promise<void> push(std::shared_ptr<read_only_dataset> ds, const std::string& url, storage::credentials_map creds,
                          const std::optional<std::string>& token);
// Pushes `view` onto an opened writer inside a "Pushing dataset" span.
async::promise<void> push_view(std::shared_ptr<morvenic::dataset_view> view, std::shared_ptr<storage::writer> writer);

// Brings the history of the dataset at `url` into this dataset's location,
// then refreshes this dataset. Refused while it has uncommitted changes.
async::promise<void> pull(std::shared_ptr<dataset> ds, const std::string& url, storage::credentials_map creds,
                          const std::optional<std::string>& token);

// The two locations of a copy and their credentials.
struct copy_request {
    std::string source;
    std::string destination;
    storage::credentials_map source_creds;
    storage::credentials_map destination_creds;
};

// Copies every stored object of the source location to the same paths at the
// destination, in the order `plan_copy` gives (copy_plan.hpp): the
// destination answers as a dataset only once the copy is whole. It must be
// empty or an unfinished copy of this source, which the copy then completes:
// `storage::storage_other_error` "cannot copy {}, location is not empty"
// otherwise, before anything is written. Opens neither dataset.
async::promise<void> copy(copy_request request);
// The copy between two opened ends: lists both, plans and copies as `copy`
// does. Lock objects of the source's commit log are left behind, so one
// that its writer deletes between the listing and the read fails nothing;
// any other listed object that cannot be read fails the copy with the
// store's error.
async::promise<void> copy_objects(std::shared_ptr<storage::reader> source,
                                  std::shared_ptr<storage::writer> destination);

} // namespace morvenic_api
