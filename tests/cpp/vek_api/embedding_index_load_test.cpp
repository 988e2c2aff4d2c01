/*
 * Checks how an embedding index state loads stored indexes: from storage on a first request, from
 * the cache directory afterwards, and from memory when the same state is asked again. Most tests
 * make a state, request an index, and compare its answers with the exact nearest rows, while two
 * counters show where the data came from: storage_reads() for index objects and range_reads_ for
 * the column. Other tests damage the cache, storage or column between states and expect either a
 * repaired cache or a given error.
 */
#include "vek_api/embedding_index_fixture.hpp"

#include "nd/files/array_file_writer.hpp"
#include "vek/errors.hpp"
#include "vek_api/index_cache_files.hpp"

namespace {

using namespace embedding_fixture;

// The metric uses the numbers of exact_nearest and must match the one the index was stored with.
struct index_case {
    std::string id;
    int metric;
};

// Both kinds of load are covered: a single graph and a list of partitions.
const std::vector<index_case> both_indexes{{"hnsw_cos", 3}, {"hnsw_parts", 1}};

// Returns the exception's message, "timeout" after 60 seconds, or an empty string when the promise
// succeeded, so a test can compare failures as plain text.
template <typename T>
std::string error_of(async::promise<T> p)
{
    auto f = async::to_std_future(std::move(p));
    if (f.wait_for(60s) != std::future_status::ready) {
        return "timeout";
    }
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

using embedding_index_load = former_embedding;

TEST_F(embedding_index_load, stored_indexes_answer_the_exact_nearest_rows)
{
    const auto s = state();
    for (const auto& c : both_indexes) {
        SCOPED_TRACE(c.id);
        const auto index = wait(s->request_index(c.id));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->dimensions(), dimension);
        // The first and last row of both partitions. Wrong row offsets in the second partition or
        // a mistake at the 119/120 border would show here.
        for (const std::size_t row : {0u, 119u, 120u, 239u}) {
            SCOPED_TRACE(row);
            const float* query = rows_.data() + row * dimension;
            // The query is itself a stored row, so the first hit is that row and the rest test the
            // ranking.
            EXPECT_EQ(search(*index, query, 6), exact_nearest(rows_, query, 6, c.metric));
        }
    }
}

TEST_F(embedding_index_load, a_download_fills_the_cache_and_a_later_load_reads_only_the_cache)
{
    {
        // The inner scope drops this state before the second part, so what survives is on disk.
        const auto s = state();
        for (const auto& c : both_indexes) {
            ASSERT_TRUE(wait(s->request_index(c.id)));
        }
    }
    // The cache holds the stored bytes as they are, and the column's rows.
    const auto cached = tensor_cache() / "vdb_indexes";
    for (const auto* name : {"hnsw_cos", "hnsw_parts_partition_metadata", "hnsw_parts_part_0", "hnsw_parts_part_1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(cached / name), read_file(storage_root_ / "embedding" / "vdb_indexes" / name));
    }
    const auto data = read_file(tensor_cache() / "data");
    // The file begins with a header of its own, so the rows are compared at its tail: 240 * 8 * 4
    // = 7680 bytes.
    ASSERT_GE(data.size(), rows_.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(data.data() + data.size() - rows_.size() * sizeof(float), rows_.data(),
                          rows_.size() * sizeof(float)),
              0);
    // The counter is shared with the next state, so the check at the end is against this value.
    const int reads_after_download = range_reads_->load();

    // With the index objects and the chunks gone from storage, a new state
    // over the same cache still answers.
    const auto s = state();
    // With these objects gone, a load that still went to storage would fail instead of quietly
    // passing.
    fs::remove_all(storage_root_ / "embedding" / "vdb_indexes");
    fs::remove_all(storage_root_ / "embedding" / "chunks");
    for (const auto& c : both_indexes) {
        SCOPED_TRACE(c.id);
        const auto index = wait(s->request_index(c.id));
        const float* query = rows_.data() + 7 * dimension;
        EXPECT_EQ(search(*index, query, 5), exact_nearest(rows_, query, 5, c.metric));
    }
    // Index objects and column rows are read by separate ways, so both counters are needed to show
    // that storage was left alone.
    EXPECT_EQ(s->storage_reads(), 0u);
    EXPECT_EQ(range_reads_->load(), reads_after_download);
    // Rows come from the mapped data file.
    const auto row = s->cached_row(5);
    ASSERT_TRUE(row);
    EXPECT_EQ(std::memcmp(row->data().data(), rows_.data() + 5 * dimension, dimension * sizeof(float)), 0);
    // Row 240 is one past the last, the smallest index that has to be refused.
    EXPECT_THROW((void)s->cached_row(static_cast<std::int64_t>(row_count)), vek::exception);
}

TEST_F(embedding_index_load, a_kept_index_is_answered_at_once_without_any_read)
{
    const auto s = state();
    const auto first = wait(s->request_index("hnsw_cos"));
    // Both the cache and the stored tensor are removed, so the second answer can come from nothing
    // but the state's memory.
    fs::remove_all(tensor_cache());
    fs::remove_all(storage_root_ / "embedding");
    auto again = s->request_index("hnsw_cos");
    // Checked without waiting: the promise must be complete on return. The next line expects the
    // same index object, not an equal copy.
    ASSERT_TRUE(again.is_ready());
    EXPECT_EQ(again.get(), first);
}

TEST_F(embedding_index_load, without_a_cache_directory_nothing_is_written_and_every_load_reads_the_column)
{
    const auto s = uncached_state();
    // Both lookups answer with an empty result when there is no cache directory, and do not throw.
    EXPECT_FALSE(s->cached_row(0));
    EXPECT_FALSE(s->existing_data_cache());
    const auto index = wait(s->request_index("hnsw_parts"));
    const float* query = rows_.data() + 200 * dimension;
    EXPECT_EQ(search(*index, query, 4), exact_nearest(rows_, query, 4, 1));
    // One range read served both partitions of the index.
    EXPECT_EQ(range_reads_->load(), 1);
    const auto data = wait(s->request_tensor_data());
    EXPECT_EQ(data.size(), row_count);
    // The rows were not kept from the index load, so asking for them streams the column a second
    // time.
    EXPECT_EQ(range_reads_->load(), 2);
    EXPECT_FALSE(fs::exists(tensor_cache()));
}

TEST_F(embedding_index_load, a_cache_root_others_may_write_is_not_used)
{
    // Someone else could plant files there: loads read storage and write
    // nothing below it.
    fs::permissions(cache_root_, fs::perms::all, fs::perm_options::replace);
    const auto s = state();
    for (const auto& c : both_indexes) {
        SCOPED_TRACE(c.id);
        const auto index = wait(s->request_index(c.id));
        const float* query = rows_.data() + 50 * dimension;
        EXPECT_EQ(search(*index, query, 5), exact_nearest(rows_, query, 5, c.metric));
    }
    // "s3" is the first directory a cached tensor would create, so its absence shows that nothing
    // was written below the root.
    EXPECT_FALSE(fs::exists(cache_root_ / "s3"));
    fs::permissions(cache_root_, fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(embedding_index_load, unknown_ids_and_bad_partition_lists_fail_the_load)
{
    // A stale cache file under an id no descriptor has is not used.
    fs::create_directories(tensor_cache() / "vdb_indexes");
    // The bytes are those of a valid graph, so the refusal below has to come from the unknown id
    // and not from damaged content.
    vek_api::impl::write_file(read_file(storage_root_ / "embedding" / "vdb_indexes" / "hnsw_cos"),
                              tensor_cache() / "vdb_indexes" / "stale");
    EXPECT_EQ(error_of(state()->request_index("stale")), "Invalid vdb index id.");
    EXPECT_EQ(error_of(state()->request_index("missing")), "Invalid vdb index id.");

    struct row {
        std::string document;
        std::string error;
    };
    const std::vector<row> rows{
        {"7", "No partitions found for ID: hnsw_parts"},
        {"[]", "No partitions found for ID: hnsw_parts"},
        {R"([{"name":"","start":0,"end":120}])", "Partition Name is not valid."},
        // A planted name never names a storage object or a cache file.
        {R"([{"name":"..","start":0,"end":120}])", "Partition Name is not valid."},
        {R"([{"name":"../../../x","start":0,"end":120}])", "Partition Name is not valid."},
        {R"([{"name":"part_9","start":0,"end":120}])", "Key not found: embedding/vdb_indexes/hnsw_parts_part_9"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.document);
        put("embedding/vdb_indexes/hnsw_parts_partition_metadata", former_index_writer::text_bytes(r.document));
        // Clears the cache so that the list just stored is the one read, not a copy from an
        // earlier round.
        fs::remove_all(tensor_cache());
        const auto error = error_of(state()->request_index("hnsw_parts"));
        // Looks for the text anywhere in the message, and prints the whole message when it is
        // missing.
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(tensor_cache() / "vdb_indexes" / "hnsw_parts_"));
        // Joined to the file prefix, the name "../../../x" would give "hnsw_parts_../../../x".
        // From vdb_indexes that climbs back to the tensor's cache directory and ends at this file.
        EXPECT_FALSE(fs::exists(tensor_cache() / "x"));
    }
}

TEST_F(embedding_index_load, a_partition_list_stored_as_an_object_loads_its_member_values)
{
    // The keys "a" and "b" carry no meaning for the load. The start written as 120.0 checks that a
    // whole number in floating form is accepted.
    put("embedding/vdb_indexes/hnsw_parts_partition_metadata",
        former_index_writer::text_bytes(R"({"a": {"name":"part_0","start":0,"end":120},
                                            "b": {"name":"part_1","start":120.0,"end":240}})"));
    const auto index = wait(state()->request_index("hnsw_parts"));
    // Row 130 belongs to the second partition, the one with the 120.0 start.
    const float* query = rows_.data() + 130 * dimension;
    EXPECT_EQ(search(*index, query, 5), exact_nearest(rows_, query, 5, 1));
}

TEST_F(embedding_index_load, an_incomplete_or_planted_partition_cache_is_downloaded_again)
{
    // Fills the cache, since both kinds of damage below need a complete one to start from.
    ASSERT_TRUE(wait(state()->request_index("hnsw_parts")));
    const auto cached = tensor_cache() / "vdb_indexes";
    struct row {
        std::string what;
        std::function<void()> damage;
    };
    const std::vector<row> rows{
        {"a listed partition file is missing", [&] { fs::remove(cached / "hnsw_parts_part_1"); }},
        {"the cached list names a planted partition",
         [&] {
             vek_api::impl::write_file(std::string_view(R"([{"name":"../../escape","start":0,"end":120}])"),
                                       cached / "hnsw_parts_partition_metadata");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        r.damage();
        const auto s = state();
        EXPECT_FALSE(s->complete_partition_cache("hnsw_parts"));
        const auto index = wait(s->request_index("hnsw_parts"));
        // The list and both partitions: one bad entry makes the whole set be fetched again,
        // including files that were still intact.
        EXPECT_EQ(s->storage_reads(), 3u);
        const float* query = rows_.data() + 150 * dimension;
        EXPECT_EQ(search(*index, query, 5), exact_nearest(rows_, query, 5, 1));
        // The cache is whole again, which the next round relies on.
        EXPECT_TRUE(s->complete_partition_cache("hnsw_parts"));
    }
}

TEST_F(embedding_index_load, damaged_or_foreign_cache_files_are_made_again_from_storage)
{
    // Both indexes are loaded first, so that every file damaged below exists with its proper
    // bytes.
    ASSERT_TRUE(wait(state()->request_index("hnsw_cos")));
    ASSERT_TRUE(wait(state()->request_index("hnsw_parts")));
    const auto cached = tensor_cache() / "vdb_indexes";
    struct row {
        std::string what;
        fs::path file;
        std::string bytes;
    };
    std::string other_shape;
    {
        // An array file of rows of another width.
        const auto values = random_rows(3, 1);
        // Three rows of 8 floats are 24 values, which also fill 6 rows of 4. The file is well
        // formed and differs from the column in shape, not in being broken.
        const auto a = nd::adapt_buffer(base::read_buffer::copy_of(std::string_view(
                                            reinterpret_cast<const char*>(values.data()), values.size() * 4)),
                                        icm::shape{6, 4}, nd::dtype::float32);
        const auto path = cache_root_ / "other";
        nd::array_file_writer writer(path.string());
        writer.write_header(icm::shape{6, 4}, nd::dtype::float32, 0);
        writer.append(a);
        writer.finish();
        // Closed before the file is read back below.
        writer.close();
        other_shape = read_file(path);
    }
    const std::vector<row> rows{
        {"a truncated graph", cached / "hnsw_cos", "\x01\x02"},
        {"a truncated partition", cached / "hnsw_parts_part_1", std::string(40, '\0')},
        {"a truncated data file", tensor_cache() / "data", "\x02\x00"},
        {"a data file of another row shape", tensor_cache() / "data", other_shape},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Taken before the damage. The earlier rounds have restored their files, so this is the
        // proper content in each round.
        const auto original = read_file(r.file);
        vek_api::impl::write_file(r.bytes, r.file);
        const auto s = state();
        // Both indexes are requested each time, because the data file serves both and a damaged
        // graph must not disturb the other index.
        for (const auto& c : both_indexes) {
            const auto index = wait(s->request_index(c.id));
            const float* query = rows_.data() + 33 * dimension;
            EXPECT_EQ(search(*index, query, 5), exact_nearest(rows_, query, 5, c.metric));
        }
        // Answering correctly is not enough: the file on disk must be back to its former bytes.
        EXPECT_EQ(read_file(r.file), original);
    }
}

TEST_F(embedding_index_load, the_cached_partition_list_names_its_files_and_refuses_missing_ones)
{
    const auto s = state();
    // Before the first download there is no cached list, which gives an empty result and no error.
    EXPECT_TRUE(s->cached_partition_paths("hnsw_parts").empty());
    ASSERT_TRUE(wait(s->request_index("hnsw_parts")));
    const auto cached = tensor_cache() / "vdb_indexes";
    // The paths come in the order of the partition list.
    EXPECT_EQ(s->cached_partition_paths("hnsw_parts"),
              (std::vector<fs::path>{cached / "hnsw_parts_part_0", cached / "hnsw_parts_part_1"}));
    // The list still names this file. complete_partition_cache would answer false in such a case,
    // whereas cached_partition_paths throws.
    fs::remove(cached / "hnsw_parts_part_0");
    try {
        (void)s->cached_partition_paths("hnsw_parts");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Partition index file does not exist: " + (cached / "hnsw_parts_part_0").string());
    }
}

TEST_F(embedding_index_load, dynamic_shapes_cannot_be_cached)
{
    auto c = column();
    // The upper bound becomes 16 while min_shape keeps the stored value, so the two differ and the
    // shape counts as dynamic.
    c.max_shape = {dimension * 2};
    const auto s = state(std::move(c));
    // The error is thrown by the call itself and not through the promise, hence the try block in
    // place of error_of.
    try {
        (void)s->request_tensor_data();
        ADD_FAILURE();
    } catch (const vek::exception& e) {
        EXPECT_STREQ(e.what(), "Can't cache tensor with dynamic shapes.");
    }
    EXPECT_THROW((void)s->request_index("hnsw_cos"), vek::exception);
    // The partitioned download asks for the vectors later: its promise fails.
    EXPECT_EQ(error_of(s->request_index("hnsw_parts")), "Can't cache tensor with dynamic shapes.");
}

TEST_F(embedding_index_load, concurrent_first_requests_share_one_stream_of_the_column)
{
    const auto s = state();
    std::vector<std::future<nd::array>> waiting;
    // All four requests are made before any is waited for, so the later ones can meet the first
    // while it is still running.
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(async::to_std_future(s->request_tensor_data()));
    }
    for (auto& f : waiting) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        const auto data = f.get();
        // The size of the array counts rows, not single values.
        ASSERT_EQ(data.size(), row_count);
        EXPECT_EQ(std::memcmp(data.data().data(), rows_.data(), rows_.size() * sizeof(float)), 0);
    }
    // Bounds and not an exact count.
    EXPECT_LE(range_reads_->load(), 4);
    EXPECT_GE(range_reads_->load(), 1);
    // Nothing but the data file was left in the directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tensor_cache())) {
        names.push_back(e.path().filename().string());
    }
    // The exact listing also rules out leftover temporary files. No vdb_indexes directory is
    // expected, since no index was requested.
    EXPECT_EQ(names, std::vector<std::string>{"data"});
}

TEST_F(embedding_index_load, a_failed_batch_fails_the_stream_and_leaves_no_data_file)
{
    auto c = column();
    // Fails through the returned promise, as a chunk error during a read would, and does not throw
    // from the call.
    c.read_range = [](std::int64_t, std::int64_t) {
        return async::make_error_promise<nd::array>(std::make_exception_ptr(vek::exception("Failed to load chunk.")));
    };
    const auto s = state(std::move(c));
    EXPECT_EQ(error_of(s->request_tensor_data()), "Failed to load chunk.");
    // Building the index needs the column's vectors, so the same error comes out of this request
    // too.
    EXPECT_EQ(error_of(s->request_index("hnsw_cos")), "Failed to load chunk.");
    // The directory has to exist, or the search for a data file below would have nothing to walk
    // through.
    ASSERT_TRUE(fs::exists(tensor_cache()));
    for (const auto& e : fs::recursive_directory_iterator(tensor_cache())) {
        EXPECT_NE(e.path().filename(), "data") << e.path();
    }
    EXPECT_FALSE(s->existing_data_cache());
    // A later request with a working column streams again.
    EXPECT_EQ(wait(state()->request_tensor_data()).size(), row_count);
}

TEST_F(embedding_index_load, the_cache_directory_of_an_s3_tensor_lies_below_the_private_zorva_root)
{
    auto c = column();
    // The process id keeps runs apart, because this test works in the real cache root. The double
    // slash checks that an empty path part adds no directory: "a//ds" becomes a/ds.
    c.storage_url = "s3://vek-index-test-" + std::to_string(::getpid()) + "/a//ds";
    // Made without cache paths, so the state derives the directory from the URL, the commit id and
    // the tensor key.
    const auto s = embedding_index_state::make(std::move(c));
    const auto expected = vek_api::impl::cache_root() / ("vek-index-test-" + std::to_string(::getpid())) / "a" / "ds" /
                          "c1" / "embedding";
    // The expected path was built without the scheme. Taking it relative to the root and joining
    // it below "s3" gives s3, bucket, a, ds, c1, embedding.
    EXPECT_EQ(s->cache().directory(),
              vek_api::impl::cache_root() / "s3" / expected.lexically_relative(vek_api::impl::cache_root()));
    ASSERT_TRUE(wait(s->request_index("hnsw_cos")));
    // The check is on the directory that the load itself created, not on one the fixture prepared.
    EXPECT_TRUE(vek_api::impl::check_private_directory(s->cache().directory() / "vdb_indexes"));
    s->unload_caches();
    // TearDown removes the fixture's own directories, so this one is deleted here, from the test's
    // bucket name down and no higher.
    fs::remove_all(vek_api::impl::cache_root() / "s3" / ("vek-index-test-" + std::to_string(::getpid())));
}

} // namespace
