#pragma once

// What the query benchmarks share: the process set-up a query needs, a
// blocking wait, committed in-memory datasets, reading a whole result and
// the best of several runs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/system_resources.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvlog/operations/registration.hpp"

namespace query_bench {

using clock_type = std::chrono::steady_clock;

template <typename T>
T wait(async::promise<T> p)
{
    return async::to_std_future(std::move(p)).get();
}

// The queues and registrations a query over a dataset URL needs.
inline void start_process_services()
{
    async::set_general_bg_queue(async::bg_queue(std::max(4, base::cpu_count())));
    async::set_current_main_queue(async::main_queue());
    morvenic::impl::register_operations();
    morvenic_api::register_data_source();
}

// Creates the dataset at `url`, appends `rows` and commits them.
inline std::string make_committed_dataset(const std::string& url, const morvenic_api::schema_map& schema,
                                          std::map<std::string, nd::array> rows)
{
    storage::credentials_map creds;
    auto ds =
        wait(morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    wait(ds->append_rows(std::move(rows)));
    wait(ds->commit("bench rows"));
    return url;
}

// Reads every row of the result, so a query is measured up to rows a
// caller holds, as a baseline's materialised result is.
inline std::int64_t read_result(const heimdall::dataset_view& view)
{
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < view.columns_count(); ++i) {
        auto column = view.get_column_view(i);
        const auto values = wait(column->request_range(0, column->size(), storage::fetch_options{}, nullptr));
        rows = std::max<std::int64_t>(rows, static_cast<std::int64_t>(values.size()));
    }
    return rows;
}

// Best of `repeats` runs, in seconds; `run` returns the result's row count.
inline double best_seconds(int repeats, const std::function<std::int64_t()>& run, std::int64_t& result_rows)
{
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = clock_type::now();
        result_rows = run();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    return best;
}

} // namespace query_bench
