/*
 * Checks two storage interfaces that an opened dataset also implements, each reached by
 * dynamic_cast from the view that open_dataset returns. One test moves the chunk budget through
 * the cacheable interface and watches the chunk store's byte count, the other reads a raw file
 * through the storage holder. Both tests write their own dataset first, so neither depends on what
 * the other left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "storage/dispatch/cacheable.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/storage_holder.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek_api/dataset.hpp"
#include "vek_api/open.hpp"
#include "vek_api/url_dataset.hpp"

namespace {

using namespace std::chrono_literals;
using former_fixtures::wait_for;
using former_writer::bytes;
using former_writer::sample;

// The last test compares the stored file with this text byte for byte, so any change here reaches
// both the written dataset and the expected value.
const std::string dataset_meta = R"({"tensors": ["ids"], "hidden_tensors": []})";

// A former dataset in memory: "ids" of six int32 rows (row r holds 10 r) in
// the chunks "2a" (rows 0-2) and "2b" (rows 3-5).
std::string write_dataset()
{
    const former_fixtures::url_dataset store("interfaces");
    const auto& url = store.url;
    const auto put = [&](const std::string& path, const bytes& data) { store.put(path, data); };
    const auto text = [](const std::string& t) { return bytes(t.begin(), t.end()); };
    // Three consecutive rows from first on, four bytes each: rows(3) yields 30, 40 and 50.
    const auto rows = [](std::int32_t first) {
        std::vector<sample> out;
        for (std::int32_t r = first; r < first + 3; ++r) {
            bytes data(4);
            const std::int32_t v = 10 * r;
            std::memcpy(data.data(), &v, 4);
            out.push_back({{1}, data});
        }
        return out;
    };
    put("dataset_meta.json", text(dataset_meta));
    put("ids/tensor_meta.json", text(R"({"htype": "generic", "dtype": "int32", "length": 6, "min_shape": [1],
        "max_shape": [1], "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})"));
    // The index pairs a chunk id with the last row it holds, so 0x2a ends at row 2 and 0x2b at row
    // 5. The ids in hex are the file names under chunks.
    put("ids/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x2a, 2}, {0x2b, 5}}));
    put("ids/chunks/2a", former_writer::plain_chunk(rows(0)));
    put("ids/chunks/2b", former_writer::plain_chunk(rows(3)));
    return url;
}

TEST(dataset_interfaces, the_cache_setting_is_the_chunk_budget_shared_by_every_view_of_the_dataset)
{
    const auto view = wait_for(vek_api::open_dataset(write_dataset(), {}));
    auto* cacheable = dynamic_cast<storage::cacheable*>(view.get());
    ASSERT_NE(cacheable, nullptr);
    // 256 * 1024 * 1024 bytes, the setting that open_dataset leaves when given no options.
    EXPECT_EQ(cacheable->cache_size(), 268435456u);
    // The view interface has no access to the chunk store, so the test goes to the concrete
    // dataset to watch the bytes in use.
    const auto former = std::static_pointer_cast<vek_api::dataset>(view);
    const auto& chunks = former->source()->chunks();
    const auto ids = view->get_column_view(0);

    EXPECT_EQ(wait_for(ids->request_sample(1, {})).value<std::int32_t>(0), 10);
    EXPECT_GT(chunks.used_bytes(), 0u);
    // Lowered to 0: the idle chunk goes at once, and so does every chunk
    // read from now on once its reader lets go.
    cacheable->set_cache_size(0);
    EXPECT_EQ(cacheable->cache_size(), 0u);
    EXPECT_EQ(chunks.used_bytes(), 0u);
    // Row 4 lies in "2b", which has not been read so far, so this is a real load under a budget of
    // zero.
    EXPECT_EQ(wait_for(ids->request_sample(4, {})).value<std::int32_t>(0), 40);
    EXPECT_EQ(chunks.used_bytes(), 0u);

    // Another view over the same former-format dataset sees the setting.
    const auto other = vek_api::dataset::make(former->source(), nullptr, {});
    EXPECT_EQ(other->cache_size(), 0u);
    // Raised through the second view and checked through the first, which shows that the setting
    // travels both ways.
    other->set_cache_size(268435456);
    EXPECT_EQ(cacheable->cache_size(), 268435456u);
    // Row 5 is in "2b" again. That chunk was dropped after the read of row 4, so it is loaded anew
    // and now stays counted.
    EXPECT_EQ(wait_for(ids->request_sample(5, {})).value<std::int32_t>(0), 50);
    EXPECT_GT(chunks.used_bytes(), 0u);
}

TEST(dataset_interfaces, the_storage_handed_out_reads_the_datasets_own_files)
{
    const auto view = wait_for(vek_api::open_dataset(write_dataset(), {}));
    auto* holder = dynamic_cast<storage::storage_holder*>(view.get());
    ASSERT_NE(holder, nullptr);
    const auto reader = std::dynamic_pointer_cast<storage::reader>(holder->storage());
    ASSERT_TRUE(reader);
    const auto read = wait_for(reader->get("dataset_meta.json", storage::whole_object, {}));
    EXPECT_EQ(std::string(read.as_string_view()), dataset_meta);
}

} // namespace
