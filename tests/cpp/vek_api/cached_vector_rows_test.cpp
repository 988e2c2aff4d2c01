/*
 * Checks when rows of an embedding column are served from the cached vector file and when from the
 * stored chunk. Each test opens a small dataset, takes the column's index state and has a file
 * placed at the cache's data path: through array_file_writer, field by field, or by the column's
 * own whole-tensor read. Where the source matters, the file's values are shifted by 1000, so a
 * single value tells where it came from. The cache directory is on disk and outlives the dataset,
 * so the tests remove it when they finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "nd/files/array_file_writer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/open.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/url_dataset.hpp"

namespace {

using namespace std::chrono_literals;
using former_fixtures::wait_for;
using former_writer::bytes;
using former_writer::sample;

// These must agree with the literal "length": 4 and the shapes [3] in the tensor meta below.
constexpr std::uint32_t rows = 4;
constexpr std::uint32_t dim = 3;

// Row r, element k of the stored chunk: r + k / 8; of a cached file: the
// same plus `offset`, so the two sources cannot be mistaken.
float value_at(std::uint32_t r, std::uint32_t k, float offset)
{
    // Row 2, element 1 is 2.125 in the chunk and 1002.125 in a file. Eighths of this size are
    // exact in a float, so values may even be compared with != further down.
    return offset + static_cast<float>(r) + static_cast<float>(k) / 8;
}

// A former dataset in memory with one embedding tensor of `rows` rows.
std::string write_embedding_dataset()
{
    // The store is local and only its url is returned, so the tests reach the data through the url
    // after this object has gone.
    const former_fixtures::url_dataset store("cached-rows");
    const auto& url = store.url;
    const auto put = [&](const std::string& path, const bytes& data) { store.put(path, data); };
    const auto text = [](const std::string& t) { return bytes(t.begin(), t.end()); };
    put("dataset_meta.json", text(R"({"tensors": ["vectors"], "hidden_tensors": []})"));
    put("vectors/tensor_meta.json", text(R"({"htype": "embedding", "dtype": "float32", "length": 4,
        "min_shape": [3], "max_shape": [3], "sample_compression": null, "chunk_compression": null,
        "version": "2.8.1"})"));
    std::vector<sample> samples;
    for (std::uint32_t r = 0; r < rows; ++r) {
        bytes data(dim * 4);
        for (std::uint32_t k = 0; k < dim; ++k) {
            const float v = value_at(r, k, 0);
            std::memcpy(data.data() + 4 * k, &v, 4);
        }
        samples.push_back({{dim}, data});
    }
    // One pair covers the whole column: chunk 0x2a ends at row 3, the last row, counted
    // inclusively. The chunk's file name is the same id in hex.
    put("vectors/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x2a, rows - 1}}));
    put("vectors/chunks/2a", former_writer::plain_chunk(samples));
    return url;
}

// Writes an array file of `count` rows of `width` float32 values (or, with
// `as_int`, int32 values) where the column's cached vector file belongs.
void plant_data_file(const vek_api::impl::embedding_index_state& state, std::int64_t count, std::uint32_t width,
                     bool as_int, float offset)
{
    // A failed ASSERT leaves this helper only, and the calling test continues without a planted
    // file.
    const auto path = state.cache().data();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(state.cache().prepare(path));
    // Both element types take 4 bytes, so one size formula serves for either dtype.
    std::string payload(static_cast<std::size_t>(count) * width * 4, '\0');
    for (std::int64_t r = 0; r < count; ++r) {
        for (std::uint32_t k = 0; k < width; ++k) {
            const float f = value_at(static_cast<std::uint32_t>(r), k, offset);
            const std::int32_t i = static_cast<std::int32_t>(f);
            // Element (r, k) starts at byte (r * width + k) * 4, so with width 3, row 2, element 1
            // is at byte 28. The cast gives both arms of the conditional a common pointer type.
            std::memcpy(payload.data() + (r * width + k) * 4, as_int ? static_cast<const void*>(&i) : &f, 4);
        }
    }
    const auto d = as_int ? nd::dtype::int32 : nd::dtype::float32;
    const icm::shape shape{count, static_cast<std::int64_t>(width)};
    // The file must be finished and closed before the first row is requested, since the column may
    // then read it.
    nd::array_file_writer writer(path.string());
    writer.write_header(shape, d, 0);
    writer.append(nd::adapt_buffer(base::read_buffer::adopt(std::move(payload)), shape, d));
    writer.finish();
    writer.close();
}

TEST(cached_vector_rows, rows_come_from_the_cached_file_only_when_it_fits_the_column)
{
    struct file_case {
        const char* name;
        std::int64_t count;
        std::uint32_t width;
        bool as_int;
        bool from_file;
    };
    // Each misfit differs from the good file in one respect. The int32 file has the same 4 * 3 * 4
    // = 48 bytes of payload as the right one, so its size cannot give it away and the recorded
    // dtype has to.
    const std::vector<file_case> cases = {
        {"the column's rows", rows, dim, false, true}, {"a row short", rows - 1, dim, false, false},
        {"a row more", rows + 1, dim, false, false},   {"another width", rows, dim + 1, false, false},
        {"another dtype", rows, dim, true, false},
    };
    constexpr float file_offset = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dataset for each case, so that no decision about an earlier file carries over.
        const auto view = wait_for(vek_api::open_dataset(write_embedding_dataset(), {}));
        // The raw pointer owns nothing; view has to stay alive for as long as the tensor is used.
        auto* tensor = dynamic_cast<vek_api::embedding_tensor*>(view->get_column_view(0).get());
        ASSERT_NE(tensor, nullptr);
        const auto state = tensor->index_state();
        // Planted before the first row is requested, so the first lookup already meets the file.
        plant_data_file(*state, c.count, c.width, c.as_int, file_offset);
        for (std::int64_t r = 0; r < rows; ++r) {
            SCOPED_TRACE(r);
            const auto row = wait_for(tensor->request_sample(r, {}));
            ASSERT_EQ(row.shape(), (icm::shape{dim}));
            for (std::uint32_t k = 0; k < dim; ++k) {
                EXPECT_FLOAT_EQ(row.value<float>(k),
                                value_at(static_cast<std::uint32_t>(r), k, c.from_file ? file_offset : 0));
            }
        }
        // A row counted from the end is the same row.
        EXPECT_FLOAT_EQ(wait_for(tensor->request_sample(-1, {})).value<float>(0),
                        value_at(rows - 1, 0, c.from_file ? file_offset : 0));
        std::filesystem::remove_all(state->cache().directory());
    }
}

// The bytes of an array file of the column's rows, field by field: version
// 2, the dynamic flag, int64 extents [rows, dim], float32 elements.
std::string data_file_bytes(float offset)
{
    // Values are appended in the host's byte order and without padding. The fields before the
    // elements take 4 + 1 + 1 + 8 + 8 + 8 + 1 + 8 = 39 bytes, and the 12 floats bring the file to
    // 87.
    std::string f;
    const auto put = [&f](const auto value) { f.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(std::uint32_t{2});
    put(std::uint8_t{0});
    put(std::uint8_t{8});
    put(std::uint64_t{2});
    put(std::int64_t{rows});
    put(std::int64_t{dim});
    put(std::uint8_t{9});
    put(std::uint64_t{rows * dim});
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t k = 0; k < dim; ++k) {
            put(value_at(r, k, offset));
        }
    }
    return f;
}

void write_file(const std::filesystem::path& path, const std::string& content)
{
    // The stream is a temporary, so the content is flushed and closed when the statement ends.
    // Truncating rewrites an existing file in place, so a mapping of it sees the change.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A cached file cut under the rows mapped from it: the rows never come out
// as the zeros the cut leaves; they are read from the column, and from the
// file again once it is written back.
TEST(cached_vector_rows, a_cached_file_cut_under_its_mapping_gives_the_column_rows_never_zeros)
{
    constexpr float file_offset = 1000;
    // 23 bytes of fixed fields plus two 8-byte extents, the 39 bytes that data_file_bytes writes
    // ahead of the elements.
    const auto header = static_cast<std::size_t>(23 + 16);
    // The first cut, at 39 + 12 = 51 bytes, keeps the header and row 0 whole; the second leaves
    // nothing.
    for (const std::size_t cut : {header + 4 * dim, std::size_t{0}}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        const auto view = wait_for(vek_api::open_dataset(write_embedding_dataset(), {}));
        auto* tensor = dynamic_cast<vek_api::embedding_tensor*>(view->get_column_view(0).get());
        ASSERT_NE(tensor, nullptr);
        const auto state = tensor->index_state();
        const auto path = state->cache().data();
        ASSERT_TRUE(state->cache().prepare(path));
        write_file(path, data_file_bytes(file_offset));
        // Proves that the file is in use before it is cut; otherwise the reads below could pass
        // without a mapping ever having been made.
        EXPECT_FLOAT_EQ(wait_for(tensor->request_sample(0, {})).value<float>(1), value_at(0, 1, file_offset));

        // Shortens the same file instead of replacing it, so the mapping made above is the one
        // affected.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        for (std::uint32_t r : {3u, 1u, 0u}) {
            SCOPED_TRACE(r);
            const auto row = wait_for(tensor->request_sample(r, {}));
            for (std::uint32_t k = 0; k < dim; ++k) {
                // Offset 0 is expected for row 0 too, although the first cut leaves its bytes
                // intact: a file that has become too short is refused as a whole, not row by row.
                EXPECT_FLOAT_EQ(row.value<float>(k), value_at(r, k, 0));
            }
        }
        // The refusal must not be remembered for good: a complete file at the same path is used
        // again.
        write_file(path, data_file_bytes(file_offset));
        EXPECT_FLOAT_EQ(wait_for(tensor->request_sample(2, {})).value<float>(2), value_at(2, 2, file_offset));
        std::filesystem::remove_all(state->cache().directory());
    }
}

TEST(cached_vector_rows, a_streamed_file_serves_rows_read_on_several_threads)
{
    const auto view = wait_for(vek_api::open_dataset(write_embedding_dataset(), {}));
    auto* tensor = dynamic_cast<vek_api::embedding_tensor*>(view->get_column_view(0).get());
    ASSERT_NE(tensor, nullptr);
    const auto state = tensor->index_state();
    // Readers start before the file exists and go on while it is streamed.
    std::atomic<int> wrong{0};
    // Whether a row comes from the chunk or the new file, its value is the same here, so the
    // readers need not know how far the streaming has got.
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // so the threads must be joined before this scope ends.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                // Each thread starts one row further on, so different rows are requested at the
                // same time.
                const auto r = static_cast<std::uint32_t>((t + i) % rows);
                const auto row = wait_for(tensor->request_sample(r, {}));
                if (row.value<float>(dim - 1) != value_at(r, dim - 1, 0)) {
                    ++wrong;
                }
            }
        });
    }
    const auto all = wait_for(tensor->request_tensor_data());
    // Joined ahead of the assertions: an ASSERT that returned with a thread still joinable would
    // end the process.
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(all.shape(), (icm::shape{rows, dim}));
    // Reading the whole tensor is what leaves the file in the cache; nothing in this test plants
    // one.
    ASSERT_TRUE(std::filesystem::exists(state->cache().data()));
    EXPECT_FLOAT_EQ(wait_for(tensor->request_sample(2, {})).value<float>(1), value_at(2, 1, 0));
    std::filesystem::remove_all(state->cache().directory());
}

} // namespace
