// A partitioned graph index over the column's vectors mapped from the cache
// file, with that file cut under it: each partition searches a slice of the
// mapping, and a cut leaves zeros there, so a search fails naming the file
// instead of ranking those zeros as rows; once the file is written back and
// the dataset opened again, the index answers the exact nearest rows.
#include "vek_api/embedding_index_fixture.hpp"

#include "base/map_file.hpp"
#include "vdb_v3/index/hnsw_index.hpp"

namespace {

using namespace embedding_fixture;

using partitioned_index_cut = former_embedding;

// The bytes of an array file of the column's rows, field by field: version
// 2, not dynamic, int64 extents [rows, dimension], float32 elements.
std::string vectors_file(const std::vector<float>& rows)
{
    std::string f;
    const auto put = [&f](const auto value) { f.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(std::uint32_t{2});
    put(std::uint8_t{0});
    put(std::uint8_t{8});
    put(std::uint64_t{2});
    put(static_cast<std::int64_t>(rows.size() / dimension));
    put(std::int64_t{dimension});
    put(std::uint8_t{9});
    put(static_cast<std::uint64_t>(rows.size()));
    f.append(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float));
    return f;
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The text of the search's failure; empty when it answered.
std::string search_failure(vdb_v3::index& index, const float* query, int k)
{
    auto f = async::to_std_future(index.search_knn(query_of(query), k, {}));
    if (f.wait_for(60s) != std::future_status::ready) {
        return "timeout";
    }
    try {
        (void)f.get();
    } catch (const base::mapped_file_changed& e) {
        return e.what();
    }
    return "";
}

TEST_F(partitioned_index_cut, a_search_over_cut_partition_slices_fails_naming_the_file)
{
    const auto file = vectors_file(rows_);
    struct cut_case {
        const char* name;
        std::size_t cut;
    };
    const std::vector<cut_case> cases{{"at a page", 4096}, {"at half", file.size() / 2}, {"to nothing", 0}};
    // Rows of both partitions, at their ends.
    const std::vector<std::size_t> queries{0, 119, 120, 239};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = tensor_cache() / "data";
        {
            const auto s = state();
            ASSERT_EQ(s->cache().data(), data);
            ASSERT_TRUE(s->cache().prepare(data));
            write_file(data, file);
            const auto index = wait(s->request_index("hnsw_parts"));
            ASSERT_TRUE(index);
            ASSERT_NE(dynamic_cast<const vdb_v3::hnsw_index&>(*index).partitioned(), nullptr);
            for (const auto row : queries) {
                const float* query = rows_.data() + row * dimension;
                EXPECT_EQ(search(*index, query, 6), exact_nearest(rows_, query, 6, 1)) << row;
            }
            // The index searched the planted file's mapping.
            EXPECT_EQ(read_file(data), file);

            ASSERT_EQ(::truncate(data.c_str(), static_cast<off_t>(c.cut)), 0);
            for (const auto row : queries) {
                EXPECT_EQ(search_failure(*index, rows_.data() + row * dimension, 6),
                          "The file '" + data.string() + "' changed while it was mapped.")
                    << row;
            }
        }
        write_file(data, file);
        const auto reopened = state();
        const auto index = wait(reopened->request_index("hnsw_parts"));
        for (const auto row : queries) {
            const float* query = rows_.data() + row * dimension;
            EXPECT_EQ(search(*index, query, 6), exact_nearest(rows_, query, 6, 1)) << row;
        }
        EXPECT_EQ(read_file(data), file);
    }
}

} // namespace
