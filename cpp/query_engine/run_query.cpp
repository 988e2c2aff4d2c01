#include "query_engine/run_query.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/post_to_main_queue.hpp"
#include "base/trace_context.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "query_engine/query_queue.hpp"
#include "query_engine/result_dataset.hpp"

namespace query_engine {

namespace {

// The session runs the engine on the worker; the returned promise is the
// result dataset's, filled and committed on the worker when the dataset was
// made while the engine ran, else on the main queue once it is.
template <typename Session>
result_promise submit(Session session)
{
    auto trace = base::capture_trace_context();
    auto started = async::run_on_bg_queue(
        query_queue(),
        [session = std::move(session), trace = std::move(trace)]() mutable {
            const auto scope = base::activate_trace_context(trace);
            try {
                return session();
            } catch (const duckdb::Exception& e) {
                // An engine error thrown rather than reported in a result
                // (making a database, say): its text, not its error record.
                throw std::runtime_error(duckdb::ErrorData(e).RawMessage());
            }
        },
        std::numeric_limits<std::int32_t>::max());
    return std::move(started).then([](result_promise&& inner) { return std::move(inner); }, async::targets::here());
}

// Queues `session` with the result dataset it fills, and only then asks the
// main queue to make that dataset: the query's worker wakes while the main
// queue is woken, instead of paying for that wake-up before it starts the
// engine. The dataset is made while the engine runs, as before; a query that
// fails or is cancelled before it runs drops it unused.
template <typename Session>
result_promise submit_with_result_target(Session session)
{
    auto [handle, target] = async::make_promise_handle<result_target>();
    auto running = submit(
        [session = std::move(session), target = std::move(target)]() mutable { return session(std::move(target)); });
    try {
        prepare_result_dataset().then(async::impl::forward_result<result_target>(handle), async::targets::here());
    } catch (...) {
        // The query is queued already: it fails with this error instead of
        // waiting for a dataset nobody makes.
        handle.set_exception(std::current_exception());
    }
    return running;
}

} // namespace

result_promise run_query(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                         const std::string& view_name)
{
    return submit_with_result_target([view = std::move(view), query, view_name](async::promise<result_target> target) {
        // The query reads the view's state of the moment it starts.
        return open_session(view->query_snapshot(), query, view_name, std::move(target));
    });
}

result_promise run_resolved_query(const std::string& query, table_resolver resolver)
{
    return submit_with_result_target(
        [query, resolver = std::move(resolver)](async::promise<result_target> target) mutable {
            // Every dataset the text names is read as it is when the query
            // binds it, as a view handed in is.
            table_resolver snapshots = [resolver = std::move(resolver)](const std::string& name) mutable {
                auto view = resolver(name);
                return view ? view->query_snapshot() : view;
            };
            return open_replacement_session(query, std::move(snapshots), std::move(target));
        });
}

} // namespace query_engine
