// A partitioned graph index over the column's vectors mapped from the cache
// file, with that file cut under it: each partition searches a slice of the
// mapping, and a cut leaves zeros there, so a search fails naming the file
// instead of ranking those zeros as rows; once the file is written back and
// the dataset opened again, the index answers the exact nearest rows.
#include "vek_api/embedding_index_fixture.hpp"

#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>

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

// The standard output watched for the line a graph build prints before it
// reads its first vector: that line cuts the file at `cut`, so the cut lands
// after the vectors were mapped and before the build reads them. Installed
// and removed while nothing prints.
class cut_when_a_build_starts final : public std::streambuf {
public:
    cut_when_a_build_starts(fs::path file, off_t cut)
        : file_(std::move(file))
        , cut_(cut)
        , previous_(std::cout.rdbuf(this))
    {
    }
    ~cut_when_a_build_starts() override { std::cout.rdbuf(previous_); }
    cut_when_a_build_starts(const cut_when_a_build_starts&) = delete;
    cut_when_a_build_starts& operator=(const cut_when_a_build_starts&) = delete;

    bool cut() const { return cut_done_.load(); }

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof()) {
            const char one = static_cast<char>(c);
            seen(&one, 1);
        }
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override
    {
        seen(text, n);
        return n;
    }

private:
    void seen(const char* text, std::streamsize n)
    {
        const std::lock_guard lock(mutex_);
        printed_.append(text, static_cast<std::size_t>(n));
        if (!cut_done_ && printed_.find("Creating Index") != std::string::npos) {
            cut_done_ = ::truncate(file_.c_str(), cut_) == 0;
        }
    }

    const fs::path file_;
    const off_t cut_;
    std::streambuf* const previous_;
    std::mutex mutex_;
    std::string printed_;
    std::atomic<bool> cut_done_{false};
};

std::string failure_of(async::promise<index_pointer> p)
{
    auto f = async::to_std_future(std::move(p));
    if (f.wait_for(60s) != std::future_status::ready) {
        return "timeout";
    }
    try {
        (void)f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Graphs built again after a removal, whole or for the partitions that held
// removed rows, read the vectors mapped from the cache file: with the file
// cut under the build, the change fails naming the file and the index's
// cache files stay as they were, rather than holding graphs built over
// zeros.
TEST_F(partitioned_index_cut, a_graph_built_again_over_a_cut_file_fails_and_leaves_its_cache_files)
{
    struct rebuild_case {
        const char* id;
        std::vector<std::string> files;
    };
    const std::vector<rebuild_case> cases{
        {"hnsw_cos", {"hnsw_cos"}},
        {"hnsw_parts", {"hnsw_parts_partition_metadata", "hnsw_parts_part_0", "hnsw_parts_part_1"}},
    };
    const auto data = tensor_cache() / "data";
    const auto cached = tensor_cache() / "vdb_indexes";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto only = column();
        std::erase_if(only.vdb_indexes, [&](const vek::vdb_index_meta& d) { return d.id != c.id; });
        ASSERT_EQ(only.vdb_indexes.size(), 1u);
        const auto s = state(std::move(only));
        ASSERT_EQ(wait(s->request_tensor_data()).size(), row_count);
        ASSERT_TRUE(wait(s->request_index(c.id)));
        std::map<std::string, std::string> before;
        for (const auto& name : c.files) {
            before[name] = read_file(cached / name);
            ASSERT_FALSE(before[name].empty()) << name;
        }
        std::string failure;
        {
            const cut_when_a_build_starts cutter(data, 4096);
            const auto updates = wait(s->remove_vectors({130, 3, 1}));
            ASSERT_EQ(updates->size(), 1u);
            failure = failure_of(std::move((*updates)[0].second));
            EXPECT_TRUE(cutter.cut());
        }
        EXPECT_EQ(failure, "The file '" + data.string() + "' changed while it was mapped.");
        for (const auto& name : c.files) {
            EXPECT_EQ(read_file(cached / name), before[name]) << name;
        }
        fs::remove_all(tensor_cache());
    }
}

} // namespace
