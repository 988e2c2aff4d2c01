// A JOIN of two committed datasets of 1,000,000 rows each on an int64 key
// (each key on about one row of each side, in random order), run by our
// executor for the inner and the full kind, and the merge alone over two
// ready key caches. Prints the seconds of the best run and the joined rows.
// The datasets live in memory.
//
//   build/bench/bench_sqx_join [rows] [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_bench_support.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/functions/join_merge.hpp"

namespace {

using namespace query_bench;

// The keys 0..rows-1 shuffled, a tenth of them replaced by random keys, so
// that some keys repeat and some have no partner.
std::vector<std::int64_t> make_keys(std::int64_t rows, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<std::int64_t> keys(static_cast<std::size_t>(rows));
    std::iota(keys.begin(), keys.end(), std::int64_t{0});
    std::shuffle(keys.begin(), keys.end(), random);
    std::uniform_int_distribution<std::int64_t> any(0, rows - 1);
    for (std::size_t i = 0; i < keys.size(); i += 10) {
        keys[i] = any(random);
    }
    return keys;
}

nd::array int_column(const std::vector<std::int64_t>& values)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{static_cast<std::int64_t>(values.size())});
}

std::string make_dataset(const std::string& url, const std::string& rows_name, const std::vector<std::int64_t>& keys)
{
    const auto int64 = morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
    morvenic_api::schema_map schema{{"k", int64}, {rows_name, int64}};
    std::vector<std::int64_t> rows(keys.size());
    std::iota(rows.begin(), rows.end(), std::int64_t{0});
    std::map<std::string, nd::array> values;
    values.emplace("k", int_column(keys));
    values.emplace(rows_name, int_column(rows));
    return make_committed_dataset(url, schema, std::move(values));
}

sqx::impl::order_cache cache_of(const std::vector<std::int64_t>& keys)
{
    sqx::impl::order_cache cache;
    cache.records.reserve(keys.size());
    cache.positions.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto& record = cache.records.emplace_back();
        record.value.emplace<std::int64_t>(keys[i]);
        record.row = static_cast<long>(i);
        cache.positions.push_back(static_cast<std::int64_t>(i));
    }
    sqx::impl::sort_positions(cache.records, cache.positions);
    return cache;
}

} // namespace

int main(int argc, char** argv)
{
    const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

    start_process_services();

    const auto left_keys = make_keys(rows, 1);
    const auto right_keys = make_keys(rows, 2);
    const std::string left = make_dataset("mem://bench-sqx-join-left/", "l", left_keys);
    const std::string right = make_dataset("mem://bench-sqx-join-right/", "r", right_keys);

    for (const char* kind : {"JOIN", "FULL JOIN"}) {
        const std::string text =
            "SELECT a.l, b.r FROM \"" + left + "\" AS a " + kind + " \"" + right + "\" AS b ON a.k = b.k";
        std::int64_t got = 0;
        const double s = best_seconds(
            repeats, [&] { return read_result(*wait(sqx::query(text, sqx::options{}, {}))); }, got);
        std::printf("%-10s %lld x %lld rows: %8.3f s, %lld joined rows\n", kind, static_cast<long long>(rows),
                    static_cast<long long>(rows), s, static_cast<long long>(got));
    }

    const auto lc = cache_of(left_keys);
    const auto rc = cache_of(right_keys);
    std::int64_t got = 0;
    const double s = best_seconds(
        repeats, [&] { return static_cast<std::int64_t>(sqx::impl::merge_join(lc, rc, 1).first.size()); }, got);
    std::printf("merge alone (full) : %8.3f s, %lld joined rows\n", s, static_cast<long long>(got));
    return 0;
}
