// The prefetcher over stored datasets, in memory and in local files, and
// while other threads commit to the dataset or drop prefetchers mid-flight.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/exceptions.hpp"
#include "morvenic_api/dataset.hpp"
#include "morvenic_api/open.hpp"
#include "prefetch_support.hpp"
#include "support/await_promise.hpp"
#include "support/temp_dir.hpp"

namespace bifrost_test {
namespace {

using test_support::await;

using stored_dataset_prefetch = with_main_queue;

morvenic_core::type int_column()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

nd::array ints_from(std::int64_t begin, std::int64_t end, std::int64_t factor)
{
    icm::vector<std::int64_t> values;
    for (std::int64_t i = begin; i < end; ++i) {
        values.push_back(i * factor);
    }
    return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{end - begin});
}

// A dataset with columns "n" (the row number) and "twice" (twice that),
// rows [0, rows) committed.
std::shared_ptr<morvenic_api::dataset> numbers_dataset(const std::string& url, std::int64_t rows)
{
    storage::credentials_map creds;
    auto ds = await(morvenic_api::create(url, {{"n", int_column()}, {"twice", int_column()}}, creds, std::nullopt,
                                         false, [](morvenic_api::dataset* p) { delete p; }));
    await(ds->append_rows({{"n", ints_from(0, rows, 1)}, {"twice", ints_from(0, rows, 2)}}));
    await(ds->commit("rows"));
    return ds;
}

struct read_back {
    std::vector<std::int64_t> offsets;
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> n;
    std::vector<std::int64_t> twice;
};

read_back read_all(bifrost::async_prefetcher& prefetcher)
{
    read_back out;
    prefetcher.start();
    for (;;) {
        morvenic_core::batch batch;
        try {
            batch = prefetcher.next();
        } catch (const bifrost::stop_iteration&) {
            return out;
        }
        out.offsets.push_back(batch.offset);
        EXPECT_EQ(batch.columns.size(), 2u);
        EXPECT_EQ(batch.columns[0].name, "n");
        EXPECT_EQ(batch.columns[1].name, "twice");
        const auto n = int_values(batch.columns[0].data);
        const auto twice = int_values(batch.columns[1].data);
        out.sizes.push_back(n.size());
        out.n.insert(out.n.end(), n.begin(), n.end());
        out.twice.insert(out.twice.end(), twice.begin(), twice.end());
    }
}

std::string memory_url(const std::string& label)
{
    return "mem://" + label + "-" + base::random_string(12, "0123456789abcdef") + "/";
}

TEST_F(stored_dataset_prefetch, reads_every_row_once_in_order_with_the_short_last_batch)
{
    test_support::temp_dir dir;
    for (const auto& url : {memory_url("prefetch"), dir.root() + "prefetch"}) {
        SCOPED_TRACE(url);
        auto ds = numbers_dataset(url, 25);
        bifrost::async_prefetcher prefetcher(ds, false, 10, true, {}, false, nullptr);
        EXPECT_EQ(prefetcher.size(), 3);
        const auto got = read_all(prefetcher);
        EXPECT_EQ(got.offsets, (std::vector<std::int64_t>{0, 10, 20}));
        EXPECT_EQ(got.sizes, (std::vector<std::size_t>{10, 10, 5}));
        EXPECT_EQ(got.n, row_numbers_list(0, 25));
        std::vector<std::int64_t> doubled;
        for (const auto v : row_numbers_list(0, 25)) {
            doubled.push_back(2 * v);
        }
        EXPECT_EQ(got.twice, doubled);

        // Again from row 0 after a reset.
        prefetcher.reset();
        EXPECT_EQ(read_all(prefetcher).n, row_numbers_list(0, 25));
    }
}

TEST_F(stored_dataset_prefetch, reads_consistently_while_another_thread_commits)
{
    auto ds = numbers_dataset(memory_url("busy"), 40);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::int64_t start = 40; start < 40 + 20 * 30; start += 20) {
            await(ds->append_rows({{"n", ints_from(start, start + 20, 1)}, {"twice", ints_from(start, start + 20, 2)}}));
            await(ds->commit());
        }
        written = true;
    });
    std::thread dropper([&] {
        // Prefetchers destroyed with their batches still queued or reading.
        for (int i = 0; i < 50; ++i) {
            bifrost::async_prefetcher prefetcher(ds, false, 3, true, {}, false, nullptr);
            prefetcher.start();
            if (i % 2 == 0) {
                (void)prefetcher.next_async();
            }
        }
    });
    // Each prefetcher reads the rows its plan saw, in order, whatever is
    // committed meanwhile.
    for (int round = 0; round < 20 || !written.load(); ++round) {
        bifrost::async_prefetcher prefetcher(ds, false, 7, true, {}, false, nullptr);
        const auto got = read_all(prefetcher);
        ASSERT_GE(got.n.size(), 40u);
        ASSERT_EQ(got.n, row_numbers_list(0, static_cast<std::int64_t>(got.n.size())));
    }
    writer.join();
    bifrost::async_prefetcher last(ds, false, 64, true, {}, false, nullptr);
    EXPECT_EQ(read_all(last).n, row_numbers_list(0, 640));
    dropper.join();
}

} // namespace
} // namespace bifrost_test
