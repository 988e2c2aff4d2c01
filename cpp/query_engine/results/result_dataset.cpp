#include "query_engine/results/result_dataset.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/post_to_main_queue.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "query_engine/results/dropped_results.hpp"
#include "query_engine/results/result_dataset_ahead.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace query_engine {

namespace {

using async::targets::here;
using async::targets::main_queue;
using container_ptr = std::shared_ptr<morvenic::data_container>;
using dataset_ptr = std::shared_ptr<morvenic::dataset>;

// The view points at the container's dataset and owns both the dataset and
// the container: dropping its last copy releases them, then and there for a
// large result, at the dropping thread's next query for a small one (see
// dropped_results.hpp).
std::shared_ptr<heimdall::dataset_view> owning_view(dataset_ptr ds, container_ptr container, bool small)
{
    struct owners final : dropped_result {
        owners(dataset_ptr d, container_ptr c) : ds(std::move(d)), container(std::move(c)) {}
        dataset_ptr ds;
        container_ptr container;
    };
    heimdall::dataset* shown = container.get();
    const auto drop = [small](owners* dropped) {
        std::unique_ptr<dropped_result> result(dropped);
        if (small) {
            result = defer_dropped_result(std::move(result));
        }
        // Not taken: destroyed here.
    };
    std::shared_ptr<owners> held(new owners(std::move(ds), std::move(container)), drop);
    return std::shared_ptr<heimdall::dataset_view>(std::move(held), shown);
}

// Whether the result's teardown may wait for a query's worker: few cells,
// each a number, a boolean or a time. A text, blob or list cell may be of
// any size, and its memory is given back when the result is dropped. Nor
// do a few short texts wait: freed on another thread, their many small
// blocks were measured to slow the caller's next queries more than their
// teardown costs it, the two threads then meeting in the allocator's locks.
bool small_result(const materialized_columns& result)
{
    const auto columns = std::max<std::int64_t>(static_cast<std::int64_t>(result.names.size()), 1);
    if (result.row_count > dropped_results::defer_rows_limit / columns) {
        return false;
    }
    return std::all_of(result.columns.begin(), result.columns.end(), [](const auto& named) {
        const nd::array& column = named.second;
        return nd::is_numeric(column.dtype()) && !column.is_dynamic() && column.shape().size() <= 1;
    });
}

async::promise<void> fill(const container_ptr& container, const materialized_columns& result)
{
    // Most results are read and dropped without their statistics being
    // looked at: they are computed on the first read instead.
    container->set_statistics_on_first_read(true);
    for (std::size_t i = 0; i < result.names.size(); ++i) {
        container->create_column(result.names[i], result.types[i]);
    }
    if (result.row_count == 0) {
        return async::make_fulfilled_void();
    }
    return container->append_rows(result.columns);
}

// Commits the result. Its store is private and nothing else holds the
// dataset yet, so no one can have renamed or deleted the branch: the
// commit skips reading the dataset's records to confirm it. The check is
// taken when the commit starts and is back in place for any later commit.
// For the same reason no other writer can have committed to the branch,
// so the container takes the state its commit installed without listing
// the log again; a later commit, made once the view is handed out, reads
// the log as every commit does. The store was made for the result, so no
// file was ever stored in its branch: the commit's claim of an id creates
// the branch's counter without reading it or listing the branch. Nor does
// the commit run the light compaction: a lone commit never folds, and the
// mode is back in place for the commits made on the result afterwards.
async::promise<void> commit_without_identity_check(morvenic::data_container& container)
{
    auto identity = container.identity_name_source();
    container.confirm_branch_identity(nullptr);
    const auto compaction = container.compaction_mode();
    container.set_compaction_mode(morvenic::compaction_mode::off);
    struct restore {
        morvenic::data_container& container;
        std::shared_ptr<const morvenic::data_container::branch_name_source>& identity;
        morvenic::compaction_mode compaction;
        ~restore()
        {
            container.set_compaction_mode(compaction);
            container.confirm_branch_identity(std::move(identity));
        }
    } const restored{container, identity, compaction};
    return container.create_sole_writer_transaction(std::nullopt, true);
}

async::promise<result_target> open_main_branch(async::promise<dataset_ptr> created)
{
    return std::move(created).then(
        [](dataset_ptr ds) {
            auto opened = morvenic::dataset::open_branch_container(ds, "main");
            return std::move(opened).then(
                [ds](container_ptr container) {
                    return result_target{ds, container};
                },
                here());
        },
        main_queue());
}

// The same for the dataset `prepare_result_dataset` has just made in a store
// of its own: the branch holds no file yet, so its empty state is taken
// without listing it or reading its counter. Nothing but the query holds the
// dataset, so its container is opened unshared: its steps run where they
// complete until the view hands it out.
async::promise<result_target> open_new_main_branch(async::promise<dataset_ptr> created)
{
    return std::move(created).then(
        [](dataset_ptr ds) {
            auto opened = morvenic::dataset::open_unshared_branch_container(ds, "main");
            return std::move(opened).then(
                [ds](container_ptr container) {
                    return result_target{ds, container};
                },
                here());
        },
        main_queue());
}

// Runs on the main queue.
async::promise<result_target> make_result_target_here()
{
    // The store is the result's alone: its reads are answered on the thread
    // that asks, without a hop through the storage queue.
    auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                           storage::settings_map{}, storage::memory_reads::at_once);
    // Nobody else holds the store, so the dataset's first commit and its
    // empty branch are taken as written, not read back.
    return open_new_main_branch(morvenic::dataset::create_in_new_store(std::move(writer)));
}

