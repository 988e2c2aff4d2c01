#pragma once

// The refresh of a read-only dataset in place and its reopening from the
// state a pickle carries.

#include <memory>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"

namespace morvenic_api {

namespace impl {

// Starts the refresh of the branch's table and the reload of the dataset-wide
// state from the newest snapshot without waiting in between; true when either
// changed. Both views change in place. Run on the main-queue thread, where
// the dataset view rebuilds its branch table. A failure to start either fails
// the promise, as does a failure of either step.
async::promise<bool> refresh_views(std::shared_ptr<morvenic::data_container_view> container,
                                   std::shared_ptr<morvenic::dataset_view> dataset);

} // namespace impl

// The read-only dataset a saved state names: the log opened from its
// "writer" descriptor when it has one, else from its "reader" descriptor
// (neither: `std::invalid_argument` "Invalid JSON for morvlog"), the dataset
// view over that log, and the branch of its "branch_id". Every failure,
// including a missing branch, fails the promise.
async::promise<std::shared_ptr<read_only_dataset>> read_only_dataset_from_state(icm::const_simd_json state);

} // namespace morvenic_api
