// The first read of a fresh in-memory result: a small result's rows are
// read, and its chunk decoded, on the calling thread, so the read is done
// when it returns without a trip to the main queue or a worker; a large
// result still reads as written; a read its store refuses fails with the
// store's error, and the next read answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/main_queue.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/queue.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "engine_fixture.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_core/datafile/datafile_removed.hpp"
#include "nd/values/json_conversion.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

using query_engine_test::await;

// A main queue of the test's own that the calling thread is not on: a read
// that took a trip to the main queue would not be done when it returns.
class main_queue_elsewhere {
public:
    main_queue_elsewhere() : previous_(async::current_main_queue())
    {
        async::set_current_main_queue(async::main_queue());
    }
    ~main_queue_elsewhere() { async::set_current_main_queue(std::move(previous_)); }
    main_queue_elsewhere(const main_queue_elsewhere&) = delete;
    main_queue_elsewhere& operator=(const main_queue_elsewhere&) = delete;

private:
    async::queue previous_;
};

class result_first_reads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }

    // The result of `sql` in a dataset over a new store, kept in `store`,
    // whose reads are answered where they are asked, as a query's result is
    // made.
    std::shared_ptr<heimdall::dataset_view> result_of(const std::string& sql)
    {
        store = std::make_shared<storage::memory_store>();
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        auto writer = std::make_shared<storage::memory_writer>(store, "", storage::settings_map{},
                                                               storage::memory_reads::at_once);
        auto created = async::post_to_main_queue([writer] { return morvenic::dataset::create(writer); });
        return await(
            query_engine::assemble_result_dataset(std::move(created), query_engine::materialize_result(*result)));
    }

    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
    std::shared_ptr<storage::memory_store> store;
};

struct small_case {
    const char* sql;
    const char* rows;
};

TEST_F(result_first_reads, a_small_first_read_is_done_on_the_calling_thread)
{
    const small_case cases[] = {
        {"SELECT i::BIGINT AS v FROM range(1) t(i)", "[0]"},
        {"SELECT (i * 7 - 9)::BIGINT AS v FROM range(3) t(i)", "[-9,-2,5]"},
        {"SELECT (i - 2)::INTEGER AS v FROM range(4) t(i)", "[-2,-1,0,1]"},
        {"SELECT (i * 300)::SMALLINT AS v FROM range(3) t(i)", "[0,300,600]"},
        {"SELECT (i - 128)::TINYINT AS v FROM range(2) t(i)", "[-128,-127]"},
        {"SELECT (18446744073709551615 - i)::UBIGINT AS v FROM range(2) t(i)",
         "[18446744073709551615,18446744073709551614]"},
        {"SELECT (i / 4)::DOUBLE AS v FROM range(3) t(i)", "[0.0,0.25,0.5]"},
        {"SELECT (i * 1.5)::FLOAT AS v FROM range(3) t(i)", "[0.0,1.5,3.0]"},
        {"SELECT i % 2 = 1 AS v FROM range(3) t(i)", "[false,true,false]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto view = result_of(c.sql);
        ASSERT_EQ(view->columns_count(), 1);
        auto column = view->get_column_view(0);
        const auto rows = view->size();
        async::promise<nd::array> read;
        {
            const main_queue_elsewhere elsewhere;
            ASSERT_FALSE(async::is_main_thread());
            read = column->request_range(0, rows, {}, nullptr);
            ASSERT_TRUE(read.is_ready());
        }
        EXPECT_EQ(nd::to_json(await(std::move(read))).dump(), c.rows);
    }
}

TEST_F(result_first_reads, a_result_too_large_to_decode_inline_reads_as_written)
{
    // 20000 numbers of 8 bytes: a chunk past the bound of an inline decode.
    auto view = result_of("SELECT (i * 3)::BIGINT AS v FROM range(20000) t(i)");
    const auto values = await(view->get_column_view(0)->request_range(0, view->size(), {}, nullptr));
    ASSERT_EQ(values.size(), 20000u);
    for (const std::int64_t row : {0, 1, 8191, 8192, 19999}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(values[static_cast<std::uint64_t>(row)].value<std::int64_t>(0), 3 * row);
    }
}

TEST_F(result_first_reads, a_first_read_the_store_refuses_fails_and_the_next_read_answers)
{
    auto view = result_of("SELECT (i + 40)::BIGINT AS v FROM range(3) t(i)");
    auto column = view->get_column_view(0);
    // Every stored object is taken away for the first read and put back.
    storage::memory_store::map_type kept;
    store->write([&](storage::memory_store::map_type& map) { kept.swap(map); });
    ASSERT_FALSE(kept.empty());
    // The store's refusal is told as the datafile gone from under the read.
    EXPECT_THROW(await(column->request_range(0, 3, {}, nullptr)), morvenic_core::datafile_removed);
    store->write([&](storage::memory_store::map_type& map) { map.swap(kept); });
    EXPECT_EQ(nd::to_json(await(column->request_range(0, 3, {}, nullptr))).dump(), "[40,41,42]");
    EXPECT_EQ(nd::to_json(await(column->request_range(1, 3, {}, nullptr))).dump(), "[41,42]");
}

} // namespace
