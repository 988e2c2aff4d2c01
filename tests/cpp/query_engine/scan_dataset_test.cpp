// morvenic_scan over a dataset written through the dataset API (in memory),
// so that the arrays read are those of real storage.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "scan_test_support.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

constexpr std::int64_t rows = 5000;

std::string label_of(std::int64_t i)
{
    // Mixed lengths: short labels are stored inline, long ones are not, and
    // every 1000th label is empty: a text column that is not nullable holds
    // no missing value, so it reads back as the empty text.
    if (i % 1000 == 999) {
        return "";
    }
    return i % 3 == 0 ? "cat" : (i % 3 == 1 ? "dog" : "a rather long label number " + std::to_string(i % 10));
}

std::shared_ptr<morvenic_api::dataset> written_dataset()
{
    storage::credentials_map creds;
    const auto url = "mem://pgscan-" + base::random_string(12, "0123456789abcdef") + "/";
    auto ds = await(morvenic_api::create(
        url,
        {{"n", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))},
         {"label", morvenic_core::type::make_text()},
         {"emb", morvenic_core::type::make_embedding(2, nd::dtype::float32, morvenic_core::morvenic_index_type::none)}},
        creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    icm::vector<std::int64_t> n;
    nd::string_list labels;
    icm::vector<float> emb;
    for (std::int64_t i = 0; i < rows; ++i) {
        n.push_back(i);
        labels.push_back(label_of(i));
        emb.push_back(static_cast<float>(i));
        emb.push_back(-0.5f);
    }
    await(ds->append_rows({{"n", nd::impl::make_vector_array(std::move(n))},
                           {"label", nd::make_string_vector_array(std::move(labels))},
                           {"emb", nd::impl::make_vector_array_with_shape(std::move(emb), icm::shape{rows, 2})}}));
    await(ds->commit("rows"));
    return ds;
}

using scan_dataset = scan_test::with_main_queue;

TEST_F(scan_dataset, stored_rows_read_back_as_written)
{
    auto ds = written_dataset();
    query_engine::dataset_view_scan_source source(ds, "morvenic");
    scan_test::scan_database db;
    const auto scan = db.expose(source);

    auto counted = db.ok("SELECT count(*), sum(n), count(DISTINCT label) FROM " + scan);
    EXPECT_EQ(counted->GetValue(0, 0).ToString(), "5000");
    EXPECT_EQ(counted->GetValue(1, 0).ToString(), "12497500");
    EXPECT_EQ(counted->GetValue(2, 0).ToString(), "13");

    auto grouped = db.ok("SELECT label, count(*) FROM " + scan + " GROUP BY label ORDER BY label");
    ASSERT_EQ(grouped->RowCount(), 13u);
    EXPECT_EQ(grouped->GetValue(0, 0).ToString(), "");
    EXPECT_FALSE(grouped->GetValue(0, 0).IsNull());
    EXPECT_EQ(grouped->GetValue(1, 0).ToString(), "5");
    EXPECT_EQ(grouped->GetValue(0, 11).ToString(), "cat");
    EXPECT_EQ(grouped->GetValue(1, 11).ToString(), "1665");

    // Every row compared with what was written.
    auto all = db.ok("SELECT n, label, emb FROM " + scan + " ORDER BY n");
    ASSERT_EQ(all->RowCount(), static_cast<duckdb::idx_t>(rows));
    ASSERT_EQ(all->types[2].ToString(), "FLOAT[]");
    for (duckdb::idx_t r = 0; r < static_cast<duckdb::idx_t>(rows); ++r) {
        const auto i = static_cast<std::int64_t>(r);
        ASSERT_EQ(all->GetValue(0, r).GetValue<std::int64_t>(), i);
        const auto label = all->GetValue(1, r);
        ASSERT_FALSE(label.IsNull()) << r;
        ASSERT_EQ(label.GetValue<std::string>(), label_of(i)) << r;
        const auto emb_value = all->GetValue(2, r);
        const auto& emb = duckdb::ListValue::GetChildren(emb_value);
        ASSERT_EQ(emb.size(), 2u);
        ASSERT_EQ(emb[0].GetValue<float>(), static_cast<float>(i));
        ASSERT_EQ(emb[1].GetValue<float>(), -0.5f);
    }

    auto joined =
        db.ok("SELECT count(*) FROM " + scan + " a JOIN " + scan + " b ON a.n = b.n + 1 WHERE a.label = 'cat'");
    EXPECT_EQ(joined->GetValue(0, 0).ToString(), "1664");
    // Filters, the string-list match and the scan alike see the empty texts.
    auto empty = db.ok("SELECT count(*) FILTER (WHERE label = ''), count(*) FILTER (WHERE label IS NULL), min(n) "
                       "FILTER (WHERE label = '') FROM " +
                       scan);
    EXPECT_EQ(empty->GetValue(0, 0).ToString(), "5");
    EXPECT_EQ(empty->GetValue(1, 0).ToString(), "0");
    EXPECT_EQ(empty->GetValue(2, 0).ToString(), "999");
    EXPECT_EQ(db.ok("SELECT count(*) FROM " + scan + " WHERE label = ''")->GetValue(0, 0).ToString(), "5");
}

} // namespace

namespace {

// Scans of a dataset that another thread keeps appending to and committing:
// each scan yields one contiguous run of rows from row 0, never a gap.
TEST_F(scan_dataset, scans_while_another_thread_commits_see_a_prefix)
{
    storage::credentials_map creds;
    const auto url = "mem://pgscan-busy-" + base::random_string(12, "0123456789abcdef") + "/";
    auto ds = await(
        morvenic_api::create(url, {{"n", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))}},
                             creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    auto append = [&](std::int64_t first, std::int64_t count) {
        icm::vector<std::int64_t> n;
        for (std::int64_t i = first; i < first + count; ++i) {
            n.push_back(i);
        }
        await(ds->append_rows({{"n", nd::impl::make_vector_array(std::move(n))}}));
        await(ds->commit());
    };
    append(0, 3000);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::int64_t first = 3000; first < 3000 + 40 * 700; first += 700) {
            append(first, 700);
        }
        written = true;
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            query_engine::dataset_view_scan_source source(ds, "morvenic");
            scan_test::scan_database db;
            const auto scan = db.expose(source);
            for (int round = 0; round < 40 && (round < 5 || !written.load()); ++round) {
                auto result = db.query("SELECT count(n), sum(n), max(n) FROM " + scan);
                if (result->HasError()) {
                    ADD_FAILURE() << result->GetError();
                    ++failures;
                    continue;
                }
                const auto count = result->GetValue(0, 0).GetValue<std::int64_t>();
                const auto sum = result->GetValue(1, 0).GetValue<std::int64_t>();
                const auto max = result->GetValue(2, 0).GetValue<std::int64_t>();
                if (count < 3000 || max != count - 1 || sum != count * (count - 1) / 2) {
                    ADD_FAILURE() << "count " << count << " sum " << sum << " max " << max;
                    ++failures;
                }
            }
        });
    }
    writer.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
