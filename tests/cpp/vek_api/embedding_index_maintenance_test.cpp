/*
 * Checks what adding, updating, removing and unloading rows do to the cached data file and the
 * nearest-neighbour indexes of an embedding column. The first test covers only the planning step
 * that assigns changed rows to partitions. The tests after it build a state over the fixture's
 * rows, fill the cache, apply a change and look at the files on disk and at search answers.
 * Expected answers are computed in the test from a plain copy of the rows, so they do not depend
 * on the index code. The last test runs loading, maintenance and unloading from three threads at
 * once.
 */
#include "vek_api/embedding_index_fixture.hpp"

#include <stdexcept>
#include <thread>

#include "nd/kinds/raw_data_array.hpp"
#include "vdb_v3/partition_list.hpp"
#include "vek/errors.hpp"
#include "vek_api/index_cache_files.hpp"

namespace {

using namespace embedding_fixture;
using vek_api::impl::index_operation;

// The plan has one entry and one slice per touched partition, and the two lists run in parallel.
// An entry names the changed rows, while its slice covers the partition's whole new extent. Adding
// rows 150 to 170 to a partition that starts at 100 gives 21 changed rows but a slice of 71.
TEST(partition_update_plan, changes_the_partitions_that_hold_the_rows)
{
    const std::vector<vdb_v3::impl::partition_metadata> partitions{{"part_0", 0, 100}, {"part_1", 100, 150}};
    const auto data = random_rows(400, 3);
    const auto vectors = array_of(data.data(), 400);
    struct entry {
        std::string name;
        std::vector<std::int64_t> rows;
        std::uint64_t slice_rows;
    };
    const auto range = [](std::int64_t first, std::int64_t end) {
        std::vector<std::int64_t> out;
        for (auto r = first; r < end; ++r) {
            out.push_back(r);
        }
        return out;
    };
    struct row {
        std::string what;
        index_operation op;
        std::vector<std::int64_t> rows;
        std::vector<entry> expected;
    };
    // Partitions here hold 100 rows: adding 150 to 349 puts 50 into part_1, which brings it to
    // 100, then 100 into part_2 and the last 50 into part_3. The update lists 120 before 5, yet
    // the plan comes out in partition order. Rows that no partition holds are dropped from an
    // update without an error.
    const std::vector<row> rows{
        {"added rows fill the last partition",
         index_operation::add,
         range(150, 171),
         {{"part_1", range(150, 171), 71}}},
        {"added rows beyond a full last partition make new ones",
         index_operation::add,
         range(150, 350),
         {{"part_1", range(150, 200), 100}, {"part_2", range(200, 300), 100}, {"part_3", range(300, 350), 50}}},
        {"updated rows change their own partitions",
         index_operation::update,
         {120, 5},
         {{"part_0", {5}, 100}, {"part_1", {120}, 50}}},
        {"updated rows outside every partition change none", index_operation::update, {200, 300}, {}},
        {"no rows change nothing", index_operation::add, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto plan = vek_api::impl::plan_partition_update(vectors, partitions, r.rows, r.op);
        ASSERT_EQ(plan.entries.size(), r.expected.size());
        ASSERT_EQ(plan.slices.size(), r.expected.size());
        for (std::size_t i = 0; i < r.expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(plan.entries[i].name, r.expected[i].name);
            EXPECT_EQ(plan.entries[i].rows, r.expected[i].rows);
            EXPECT_EQ(plan.slices[i].size(), r.expected[i].slice_rows);
        }
    }
    // Slices view the column's rows in place.
    const auto update = vek_api::impl::plan_partition_update(vectors, partitions, {120}, index_operation::update);
    // part_1 starts at row 100, so its slice must begin 100 rows into the column's own buffer;
    // equal addresses rule out a copy.
    EXPECT_EQ(update.slices[0].data().data(), vectors.data().data() + 100 * dimension * sizeof(float));
    // These operations are refused by an exception and not by an empty plan, which already stands
    // for a change that touches no partition.
    for (const auto op : {index_operation::none, index_operation::remove}) {
        try {
            (void)vek_api::impl::plan_partition_update(vectors, partitions, {1}, op);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported IndexOperation type.");
        }
    }
}

// hnsw_cos is cached as one file and hnsw_parts as a partition list with a file per partition, so
// a change made through this fixture has to get both layouts right.
class embedding_index_maintenance : public former_embedding {
protected:
    // Loads both indexes and the data file into the cache.
    std::shared_ptr<embedding_index_state> loaded(embedding_column c)
    {
        auto s = state(std::move(c));
        for (const auto* id : {"hnsw_cos", "hnsw_parts"}) {
            EXPECT_TRUE(wait(s->request_index(id)));
        }
        return s;
    }

    // Waits for every entry; the ids in order.
    static std::vector<std::string> settle(const vek_api::impl::index_updates& updates)
    {
        std::vector<std::string> ids;
        // Taking the entries by reference and moving each promise out uses the updates up: they
        // can be settled once, and a test that wants the changed index itself must take it from
        // the entry instead.
        for (auto& [id, changed] : *updates) {
            ids.push_back(id);
            EXPECT_TRUE(wait(std::move(changed))) << id;
        }
        return ids;
    }

    std::vector<float> data_file_rows() const
    {
        const auto a = nd::load_array((tensor_cache() / "data").string(), false);
        const auto bytes = a.data();
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }

    static std::vector<float> marker(float value) { return std::vector<float>(dimension, value); }
};

TEST_F(embedding_index_maintenance, added_rows_reach_the_data_file_and_every_index)
{
    const auto added = random_rows(3, 99);
    auto c = column();
    // New values reach the state through this callback, so the check inside it fixes which row
    // numbers are asked for; 240 is the first number past the fixture's rows.
    c.read_rows = [added](std::vector<std::int64_t> listed) {
        EXPECT_EQ(listed, (std::vector<std::int64_t>{240, 241, 242}));
        return async::make_fulfilled_promise(array_of(added.data(), 3));
    };
    const auto s = loaded(std::move(c));
    const auto updates = wait(s->add_vectors({240, 241, 242}));
    EXPECT_EQ(settle(updates), (std::vector<std::string>{"hnsw_cos", "hnsw_parts"}));

    auto all = rows_;
    all.insert(all.end(), added.begin(), added.end());
    EXPECT_EQ(data_file_rows(), all);
    // The partition list gained a partition for rows past the full last one.
    const auto list = vdb_v3::impl::read_partition_list(
        vek_api::impl::read_json_file(tensor_cache() / "vdb_indexes" / "hnsw_parts_partition_metadata"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].name, "part_2");
    EXPECT_EQ(list[2].start, 240u);
    EXPECT_EQ(list[2].end, 243u);

    // The changed indexes were not kept: reloaded from the rewritten cache
    // files, they find the new rows.
    for (const auto& [id, metric] : std::vector<std::pair<std::string, int>>{{"hnsw_cos", 3}, {"hnsw_parts", 1}}) {
        SCOPED_TRACE(id);
        const auto index = wait(s->request_index(id));
        for (std::size_t r = 0; r < 3; ++r) {
            // Querying with the added rows themselves makes a stale index show, since it could not
            // name rows 240 to 242.
            const float* query = added.data() + r * dimension;
            EXPECT_EQ(search(*index, query, 5), exact_nearest(all, query, 5, metric));
        }
    }
    // Counted after the reloads, so an index fetched from storage instead of the rewritten cache
    // would raise the number.
    EXPECT_EQ(s->storage_reads(), 4u);
}

TEST_F(embedding_index_maintenance, updated_values_are_paired_with_their_own_rows)
{
    auto c = column();
    c.read_rows = [](std::vector<std::int64_t> listed) {
        // The values of the rows asked for, in the order asked.
        std::vector<float> values;
        // Row 7 gets 700 in every element, row 2 gets 200 and row 130 gets 13000. The value
        // depends on the row number alone, so the test holds for any order in which the state
        // asks, but fails if the answer is paired with rows in another order.
        for (const auto row : listed) {
            const auto m = marker(static_cast<float>(row) * 100.0f);
            values.insert(values.end(), m.begin(), m.end());
        }
        return async::make_fulfilled_promise(array_of(values.data(), listed.size()));
    };
    const auto s = loaded(std::move(c));
    settle(wait(s->update_vectors({7, 2, 130})));

    auto expected = rows_;
    for (const std::int64_t row : {7, 2, 130}) {
        const auto m = marker(static_cast<float>(row) * 100.0f);
        std::copy(m.begin(), m.end(), expected.begin() + row * dimension);
    }
    EXPECT_EQ(data_file_rows(), expected);
    // The three markers are multiples of one all-ones vector, so this search needs an index whose
    // metric takes length into account.
    const auto index = wait(s->request_index("hnsw_parts"));
    for (const std::int64_t row : {7, 2, 130}) {
        SCOPED_TRACE(row);
        const auto query = marker(static_cast<float>(row) * 100.0f);
        EXPECT_EQ(search(*index, query.data(), 1), std::vector<long>{row});
    }
}

TEST_F(embedding_index_maintenance, removed_rows_leave_the_data_file_and_every_index)
{
    const auto s = loaded(column());
    // Rows of both partitions, listed out of order.
    const auto updates = wait(s->remove_vectors({130, 3, 1}));
    auto expected = rows_;
    // Erasing from the highest row down keeps the lower offsets valid. With row 1 erased first,
    // row 3 would sit at position 2 and the wrong row would go.
    for (const std::int64_t row : {130, 3, 1}) {
        expected.erase(expected.begin() + row * dimension, expected.begin() + (row + 1) * dimension);
    }
    EXPECT_EQ(data_file_rows(), expected);

    // The rows behind a removed one move down: the changed indexes, and the
    // ones reloaded from their rewritten cache files, answer by the new row
    // numbers.
    const std::vector<std::pair<std::string, int>> metrics{{"hnsw_cos", 3}, {"hnsw_parts", 1}};
    ASSERT_EQ(updates->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE((*updates)[i].first);
        EXPECT_EQ((*updates)[i].first, metrics[i].first);
        const auto changed = wait(std::move((*updates)[i].second));
        const auto reloaded = wait(s->request_index(metrics[i].first));
        // These are row numbers after the removal: 0 is unchanged, 2 was row 4, 128 was row 131,
        // 200 was row 203 and 236, the last, was row 239. They cover shifts of zero, two and three
        // rows on both sides of the partition boundary.
        for (const std::size_t row : {0u, 2u, 128u, 200u, 236u}) {
            SCOPED_TRACE(row);
            const float* query = expected.data() + row * dimension;
            const auto truth = exact_nearest(expected, query, 5, metrics[i].second);
            EXPECT_EQ(search(*changed, query, 5), truth);
            EXPECT_EQ(search(*reloaded, query, 5), truth);
        }
    }
    const auto list = vdb_v3::impl::read_partition_list(
        vek_api::impl::read_json_file(tensor_cache() / "vdb_indexes" / "hnsw_parts_partition_metadata"));
    ASSERT_EQ(list.size(), 2u);
    // Rows 1 and 3 leave the first partition, 120 - 2 = 118. Row 130 leaves the second, which now
    // starts at 118 and ends at 240 - 3 = 237, so no gap opens between the two.
    EXPECT_EQ(list[0].end, 118u);
    EXPECT_EQ(list[1].start, 118u);
    EXPECT_EQ(list[1].end, 237u);

    // A row beyond the file is refused by the call and changes nothing.
    EXPECT_THROW((void)s->remove_vectors({100000}), std::exception);
    EXPECT_EQ(data_file_rows(), expected);
}

TEST_F(embedding_index_maintenance, a_tensor_without_indexes_still_rewrites_its_data_file)
{
    auto c = column();
    c.vdb_indexes.clear();
    const auto added = random_rows(1, 5);
    c.read_rows = [added](std::vector<std::int64_t>) {
        return async::make_fulfilled_promise(array_of(added.data(), 1));
    };
    const auto s = state(std::move(c));
    // With no index to request, asking for the tensor data is what puts the data file in the
    // cache.
    ASSERT_EQ(wait(s->request_tensor_data()).size(), row_count);
    EXPECT_TRUE(wait(s->add_vectors({240}))->empty());
    EXPECT_EQ(data_file_rows().size(), (row_count + 1) * dimension);
}

TEST_F(embedding_index_maintenance, unloading_deletes_the_files_and_keeps_what_is_in_memory)
{
    const auto s = loaded(column());
    ASSERT_TRUE(s->cached_row(0));
    const auto kept = wait(s->request_index("hnsw_cos"));
    s->unload_caches();
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tensor_cache())) {
        left.push_back(e.path().lexically_relative(tensor_cache()).string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"vdb_indexes"});
    // In memory the index and the mapped rows stay usable.
    auto again = s->request_index("hnsw_cos");
    // Ready without waiting, and the same pointer as before: the request is answered from memory
    // and does not load again.
    ASSERT_TRUE(again.is_ready());
    EXPECT_EQ(again.get(), kept);
    const float* query = rows_.data() + 9 * dimension;
    EXPECT_EQ(search(*kept, query, 3), exact_nearest(rows_, query, 3, 3));
    ASSERT_TRUE(s->cached_row(9));
    EXPECT_EQ(std::memcmp(s->cached_row(9)->data().data(), query, dimension * sizeof(float)), 0);
    // A second unload finds nothing; a new state downloads again.
    EXPECT_NO_THROW(s->unload_caches());
    const auto fresh = state();
    ASSERT_TRUE(wait(fresh->request_index("hnsw_parts")));
    EXPECT_EQ(fresh->storage_reads(), 3u);
    // Without a cache there is nothing to unload.
    EXPECT_NO_THROW(uncached_state()->unload_caches());
}

