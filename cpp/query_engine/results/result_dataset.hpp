#pragma once

#include <memory>
#include <utility>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_engine/results/result_conversion.hpp"

namespace morvenic {
class data_container;
class dataset;
} // namespace morvenic

namespace query_engine {

using result_view_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// Opens the branch "main" of the new dataset `created` yields, adds one
// column per result column, appends the rows (when there are any), commits,
// and yields a view of the branch that keeps the dataset and its container
// alive. The dataset is opened on the main queue; it is then filled and
// committed wherever its steps find it ready (the query's worker, when the
// engine is through and the dataset was made meanwhile), since no other
// handle can reach it yet. A failure of any step (or of the dataset's
// creation) fails the returned promise and later steps do not run.
// The new dataset is the caller's alone: no other writer may reach its log
// until the view is handed out, so the commit takes the state it installed
// without reading the log again, and no file was ever stored in its branch,
// so the commit claims its id without reading a counter or listing. A
// small result's last holder hands its teardown to another thread (see
// dropped_results.hpp).
result_view_promise assemble_result_dataset(async::promise<std::shared_ptr<morvenic::dataset>> created,
                                            std::shared_ptr<const materialized_columns> result);

// A new dataset in a private in-memory store, filled by
// `assemble_result_dataset`. Nothing is written to persistent storage.
result_view_promise make_result_dataset(std::shared_ptr<const materialized_columns> result);

// A new, empty result dataset with its branch "main" opened.
using result_target = std::pair<std::shared_ptr<morvenic::dataset>, std::shared_ptr<morvenic::data_container>>;

// Creates the dataset of `make_result_dataset` and opens its branch, on the
// main queue, so that a query can have both made while the engine runs. The
// one returned was made ahead, while the query before ran, when that was
// within a second; the next query's is started before this returns (see
// result_dataset_ahead.hpp).
async::promise<result_target> prepare_result_dataset();

// The same in two calls, for a caller that hands the dataset to a query's
// worker before the main queue is woken: the first takes it and leaves the
// next query's to the second, which starts it unless a take meanwhile did.
async::promise<result_target> prepare_result_dataset_deferring_next();
void prepare_next_result_dataset() noexcept;

// Drops the result dataset made ahead and makes no more ahead: later
// queries make their own. Destroys the dropped results still waiting to be
// torn down, and from then on a dropped result is destroyed where it is
// dropped. Called once the interpreter exits.
void stop_preparing_result_datasets() noexcept;

// The steps of `assemble_result_dataset` after the branch is open: adds the
// columns, appends the rows, commits and yields the owning view. A failure of
// `target` fails the returned promise. `target` holds a new dataset, as
// `assemble_result_dataset` takes one.
result_view_promise fill_result_dataset(async::promise<result_target> target,
                                        std::shared_ptr<const materialized_columns> result);

} // namespace query_engine
