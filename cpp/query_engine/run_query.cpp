#include "query_engine/run_query.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "base/trace_context.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "query_engine/query_queue.hpp"

namespace query_engine {

namespace {

// The session runs the engine on the worker; the returned promise is the
// result dataset's, assembled afterwards without holding the worker.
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

} // namespace

result_promise run_query(std::shared_ptr<heimdall::dataset_view> view, const std::string& query,
                         const std::string& view_name)
{
    return submit([view = std::move(view), query, view_name]() { return open_session(view, query, view_name); });
}

result_promise run_resolved_query(const std::string& query, table_resolver resolver)
{
    return submit([query, resolver = std::move(resolver)]() mutable {
        return open_replacement_session(query, std::move(resolver));
    });
}

} // namespace query_engine
