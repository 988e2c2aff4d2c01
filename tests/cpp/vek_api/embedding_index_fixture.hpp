/*
 * Random rows serve both as the stored tensor and as the input of a brute-force search, so the
 * tests compare index answers with computed ones and need no fixed numbers. SetUp writes rows and
 * indexes to one temporary directory and makes a second for the cache. column() opens the tensor
 * on first use and wraps it in callbacks, and state() builds an index state from that column and
 * the cache paths. States made in one test share the directories, the opened tensor and the read
 * counter, so a second state acts as a later load over the same files.
 */
#pragma once

// A former-format dataset with one embedding tensor and its stored indexes,
// written by the test writers into a directory, opened by the reader, and
// an embedding index state over it with a private scratch cache.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "vdb_v3/index/index.hpp"
#include "vek/dataset.hpp"
#include "vek/tensor_reader.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/former_index_writer.hpp"

namespace embedding_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vek_api::impl::embedding_column;
using vek_api::impl::embedding_index_state;
using vek_api::impl::index_pointer;

inline constexpr int dimension = 8;

// The rows lie one after the other in a flat vector, row r starting at r * dimension. A fixed seed
// gives the same data on each run of a build.
inline std::vector<float> random_rows(std::size_t rows, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> data(rows * dimension);
    for (auto& x : data) {
        x = value(generator);
    }
    return data;
}

// Copies the values, so the array does not depend on the caller's vector. With a null pointer the
// rows are left as zeros.
inline nd::array array_of(const float* values, std::size_t rows)
{
    std::string bytes(rows * dimension * sizeof(float), '\0');
    if (values != nullptr && !bytes.empty()) {
        std::memcpy(bytes.data(), values, bytes.size());
    }
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)),
                            icm::shape{static_cast<std::int64_t>(rows), dimension}, nd::dtype::float32);
}

// A query has the one-dimensional shape {8}, not a matrix of one row.
inline nd::array query_of(const float* values)
{
    std::string bytes(dimension * sizeof(float), '\0');
    std::memcpy(bytes.data(), values, bytes.size());
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)), icm::shape{dimension}, nd::dtype::float32);
}

// The k nearest rows by a plain double-precision metric (1 squared L2, 3 one
// minus cosine), nearest first.
inline std::vector<long> exact_nearest(const std::vector<float>& rows, const float* query, int k, int metric)
{
    std::vector<std::pair<double, long>> scored;
    for (std::size_t r = 0; r < rows.size() / dimension; ++r) {
        const float* row = rows.data() + r * dimension;
        double l2 = 0, dot = 0, nr = 0, nq = 0;
        for (int i = 0; i < dimension; ++i) {
            // Widened to double before subtracting, so the expected order does not suffer from
            // float rounding.
            l2 += (double{row[i]} - query[i]) * (double{row[i]} - query[i]);
            dot += double{row[i]} * query[i];
            nr += double{row[i]} * row[i];
            nq += double{query[i]} * query[i];
        }
        // For metric 3, a dot product of 6 with squared norms 4 and 9 gives 1 - 6 / 2 / 3 = 0, the
        // distance of two parallel vectors.
        scored.emplace_back(metric == 1 ? l2 : 1.0 - dot / std::sqrt(nr) / std::sqrt(nq), static_cast<long>(r));
    }
    // Pairs compare by distance first and by row number second, so equal distances list the lower
    // row first.
    std::sort(scored.begin(), scored.end());
    std::vector<long> out;
    for (int i = 0; i < k && i < static_cast<int>(scored.size()); ++i) {
        out.push_back(scored[static_cast<std::size_t>(i)].second);
    }
    return out;
}

template <typename T>
T wait(async::promise<T> p)
{
    // A promise that failed rethrows its exception from get(), which ends the calling test.
    auto f = async::to_std_future(std::move(p));
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
}