TEST_F(embedding_index_maintenance, unloading_stops_at_a_cached_list_that_names_a_missing_partition)
{
    const auto s = loaded(column());
    const auto cached = tensor_cache() / "vdb_indexes";
    fs::remove(cached / "hnsw_parts_part_0");
    EXPECT_THROW(s->unload_caches(), std::runtime_error);
    // The data file and hnsw_cos are already gone when the exception comes, while the list and
    // part_1 remain. The list must not be deleted ahead of the partitions it names, or their names
    // would be lost.
    EXPECT_FALSE(fs::exists(tensor_cache() / "data"));
    EXPECT_FALSE(fs::exists(cached / "hnsw_cos"));
    EXPECT_TRUE(fs::exists(cached / "hnsw_parts_partition_metadata"));
    EXPECT_TRUE(fs::exists(cached / "hnsw_parts_part_1"));
}

TEST_F(embedding_index_maintenance, requests_while_another_thread_unloads_stay_consistent)
{
    auto c = column();
    c.read_rows = [](std::vector<std::int64_t>) { return async::make_fulfilled_promise(array_of(nullptr, 0)); };
    // Nothing is loaded yet: the first loads race with the unloading too.
    const auto s = state(std::move(c));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    const auto requester = [&](const char* id) {
        for (int i = 0; i < 40; ++i) {
            // Exceptions are caught inside the thread, because one leaving a thread function would
            // end the process.
            try {
                if (!wait(s->request_index(id))) {
                    ++failures;
                }
                // A maintenance step without rows drops what is kept and
                // reloads and rewrites every index.
                if (i % 8 == 0) {
                    settle(wait(s->add_vectors({})));
                }
                const auto data = wait(s->request_tensor_data());
                if (data.size() != row_count) {
                    ++failures;
                }
                // A row may be absent at this moment, which is fine; a row that is returned with
                // the wrong length counts as a failure.
                if (const auto row = s->cached_row(i % static_cast<int>(row_count)); row && row->size() != dimension) {
                    ++failures;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        }
    };
    std::thread unloader([&] {
        while (!stop.load()) {
            try {
                s->unload_caches();
            } catch (const std::exception&) {
                // A list read while a stream rewrites the cache may name a
                // file that is already gone: unloading stops there.
            }
            std::this_thread::yield();
        }
    });
    std::thread a(requester, "hnsw_cos");
    std::thread b(requester, "hnsw_parts");
    // The requesters are joined before stop is set, so unloading can go on for as long as they
    // run. All three threads use locals by reference and must end before this function returns.
    a.join();
    b.join();
    stop = true;
    unloader.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