// `count` datasets made in one main-queue task: one wake-up of the main
// queue for them all.
std::vector<async::promise<result_target>> make_result_targets(std::size_t count)
{
    std::vector<async::handle_base<result_target>> handles;
    std::vector<async::promise<result_target>> made;
    handles.reserve(count);
    made.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto [handle, promise] = async::make_promise_handle<result_target>();
        handles.push_back(std::move(handle));
        made.push_back(std::move(promise));
    }
    auto trip = async::post_to_main_queue([handles = std::move(handles)]() mutable {
        for (auto& handle : handles) {
            try {
                make_result_target_here().then(async::impl::forward_result<result_target>(handle), here());
            } catch (...) {
                handle.set_exception(std::current_exception());
            }
        }
    });
    // Each making reports through its own promise; the trip's own outcome
    // tells nothing more.
    static_cast<void>(trip);
    return made;
}

// How long a result dataset made ahead serves a query: queries that follow
// each other within it find theirs made, and the creation time its first
// commit records is never older than that before the query.
constexpr std::chrono::seconds result_dataset_lifetime{1};

// How many result datasets one making ahead makes: the queries of a run
// wake the main queue once for that many of them.
constexpr std::size_t result_datasets_per_making = 4;

// Never destroyed: its last dataset is dropped at the interpreter's exit
// (`stop_preparing_result_datasets`), not when the library unloads.
result_dataset_ahead& datasets_ahead()
{
    static auto* const ahead =
        new result_dataset_ahead(&make_result_targets, result_datasets_per_making, result_dataset_lifetime);
    return *ahead;
}

} // namespace

result_view_promise fill_result_dataset(async::promise<result_target> target,
                                        std::shared_ptr<const materialized_columns> result)
{
    // The dataset is the result's alone until the view is handed out: its
    // container, when opened unshared, is filled and committed where its
    // steps find it ready (on the query's worker, once the engine is done
    // and the dataset was made meanwhile), without a trip to the main queue
    // for any step; the view hands it out shared.
    return std::move(target).then(
        [result](result_target opened) {
            auto [ds, container] = std::move(opened);
            return fill(container, *result)
                .then([container] { return commit_without_identity_check(*container); }, here())
                .then(
                    [ds, container, small = small_result(*result)] {
                        container->share();
                        return owning_view(ds, container, small);
                    },
                    here());
        },
        here());
}

result_view_promise assemble_result_dataset(async::promise<dataset_ptr> created,
                                            std::shared_ptr<const materialized_columns> result)
{
    return fill_result_dataset(open_main_branch(std::move(created)), std::move(result));
}

async::promise<result_target> prepare_result_dataset()
{
    return datasets_ahead().take();
}

async::promise<result_target> prepare_result_dataset_deferring_next()
{
    return datasets_ahead().take_deferring_next();
}

void prepare_next_result_dataset() noexcept
{
    datasets_ahead().make_deferred();
}

void stop_preparing_result_datasets() noexcept
{
    datasets_ahead().stop();
    close_dropped_results();
}

result_view_promise make_result_dataset(std::shared_ptr<const materialized_columns> result)
{
    return fill_result_dataset(prepare_result_dataset(), std::move(result));
}

} // namespace query_engine
