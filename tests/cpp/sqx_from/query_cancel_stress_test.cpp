// Queries over a committed dataset cancelled at random moments from several
// threads while another thread keeps appending to it and committing: every
// cancelled query settles (with its view or as cancelled), none fails, none
// hangs, and the run's tasks that outlive the cancel touch nothing freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/exception.hpp"
#include "from_fixture.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

using namespace std::chrono_literals;

// Starts queries from three threads and cancels them after short random delays while a writer
// thread keeps committing to the same dataset. `make_growing` commits the first rows before any
// thread starts, so each query has data to read, and `ending_of` sorts each cancelled query into
// one of four endings. The endings are tallied per thread and examined after the threads are
// joined. Registration hangs on a static initializer, so repeated calls do the work once.
void register_opener_once()
{
    static const bool registered = [] {
        morvenic_api::register_data_source();
        return true;
    }();
    (void)registered;
}

std::shared_ptr<morvenic_api::dataset> make_growing(const std::string& url, std::int64_t rows)
{
    morvenic_api::schema_map schema;
    schema.emplace("n", int_type());
    storage::credentials_map creds;
    auto ds = await(
        morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    await(ds->append_rows({{"n", int_values(counting(rows))}}));
    await(ds->commit("rows"));
    return ds;
}

// How one cancelled query ended.
enum class ending { view, cancelled, failed, hung };

// Going through a std future gives the wait a time limit, so a query that never settles becomes
// `hung` instead of blocking the test. The cancelled handler must stand before the catch-all, or a
// proper cancel would count as `failed`.
template <typename T>
ending ending_of(async::promise<T>& p)
{
    auto f = async::to_std_future(p);
    if (f.wait_for(30s) != std::future_status::ready) {
        return ending::hung;
    }
    try {
        f.get();
        return ending::view;
    } catch (const async::operation_cancelled&) {
        return ending::cancelled;
    } catch (...) {
        return ending::failed;
    }
}

TEST(query_cancel_stress, queries_cancelled_at_random_moments_while_another_thread_commits)
{
    register_opener_once();
    const std::string url = "mem://cancel-stress-" + base::random_string(12, "0123456789abcdef") + "/";
    auto ds = make_growing(url, 4000);
    const std::string source = "\"" + url + "\"";
    const std::vector<std::string> queries = {
        "SELECT * FROM " + source + " WHERE n % 3 = 0 ORDER BY n DESC LIMIT 50",
        "SELECT * FROM (SELECT * FROM " + source + " WHERE n % 2 = 0) WHERE n > 100",
        "SELECT * FROM " + source + " WHERE n < 10 UNION SELECT * FROM " + source + " WHERE n > 3990",
        "SELECT * FROM " + source + " GROUP BY n HAVING n % 2 = 0",
        "SELECT DISTINCT n % 7 AS m FROM " + source + " WHERE n > 100",
    };

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Starts where the initial rows 0 to 3999 end, so later batches only add larger values of
        // n.
        std::int64_t next = 4000;
        while (writing.load()) {
            await(ds->append_rows({{"n", int_values(counting(64, next))}}));
            await(ds->commit("more"));
            next += 64;
        }
    });

    constexpr int query_threads = 3;
    constexpr int rounds = 40;
    // One map per query thread, sized before the threads start, so each thread counts in its own
    // without a lock.
    std::vector<std::map<ending, int>> endings(query_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < query_threads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed seeds (1, 7920 and 15839) repeat the same delays on each run, though the
            // interleaving of threads still varies.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int round = 0; round < rounds; ++round) {
                // The five queries rotate against a cycle of four rounds, so within the 40 rounds
                // each query is cancelled through both entry points below.
                const auto& text = queries[static_cast<std::size_t>(round) % queries.size()];
                const auto delay = std::chrono::microseconds(random() % 3000);
                if (round % 4 == 3) {
                    // Uncancelled, between the cancelled ones: still whole.
                    const auto view = await(sqx::query(queries[0], sqx::options{}, {}));
                    // Rows 0 to 3999 already hold 1334 multiples of 3, so LIMIT 50 is filled
                    // however much the writer has appended.
                    EXPECT_EQ(heimdall::dataset_length(*view), 50);
                    continue;
                }
                if (round % 2 == 0) {
                    auto running = sqx::query(text, sqx::options{}, {});
                    std::this_thread::sleep_for(delay);
                    running.cancel();
                    ++endings[static_cast<std::size_t>(t)][ending_of(running)];
                } else {
                    // Preparation is awaited before the delay begins, so this cancel is aimed at
                    // the run alone.
                    auto running = await(sqx::prepare_query(text, nullptr, {}))->run();
                    std::this_thread::sleep_for(delay);
                    running.cancel();
                    ++endings[static_cast<std::size_t>(t)][ending_of(running)];
                }
            }
        });
    }
    // The writer is stopped only after the query threads finish, which keeps commits going during
    // all their rounds.
    for (auto& t : threads) {
        t.join();
    }
    writing.store(false);
    writer.join();

    // Counts of `view` and `cancelled` are left unchecked, because a query may finish before its
    // cancel arrives.
    for (const auto& seen : endings) {
        EXPECT_EQ(seen.count(ending::failed), 0u);
        EXPECT_EQ(seen.count(ending::hung), 0u);
    }
}

} // namespace
} // namespace from_test
