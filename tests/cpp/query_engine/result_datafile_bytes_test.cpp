// A result's datafiles are the bytes the general writing of the same rows
// stores: its columns, appended whole where the result is made, are cut and
// encoded as the same rows appended to a shared container and committed as
// any other writer's are (one by one, or whole for a nullable number
// column), over a table of column types and row shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "engine_fixture.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

using query_engine_test::await;

struct private_store {
    std::shared_ptr<storage::memory_store> store = std::make_shared<storage::memory_store>();
    std::shared_ptr<storage::memory_writer> writer =
        std::make_shared<storage::memory_writer>(store, "", storage::settings_map{}, storage::memory_reads::at_once);
};

// The stored bytes of every datafile of the branch's commits, per column
// name in the order the commits list them.
std::map<std::string, std::vector<std::string>> datafile_bytes(const morvenic::data_container& container,
                                                               const storage::memory_store& store)
{
    std::map<std::uint32_t, std::string> names;
    for (std::int32_t i = 0; i < container.columns_count(); ++i) {
        const auto column = std::dynamic_pointer_cast<morvenic::column_view>(container.get_column_view(i));
        names[column->id()] = column->name();
    }
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& commit : morvlog::history_commits(*container.snapshot())) {
        for (const auto& operation : commit->operations) {
            const auto* block = dynamic_cast<const morvenic::impl::add_block_op*>(operation.get());
            if (block == nullptr) {
                continue;
            }
            for (const auto& datafile : block->datafiles) {
                const std::string path = datafile->path;
                const auto bytes = store.read([&](const auto& map) {
                    const auto found = map.find(path);
                    if (found == map.end()) {
                        throw std::runtime_error("no stored object " + path);
                    }
                    const auto& buffer = found->second.second;
                    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
                });
                out[names.at(block->columnId)].push_back(bytes);
            }
        }
    }
    return out;
}

class result_datafile_bytes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }

    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

TEST_F(result_datafile_bytes, a_result_stores_the_bytes_the_general_writing_of_its_rows_stores)
{
    const char* const cases[] = {
        // Numbers, booleans and times of many rows, a first piece and more.
        "SELECT i::BIGINT AS id, i::INTEGER AS n, (i * 0.5)::DOUBLE AS d, (i * 0.25)::FLOAT AS f, "
        "i % 3 = 0 AS b, TIMESTAMP '2024-01-02 03:04:05' + i * INTERVAL 1 SECOND AS ts FROM range(5000) t(i)",
        // Texts: empty, multi-byte, longer than an inline value, NULL.
        "SELECT CASE i % 5 WHEN 0 THEN '' WHEN 1 THEN 'é漢字' || i WHEN 2 THEN NULL "
        "WHEN 3 THEN repeat('a longer text ', 1 + i % 7) ELSE 'r' || i END AS t FROM range(300) t(i)",
        "SELECT repeat('x', 1 + i % 90) AS t, i::BIGINT AS id FROM range(3000) t(i)",
        "SELECT NULL::VARCHAR AS t FROM range(4)",
        "SELECT '' AS t FROM range(3)",
        // One row, no rows.
        "SELECT 7::BIGINT AS id, 'x' AS t, NULL::DOUBLE AS d",
        "SELECT 1::BIGINT AS id, 'y' AS t WHERE false",
        // NULL numbers.
        "SELECT CASE WHEN i % 3 = 0 THEN NULL ELSE i END::BIGINT AS n, "
        "CASE WHEN i % 4 = 1 THEN NULL ELSE i * 1.5 END::DOUBLE AS d FROM range(50) t(i)",
        // Lists, documents, blobs.
        "SELECT [i, i + 1] AS l, CASE WHEN i % 2 = 0 THEN [] ELSE [i * 0.5] END AS v FROM range(20) t(i)",
        "SELECT ('{\"a\": ' || i || ', \"s\": \"é\"}')::JSON AS j FROM range(10) t(i)",
        "SELECT encode('b' || i)::BLOB AS b, CASE WHEN i = 2 THEN NULL ELSE encode('') END::BLOB AS e "
        "FROM range(5) t(i)",
    };
    for (const char* sql : cases) {
        SCOPED_TRACE(sql);
        auto answer = con.Query(sql);
        ASSERT_FALSE(answer->HasError()) << answer->GetError();
        const auto m = query_engine::materialize_result(*answer);

        private_store made;
        auto ds = await(morvenic::dataset::create_in_new_store(made.writer));
        auto result = await(morvenic::dataset::open_unshared_branch_container(ds, "main"));
        const auto view = await(query_engine::fill_result_dataset(
            async::make_fulfilled_promise(query_engine::result_target{ds, result}), m));
        ASSERT_EQ(view->size(), m->row_count);

        // The general writing: rows one by one into a shared container, and
        // the whole columns appended to one. A nullable number column stores
        // the rows it is given whole as a columnar body of flags and values,
        // and rows given one by one as rows: its bytes are compared with the
        // whole columns'; every other column's with the rows'.
        private_store by_row;
        auto by_row_ds = await(morvenic::dataset::create_in_new_store(by_row.writer));
        auto one_by_one = await(morvenic::dataset::open_branch_container(by_row_ds, "main"));
        private_store whole;
        auto whole_ds = await(morvenic::dataset::create_in_new_store(whole.writer));
        auto appended = await(morvenic::dataset::open_branch_container(whole_ds, "main"));
        for (std::size_t c = 0; c < m->names.size(); ++c) {
            one_by_one->create_column(m->names[c], m->types[c]);
            appended->create_column(m->names[c], m->types[c]);
        }
        for (std::int64_t i = 0; i < m->row_count; ++i) {
            morvenic::data_container::row_values row;
            for (const auto& [name, column] : m->columns) {
                row.emplace(name, column[static_cast<std::uint64_t>(i)]);
            }
            await(one_by_one->append_row(std::move(row)));
        }
        if (m->row_count > 0) {
            await(appended->append_rows(m->columns));
        }
        await(one_by_one->create_transaction());
        await(appended->create_transaction());

        const auto written = datafile_bytes(*result, *made.store);
        const auto rows = datafile_bytes(*one_by_one, *by_row.store);
        const auto columns = datafile_bytes(*appended, *whole.store);
        EXPECT_EQ(written.size(), m->row_count == 0 ? 0 : m->names.size());
        for (std::size_t c = 0; c < m->names.size(); ++c) {
            const auto& name = m->names[c];
            SCOPED_TRACE(name);
            const auto& reference = m->types[c].is_nullable() ? columns : rows;
            const auto mine = written.find(name);
            const auto theirs = reference.find(name);
            ASSERT_EQ(mine == written.end(), theirs == reference.end());
            if (mine != written.end()) {
                EXPECT_EQ(mine->second, theirs->second);
            }
        }
    }
}

} // namespace
