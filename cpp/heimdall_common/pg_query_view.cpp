/*
 * Wraps the result of an SQL query as a chained view over the view it was run on, once the promise
 * of that result is fulfilled.
 */
#include "heimdall_common/pg_query_view.hpp"

#include <utility>

namespace heimdall_common {

pg_query_view::pg_query_view(std::shared_ptr<heimdall::dataset_view> source, std::string query_string,
                             std::shared_ptr<heimdall::dataset_view> result)
    : chained_dataset_view(std::move(source))
    , result_(std::move(result))
{
    // The base class keeps the query text with its dialect and source label; the columns come from
    // result_.
    set_query(std::move(query_string), "pg", "morvenic");
}

async::promise<std::shared_ptr<heimdall::dataset_view>>
make_pg_query_view(std::shared_ptr<heimdall::dataset_view> source, std::string query_string,
                   async::promise<std::shared_ptr<heimdall::dataset_view>> result)
{
    // The continuation owns the source and the text, so both outlive this call while the query is
    // still running.
    return std::move(result).then(
        [source = std::move(source), text = std::move(query_string)](std::shared_ptr<heimdall::dataset_view> view) {
            return std::shared_ptr<heimdall::dataset_view>(
                std::make_shared<pg_query_view>(source, text, std::move(view)));
        },
        async::targets::here());
}

} // namespace heimdall_common
