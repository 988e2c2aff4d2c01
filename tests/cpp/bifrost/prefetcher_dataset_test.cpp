// The prefetcher over stored datasets, in memory and in local files, and
// while other threads commit to the dataset or drop prefetchers mid-flight.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/eval.hpp"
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
            await(
                ds->append_rows({{"n", ints_from(start, start + 20, 1)}, {"twice", ints_from(start, start + 20, 2)}}));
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

// Four columns of the kinds a training loop reads together: a float32[4]
// vector, an int64 label, a float32 and a text, each a function of the row
// number, so that any row read can be checked on its own.
constexpr std::int64_t vector_width = 4;

float vector_item(std::int64_t row, std::int64_t k)
{
    return static_cast<float>(row) + 0.25f * static_cast<float>(k);
}
float x_of(std::int64_t row)
{
    return static_cast<float>(row) * 0.5f;
}
std::string text_of(std::int64_t row)
{
    return std::string(static_cast<std::size_t>(row % 3), '~') + "w" + std::to_string(row);
}

morvenic_api::dataset::row_values four_column_rows(std::int64_t begin, std::int64_t end)
{
    icm::vector<float> v;
    icm::vector<float> x;
    nd::string_list t;
    for (std::int64_t row = begin; row < end; ++row) {
        for (std::int64_t k = 0; k < vector_width; ++k) {
            v.push_back(vector_item(row, k));
        }
        x.push_back(x_of(row));
        t.push_back(text_of(row));
    }
    return {{"v", nd::impl::make_vector_array_with_shape<float>(std::move(v), icm::shape{end - begin, vector_width})},
            {"label", ints_from(begin, end, 1)},
            {"x", nd::impl::make_vector_array_with_shape<float>(std::move(x), icm::shape{end - begin})},
            {"t", nd::make_string_vector_array(std::move(t))}};
}

std::shared_ptr<morvenic_api::dataset> four_column_dataset(const std::string& url)
{
    storage::credentials_map creds;
    return await(morvenic_api::create(
        url,
        {{"v", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{vector_width}))},
         {"label", int_column()},
         {"x", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{}))},
         {"t", morvenic_core::type::make_text()}},
        creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
}

std::string text_at(const nd::array& texts, std::uint64_t i)
{
    const nd::array one = nd::eval(texts[i]);
    const auto bytes = one.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Checks every row of a batch against the values its row number was written
// with; the rows read, or -1 at the first row that differs.
std::int64_t checked_rows(const morvenic_core::batch& batch)
{
    // The columns in the order the schema lists them, which is by name.
    if (batch.columns.size() != 4 || batch.columns[0].name != "label" || batch.columns[1].name != "t" ||
        batch.columns[2].name != "v" || batch.columns[3].name != "x") {
        ADD_FAILURE() << "the batch does not hold the four columns in order";
        return -1;
    }
    const auto labels = int_values(batch.columns[0].data);
    const auto& t = batch.columns[1].data;
    const auto& v = batch.columns[2].data;
    const auto& x = batch.columns[3].data;
    const auto n = static_cast<std::uint64_t>(labels.size());
    const nd::array vectors = nd::eval(v);
    const auto items = vectors.typed_data<float>();
    // Rows of a vector column may arrive as one block or as a list of rows.
    if (v.size() != n || x.size() != n || t.size() != n || items.size() != n * vector_width) {
        ADD_FAILURE() << "columns of unequal lengths in the batch at row " << batch.offset << ": " << n << " labels, "
                      << v.size() << " vectors of " << items.size() << " items, " << x.size() << " floats, " << t.size()
                      << " texts";
        return -1;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = batch.offset + static_cast<std::int64_t>(i);
        bool same = labels[i] == row && x.value<float>(i) == x_of(row) && text_at(t, i) == text_of(row);
        for (std::int64_t k = 0; k < vector_width; ++k) {
            same = same && items[i * vector_width + static_cast<std::uint64_t>(k)] == vector_item(row, k);
        }
        if (!same) {
            ADD_FAILURE() << "row " << row << " differs from the values written (label " << labels[i] << ", text "
                          << text_at(t, i) << ")";
            return -1;
        }
    }
    return static_cast<std::int64_t>(n);
}

// A pass as the Python loop makes it: while its batch is on its way, the
// consumer prepares the batches the main-queue thread has not begun.
std::int64_t checked_pass(const std::shared_ptr<morvenic_api::dataset>& ds, std::int64_t batch_size)
{
    bifrost::async_prefetcher prefetcher(ds, false, batch_size, true, {}, false, nullptr);
    const auto planned = prefetcher.size();
    prefetcher.start();
    std::int64_t rows = 0;
    for (std::int64_t k = 0; k < planned; ++k) {
        auto taken = prefetcher.next_async();
        while (!taken.is_ready() && prefetcher.prepare_ahead()) {
        }
        const auto batch = await(std::move(taken));
        EXPECT_EQ(batch.offset, rows);
        const auto n = checked_rows(batch);
        if (n < 0) {
            return -1;
        }
        rows += n;
    }
    return rows;
}

TEST_F(stored_dataset_prefetch, batches_of_four_column_kinds_hold_the_rows_written_while_rows_are_committed)
{
    test_support::temp_dir dir;
    for (const auto& url : {dir.root() + "four", memory_url("four")}) {
        SCOPED_TRACE(url);
        auto ds = four_column_dataset(url);
        constexpr std::int64_t first_rows = 300;
        constexpr std::int64_t step = 23;
        constexpr std::int64_t commits = 24;
        await(ds->append_rows(four_column_rows(0, first_rows)));
        await(ds->commit("first rows"));
        std::atomic<bool> written{false};
        std::thread writer([&] {
            // Appended and committed in small steps: a batch may span the
            // end of one datafile and the start of the next.
            for (std::int64_t start = first_rows; start < first_rows + step * commits; start += step) {
                await(ds->append_rows(four_column_rows(start, start + step)));
                await(ds->commit());
            }
            written = true;
        });
        std::atomic<int> failures{0};
        std::thread second_reader([&] {
            while (!written.load()) {
                if (checked_pass(ds, 64) < first_rows) {
                    ++failures;
                    return;
                }
            }
        });
        for (int round = 0; round < 6 || !written.load(); ++round) {
            if (checked_pass(ds, 16 + round % 3 * 7) < first_rows) {
                ++failures;
                break;
            }
        }
        writer.join();
        second_reader.join();
        EXPECT_EQ(failures.load(), 0);
        // Every row, the last batch partial.
        EXPECT_EQ(checked_pass(ds, 256), first_rows + step * commits);
    }
}

} // namespace
} // namespace bifrost_test
