#include "query_engine/session/run_query.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/queue.hpp"
#include "base/out_of_memory.hpp"
#include "base/trace_context.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "query_engine/point/direct_point_query.hpp"
#include "query_engine/results/dropped_results.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/session/query_queue.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "query_engine/translate/pg_translate.hpp"

namespace query_engine {

namespace {

// The session runs the engine on the worker and hands its result off as
// soon as the result dataset is filled and committed there (or, when the
// dataset was not made yet, on the main queue once it is). While a spare
// database is ready for the caller's next query, the caller is answered
// then, before the session lets go of its sources and hands its database
// back for reset, which the worker does after that; the session announces
// that return first, so a query meanwhile counts the database among those
// being reset and starts no build for it. With no spare ready the caller is
// answered once the database is handed back, so that its next query finds
// the reset under way, as it would have. A database handed back serves
// another query only once its reset is done.
template <typename Session>
result_promise submit(Session session)
{
    auto trace = base::capture_trace_context();
    auto [handle, result] = async::make_promise_handle<std::shared_ptr<heimdall::dataset_view>>();
    // The task settles `result` itself; should the queue drop it unrun, the
    // handle goes with it and the result is cancelled.
    async::run_on_bg_queue(
        query_queue(),
        [session = std::move(session), trace = std::move(trace), handle = handle]() mutable {
            const auto scope = base::activate_trace_context(trace);
            // A query cancelled before its worker took it up does not run.
            if (handle.is_cancelled()) {
                return;
            }
            const auto answer = [&handle](result_promise assembled) {
                assembled.then(async::impl::forward_result<std::shared_ptr<heimdall::dataset_view>>(handle),
                               async::targets::here());
            };
            bool handed_off = false;
            std::optional<result_promise> held;
            // Handed off once the result is on its way: an answer that fails
            // to start leaves the failure to be published below.
            result_handoff hand_off = [&answer, &handed_off, &held](result_promise assembled) {
                if (ready_spare_count() > 0) {
                    answer(std::move(assembled));
                } else {
                    held = std::move(assembled);
                }
                handed_off = true;
            };
            // A failure is published once its handler has ended, as the
            // queues publish theirs.
            std::exception_ptr failure;
            try {
                session(hand_off);
            } catch (const duckdb::Exception& e) {
                // An engine error thrown rather than reported in a result
                // (making a database, say): its text, not its error record.
                const duckdb::ErrorData error(e);
                failure = error.Type() == duckdb::ExceptionType::OUT_OF_MEMORY
                              ? std::make_exception_ptr(base::out_of_memory(error.RawMessage()))
                              : std::make_exception_ptr(std::runtime_error(error.RawMessage()));
            } catch (...) {
                failure = std::current_exception();
            }
            if (held) {
                try {
                    answer(std::move(*held));
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
            } else if (failure && !handed_off) {
                handle.set_exception(std::move(failure));
            }
        },
        std::numeric_limits<std::int32_t>::max());
    return std::move(result);
}

// Takes the result dataset made ahead while the query before ran (or asks
// the main queue to make it), queues `session` with it, and only then has
// the next query's made: the worker starts the engine without waiting for
// the main queue's wake-up, and a query whose rows are ready early need not
// wait for the main queue. The dataset is taken before the session is
// queued so that the worker finds it in hand: taken after, by a caller that
// loses its processor to the worker it woke, the dataset reached the
// session only once the caller ran again, and the fill and the commit then
// ran on the caller's thread. A query that fails or is cancelled before it
// runs drops its dataset unused.
template <typename Session>
result_promise submit_with_result_target(Session session)
{
    auto target = [] {
        try {
            return prepare_result_dataset_deferring_next();
        } catch (...) {
            // The query fails with this error instead of waiting for a
            // dataset nobody makes.
            return async::make_error_promise<result_target>(std::current_exception());
        }
    }();
    auto running = submit([session = std::move(session), target = std::move(target)](result_handoff& hand_off) mutable {
        session(std::move(target), hand_off);
    });
    prepare_next_result_dataset();
    return running;
}

// The answer of a plain point query of the plainest text over `snapshot`,
// read on the calling thread by the scan alone: a query that reads a few
// rows costs less than the wake-ups of a worker and of its caller. The
// database the scan runs in goes back untouched, without a reset. Nothing
// when the text is not of that form or its scan wants more threads (the
// query queue then runs it as any other), or when no database can be had
// here, or the caller is a thread of the process's queues. A failure of the
// scan is the query's.
std::optional<result_promise> answered_here(const std::shared_ptr<heimdall::dataset_view>& snapshot,
                                            const std::string& query, const std::string& view_name)
{
    std::optional<point_query> plainest;
    std::optional<dataset_view_scan_source> source;
    try {
        // A thread of the process's queues may be one the scan's reads
        // wait for (the main queue's among them): it queues the query.
        if (view_name.find('.') != std::string::npos || async::impl::current_thread_queue() != nullptr) {
            return std::nullopt;
        }
        source.emplace(snapshot, view_name);
        plainest = recognise_point_query_text(translate_pg_query(query), *source, view_name);
    } catch (...) {
        // The queued query reports the text's own errors.
        return std::nullopt;
    }
    if (!plainest) {
        return std::nullopt;
    }
    std::optional<session_database> database;
    try {
        database.emplace(take_session_database());
    } catch (...) {
        return std::nullopt;
    }
    std::shared_ptr<materialized_columns> columns;
    try {
        columns = answer_point_query(*database->connection().context, *source, *plainest);
    } catch (...) {
        // Reset, or destroyed, as after any failed query.
        retire_session_database(std::move(*database));
        return async::make_error_promise<std::shared_ptr<heimdall::dataset_view>>(std::current_exception());
    }
    return_untouched_session_database(std::move(*database));
    if (!columns) {
        return std::nullopt;
    }
    try {
        auto target = prepare_result_dataset_deferring_next();
        prepare_next_result_dataset();
        // The result is filled and committed here, not on the main queue
        // that makes its dataset: queries of several threads at once, most
        // finding no dataset made ahead for them, would otherwise all be
        // filled and committed there, one after another.
        auto opened = async::to_std_future(std::move(target)).get();
        return fill_result_dataset(async::make_fulfilled_promise(std::move(opened)), std::move(columns));
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<heimdall::dataset_view>>(std::current_exception());
    }
}

result_promise start_query(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                           const std::string& view_name, point_query_place place)
{
    // The query reads the view's state of the moment it starts.
    std::shared_ptr<heimdall::dataset_view> snapshot;
    try {
        snapshot = view->query_snapshot();
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<heimdall::dataset_view>>(std::current_exception());
    }
    if (place == point_query_place::caller) {
        if (auto answer = answered_here(snapshot, query, view_name)) {
            return std::move(*answer);
        }
    }
    return submit_with_result_target([snapshot = std::move(snapshot), query,
                                      view_name](async::promise<result_target> target, result_handoff& hand_off) {
        open_session(snapshot, query, view_name, std::move(target), hand_off);
    });
}

} // namespace

result_promise run_query(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                         const std::string& view_name, point_query_place place)
{
    auto started = start_query(std::move(view), query, view_name, place);
    // The results this thread dropped before are torn down once the query
    // is answered or under way: a queued query's engine works meanwhile.
    destroy_results_dropped_here();
    return started;
}

result_promise run_resolved_query(const std::string& query, table_resolver resolver)
{
    auto started =
        submit_with_result_target([query, resolver = std::move(resolver)](async::promise<result_target> target,
                                                                          result_handoff& hand_off) mutable {
            // Every dataset the text names is read as it is when the query
            // binds it, as a view handed in is.
            table_resolver snapshots = [resolver = std::move(resolver)](const std::string& name) mutable {
                auto view = resolver(name);
                return view ? view->query_snapshot() : view;
            };
            open_replacement_session(query, std::move(snapshots), std::move(target), hand_off);
        });
    destroy_results_dropped_here();
    return started;
}

} // namespace query_engine
