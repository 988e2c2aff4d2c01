// How the PostgreSQL dialect's helper threads keep up, figures that depend
// on how the machine schedules them and so are no test's business:
//
// - back-to-back queries: how many waited for a database being made or
//   reset rather than finding a spare ready, and how many databases came
//   back reset, with the time per query beside a baseline of the same
//   queries each making its database on the calling thread (measured last,
//   once the helpers are stopped);
// - queries from several threads at once: the same counts;
// - a light plan whose last row is slow to work out: how long before the
//   answer its helper threads had gone, beside the whole query's time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_bench_support.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/query_session.hpp"
#include "query_engine/session/run_query.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "sqx/executor/query_entry.hpp"

namespace {

using query_bench::clock_type;
using query_bench::wait;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::shared_ptr<heimdall::dataset_view> numbers(std::int64_t rows)
{
    const auto url = "mem://bench-engine-scheduling-" + std::to_string(rows) + "/";
    std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
    std::iota(ids.begin(), ids.end(), 0);
    morvenic_api::schema_map schema{
        {"id", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))}};
    std::map<std::string, nd::array> columns;
    columns.emplace("id", nd::impl::make_vector_array_with_shape<std::int64_t>(
                              icm::vector<std::int64_t>(ids.begin(), ids.end()), icm::shape{rows}));
    query_bench::make_committed_dataset(url, schema, std::move(columns));
    return wait(sqx::query("SELECT * FROM \"" + url + "\"", sqx::options{}, {}));
}

// Runs the count queries back to back; the mean milliseconds per query.
double back_to_back(const std::shared_ptr<heimdall::dataset_view>& view, int queries)
{
    const auto start = clock_type::now();
    for (int q = 0; q < queries; ++q) {
        static_cast<void>(wait(query_engine::run_query(
            view, "SELECT count(*) AS n FROM morvenic WHERE id >= " + std::to_string(q), "morvenic")));
    }
    return ms_since(start) / queries;
}

void wait_for_full_pool()
{
    while (query_engine::ready_spare_count() < query_engine::spare_database_target) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void spare_database_row(const std::shared_ptr<heimdall::dataset_view>& view)
{
    constexpr int queries = 200;
    wait_for_full_pool();
    const auto before = query_engine::spare_database_usage();
    const double with_spares = back_to_back(view, queries);
    const auto after = query_engine::spare_database_usage();
    query_engine::stop_spare_databases();
    const double own = back_to_back(view, queries);
    std::printf("%-44s %10s %10s %10s %12s %12s\n", "back-to-back queries (200 over 2,000 rows)", "waited", "reused",
                "own made", "ms/query", "baseline");
    std::printf("%-44s %10llu %10llu %10llu %12.3f %12.3f\n", "", //
                static_cast<unsigned long long>(after.taken_when_made - before.taken_when_made),
                static_cast<unsigned long long>(after.reused - before.reused),
                static_cast<unsigned long long>(after.made_by_query - before.made_by_query), with_spares, own);
    std::printf("  baseline: each query makes its own database on its thread\n");
}

void several_threads_row(const std::shared_ptr<heimdall::dataset_view>& view)
{
    constexpr int threads = 8;
    constexpr int queries_each = 25;
    wait_for_full_pool();
    const auto before = query_engine::spare_database_usage();
    const auto start = clock_type::now();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&view] { static_cast<void>(back_to_back(view, queries_each)); });
    }
    for (auto& thread : running) {
        thread.join();
    }
    const double per_query = ms_since(start) / (threads * queries_each);
    wait_for_full_pool();
    const auto after = query_engine::spare_database_usage();
    std::printf("%-44s %10s %10s %10s %12s\n", "8 threads x 25 queries (2,000 rows)", "waited", "reused", "own made",
                "ms/query");
    std::printf("%-44s %10llu %10llu %10llu %12.3f\n", "", //
                static_cast<unsigned long long>(after.taken_when_made - before.taken_when_made),
                static_cast<unsigned long long>(after.reused - before.reused),
                static_cast<unsigned long long>(after.made_by_query - before.made_by_query), per_query);
}

void light_plan_row(const std::shared_ptr<heimdall::dataset_view>& view, std::int64_t rows)
{
    auto& budget = query_engine::engine_threads();
    const auto sql = "SELECT count(*) AS n, max(CASE WHEN id = " + std::to_string(rows - 1) +
                     " THEN length(md5(repeat('x', id - " + std::to_string(rows - 1) +
                     " + 40000000))) ELSE 0 END) AS m FROM morvenic";
    double best_released = 0;
    double total_at_best = 0;
    for (int round = 0; round < 5; ++round) {
        struct sample {
            clock_type::time_point at;
            std::int32_t in_use;
        };
        std::atomic<bool> answered{false};
        std::vector<sample> samples;
        std::thread watcher([&] {
            while (!answered.load()) {
                samples.push_back({clock_type::now(), budget.in_use()});
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const auto start = clock_type::now();
        static_cast<void>(wait(query_engine::open_session(view, sql, "morvenic")));
        const auto answered_at = clock_type::now();
        answered.store(true);
        watcher.join();
        // From the first sample after the peak with fewer threads in use
        // (and some still) to the answer.
        std::int32_t peak = 0;
        auto fewer_since = clock_type::time_point::max();
        for (const auto& s : samples) {
            if (s.in_use > peak) {
                peak = s.in_use;
                fewer_since = clock_type::time_point::max();
            } else if (peak >= 2 && s.in_use > 0 && s.in_use < peak) {
                fewer_since = std::min(fewer_since, s.at);
            } else {
                fewer_since = clock_type::time_point::max();
            }
        }
        const double released = fewer_since == clock_type::time_point::max()
                                    ? 0.0
                                    : std::chrono::duration<double, std::milli>(answered_at - fewer_since).count();
        if (released >= best_released) {
            best_released = released;
            total_at_best = std::chrono::duration<double, std::milli>(answered_at - start).count();
        }
    }
    std::printf("%-44s %22s %12s\n", "light plan, slow last row (600,000 rows)", "helpers gone (ms)", "query (ms)");
    std::printf("%-44s %22.1f %12.1f\n", "", best_released, total_at_best);
    std::printf("  best of 5: the time before the answer that fewer threads than the peak were in use\n");
}

} // namespace

int main()
{
    query_bench::start_process_services();
    constexpr std::int64_t light_rows = 600'000;
    light_plan_row(numbers(light_rows), light_rows);
    const auto small = numbers(2000);
    several_threads_row(small);
    spare_database_row(small);
    return 0;
}