// Rows nearest first.
inline std::vector<long> search(vdb_v3::index& index, const float* query, int k)
{
    // An ef of 400 is above the 240 stored rows, so the graph search has room for all of them as
    // candidates and can be held to the exact answer.
    index.set_search_params(icm::const_json::parse(R"({"ef": 400})"));
    const auto result = wait(index.search_knn(query_of(query), k, {}));
    std::vector<long> rows;
    // The number of scores tells how many hits came back, so the loop does not assume k of them.
    for (std::size_t i = 0; i < result.scores.typed_data<float>().size(); ++i) {
        rows.push_back(result.rows[static_cast<long>(i)]);
    }
    // The index lists its hits farthest first, while exact_nearest starts with the nearest.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

inline std::string read_file(const fs::path& path)
{
    // A file that can't be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline fs::path fresh_directory(const std::string& what)
{
    // The process id separates test processes running at once, and the counter separates the
    // directories of one process.
    static std::atomic<int> next{0};
    auto path =
        fs::temp_directory_path() / ("vek-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    fs::create_directories(path);
    // A cache root that others may write is refused by the index state, so the directory is set to
    // owner-only access whatever the umask was.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
}

// Rows of the opened tensor, read sample by sample through the reader.
inline async::promise<nd::array> read_tensor_rows(std::shared_ptr<const vek::tensor_reader> tensor,
                                                  std::vector<std::int64_t> rows)
{
    auto [handle, result] = async::make_promise_handle<nd::array>();
    // State shared by the sample callbacks. The mutex guards all of it, left counts the samples
    // still to come, and failed marks that the promise has already been given an exception.
    struct gather {
        std::mutex mutex;
        std::string bytes;
        std::size_t left;
        bool failed = false;
    };
    // Held by shared pointer because callbacks may still run after this function has returned.
    auto state = std::make_shared<gather>();
    state->bytes.assign(rows.size() * dimension * sizeof(float), '\0');
    state->left = rows.size();
    const auto count = static_cast<std::int64_t>(rows.size());
    // Without rows no callback would run and the promise would stay open, so the empty array is
    // set here.
    if (rows.empty()) {
        handle.set_value(array_of(nullptr, 0));
        return std::move(result);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        tensor->request_sample(
            rows[i], [state, handle, i, count](base::read_buffer b, std::vector<std::uint32_t>, std::exception_ptr e) {
                const std::lock_guard lock(state->mutex);
                // The promise can be settled once, so samples arriving after a failure are
                // dropped.
                if (state->failed) {
                    return;
                }
                // A row is 8 floats of 4 bytes. A sample of any size but 32 bytes fails the whole
                // read, which also keeps the copy below inside its slot.
                if (e || b.size() != dimension * sizeof(float)) {
                    state->failed = true;
                    handle.set_exception(e ? e : std::make_exception_ptr(std::runtime_error("short sample")));
                    return;
                }
                // The slot follows from the position in the request, not from the order of
                // arrival: the sample for i = 2 lands at byte 64.
                std::memcpy(state->bytes.data() + i * b.size(), b.data(), b.size());
                // The callback that brings the count to zero is the last writer, so the buffer can
                // be moved out here.
                if (--state->left == 0) {
                    handle.set_value(nd::adapt_buffer(base::read_buffer::adopt(std::move(state->bytes)),
                                                      icm::shape{count, dimension}, nd::dtype::float32));
                }
            });
    }
    return std::move(result);
}

class former_embedding : public ::testing::Test {
protected:
    // The partitions in indexes() cover exactly these rows, so the two must change together.
    static constexpr std::size_t row_count = 240;

    void SetUp() override
    {
        // The queue is process-wide, so the current one is saved before the replacement and put
        // back in TearDown.
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(3));
        rows_ = random_rows(row_count, 11);
        storage_root_ = fresh_directory("storage");
        cache_root_ = fresh_directory("cache");
        write(indexes());
    }

    void TearDown() override
    {
        // The tensor and its checkpoint are released before the queue is switched back and their
        // files are deleted.
        tensor_.reset();
        checkpoint_.reset();
        async::set_general_bg_queue(previous_);
        // With an error code, remove_all reports trouble without throwing, and a directory that a
        // test has already removed does no harm.
        std::error_code ignored;
        fs::remove_all(storage_root_, ignored);
        fs::remove_all(cache_root_, ignored);
    }

    // One index over the whole column and one in two partitions. Ranges are half-open: row 119
    // belongs to part_0 and row 120 to part_1.
    static std::vector<former_index_writer::stored_index> indexes()
    {
        return {{"hnsw_cos", "cosine_similarity", {}},
                {"hnsw_parts", "l2_norm", {{"part_0", 0, 120}, {"part_1", 120, 240}}}};
    }

    // Creates missing directories and replaces an existing file, so tests can also use it to
    // overwrite a stored object.
    void put(const std::string& path, const former_writer::bytes& data)
    {
        const auto file = storage_root_ / path;
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    void write(const std::vector<former_index_writer::stored_index>& stored)
    {
        former_index_writer::write_embedding_tensor(
            [this](const std::string& p, const former_writer::bytes& d) { put(p, d); }, "embedding", rows_, dimension,
            stored, 100);
    }

    // Opens the dataset's first commit and its embedding tensor.
    void open()
    {
        // The steps depend on one another: the dataset files must be loaded before the checkout,
        // and the checkout supplies the checkpoint that the tensor is opened from. A std::promise
        // turns each callback into a blocking wait.
        auto ds = vek::dataset::make(std::make_shared<storage::filesystem_reader>(storage_root_.string() + "/"));
        std::promise<void> loaded;
        ds->load_dataset_files([&] { loaded.set_value(); });
        ASSERT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);
        std::promise<std::shared_ptr<vek::dataset_checkpoint>> out;
        ds->checkout("main", [&](std::shared_ptr<vek::dataset_checkpoint> c, std::exception_ptr) {
            out.set_value(std::move(c));
        });
        // The callback above drops the exception, so a failed checkout shows up as a null
        // checkpoint in the next check.
        checkpoint_ = out.get_future().get();
        ASSERT_TRUE(checkpoint_);
        std::promise<std::shared_ptr<const vek::tensor_reader>> opened;
        vek::tensor_reader::open(checkpoint_, "embedding",
                                 [&](std::shared_ptr<const vek::tensor_reader> t, std::exception_ptr e) {
                                     EXPECT_FALSE(e);
                                     opened.set_value(std::move(t));
                                 });
        tensor_ = opened.get_future().get();
        ASSERT_TRUE(tensor_);
    }

    // The column as the embedding tensor would describe it; every read
    // through it is counted.
    embedding_column column()
    {
        // Opened once per test. Later columns reuse the tensor and its metadata even when files in
        // storage have been changed since.
        if (!tensor_) {
            open();
        }
        embedding_column c;
        c.storage = std::make_shared<storage::filesystem_reader>(storage_root_.string() + "/");
        // The URL names a bucket, but the reads go to the local directory. tensor_cache() spells
        // out the matching cache path.
        c.storage_url = "s3://bucket/ds";
        c.tensor_prefix = "embedding/";
        c.tensor_key = "embedding";
        c.commit_id = "c1";
        c.vdb_indexes = tensor_->meta().vdb_indexes;
        c.dtype = nd::dtype::float32;
        c.min_shape = tensor_->meta().min_shape;
        c.max_shape = tensor_->meta().max_shape;
        const auto length = tensor_->meta().length;
        c.length = [length] { return length; };
        auto tensor = tensor_;
        // The lambdas copy the shared pointers and do not capture the fixture, so they stay valid
        // wherever the state keeps them.
        auto reads = range_reads_;
        c.read_range = [tensor, reads](std::int64_t first, std::int64_t end) {
            // Counts one per range, not per row, and read_rows below leaves the counter alone. The
            // end is exclusive: 2 to 5 reads rows 2, 3 and 4.
            ++*reads;
            std::vector<std::int64_t> listed;
            for (auto r = first; r < end; ++r) {
                listed.push_back(r);
            }
            return read_tensor_rows(tensor, std::move(listed));
        };
        c.read_rows = [tensor](std::vector<std::int64_t> listed) {
            return read_tensor_rows(tensor, std::move(listed));
        };
        return c;
    }

    // Scheme, bucket and path of the URL, then commit id and tensor key. It has to agree with the
    // values set in column().
    fs::path tensor_cache() const { return cache_root_ / "s3" / "bucket" / "ds" / "c1" / "embedding"; }

    std::shared_ptr<embedding_index_state> state(embedding_column c)
    {
        return embedding_index_state::make(std::move(c),
                                           vek_api::impl::tensor_cache_paths(cache_root_, tensor_cache()));
    }
    // A new state on each call, so an index kept in memory by an earlier one is not seen and the
    // load starts from the files.
    std::shared_ptr<embedding_index_state> state() { return state(column()); }
    std::shared_ptr<embedding_index_state> uncached_state()
    {
        // Default-built paths stand for having no cache directory.
        return embedding_index_state::make(column(), vek_api::impl::tensor_cache_paths());
    }

    std::vector<float> rows_;
    fs::path storage_root_;
    fs::path cache_root_;
    // Shared by all columns of one test. Tests that make several states therefore compare with an
    // earlier count, not with zero.
    std::shared_ptr<std::atomic<int>> range_reads_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<vek::dataset_checkpoint> checkpoint_;
    std::shared_ptr<const vek::tensor_reader> tensor_;

private:
    async::queue previous_;
};

} // namespace embedding_fixture
