/*
 * Checks that a dataset in the former layout can be read over HTTP from a local nginx server. The
 * test writes the files through the server object, opens them with an http_reader wrapped in a
 * recording_reader, and compares the rows read with the samples written. The recorded requests
 * then show which byte ranges were asked for. The order matters: files first, then checkout, then
 * loading the tensors, then opening and reading each one.
 */
#include <gtest/gtest.h>

#include "storage/cloud/http_reader.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "support/nginx_server.hpp"
#include "vek/checkpoint_loads.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

std::string text_of(const bytes& b)
{
    return std::string(b.begin(), b.end());
}

std::vector<sample> blocks(std::size_t count, std::size_t size)
{
    std::vector<sample> out;
    for (std::size_t i = 0; i < count; ++i) {
        bytes data(size);
        for (std::size_t k = 0; k < size; ++k) {
            // Byte k of sample i is (17 * i + 5 * k) mod 256, so sample 1 begins 17, 22, 27. Up to
            // 256 samples have distinct first bytes, so a read of the wrong row shows as a
            // mismatch.
            data[k] = static_cast<std::uint8_t>(i * 17 + k * 5);
        }
        out.push_back({{static_cast<std::uint32_t>(size)}, std::move(data)});
    }
    return out;
}

// A former dataset served by nginx over loopback: a large fixed-shape tensor
// read sample by sample with ranged reads, an lz4 tensor read whole, and a
// link tensor whose links name objects on the same server.
TEST(http_read, a_former_dataset_served_over_http_opens_and_reads_back_what_was_written)
{
    test_support::nginx_server server;
    ASSERT_TRUE(server.available()) << server.reason();
    const auto put = [&](const std::string& path, const bytes& data) { server.write("ds/" + path, text_of(data)); };
    // 40 samples of 10000 bytes make 400000 bytes of payload, over three times the 131072 allowed
    // for a single range below.
    const auto blocks_written = blocks(40, 10000);
    const auto small = blocks(6, 3);
    put("dataset_meta.json", text_bytes(R"({"tensors": ["blocks", "small", "files"]})"));
    put("blocks/tensor_meta.json", text_bytes(R"({"dtype": "uint8", "length": 40, "min_shape": [10000],
        "max_shape": [10000]})"));
    // One chunk with id 1 ends at row 39, so it holds all 40 rows and its file is named "1".
    put("blocks/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 39}}));
    put("blocks/chunks/1", former_writer::plain_chunk(blocks_written));
    put("small/tensor_meta.json", text_bytes(R"({"dtype": "uint8", "length": 6, "chunk_compression": "lz4"})"));
    // Version 2.7.5 has no width byte, hence the 0.
    put("small/chunks_index/unsharded", former_writer::chunk_index("2.7.5", 0, {{7, 5}}));
    put("small/chunks/7", former_writer::lz4_chunk(small));
    server.write("objects/a.bin", "linked object A");
    const std::string link = server.url() + "/data/objects/a.bin";
    // The second link names the same object by its local path, which a
    // dataset read over HTTP must not reach.
    const std::string local = (server.data_dir() / "objects" / "a.bin").string();
    put("files/tensor_meta.json", text_bytes(R"({"dtype": "str", "length": 2, "is_link": true})"));
    put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 1}}));
    put("files/chunks/1",
        former_writer::plain_chunk({{{static_cast<std::uint32_t>(link.size())}, text_bytes(link)},
                                    {{static_cast<std::uint32_t>(local.size())}, text_bytes(local)}}));

    // The recorder sits between the dataset and the HTTP reader, so it sees the requests as the
    // dataset makes them.
    auto recording = std::make_shared<recording_reader>(
        std::make_shared<storage::http_reader>(server.url() + "/data/ds/", storage::settings_map{}));
    const auto ds = vek::dataset::make(recording);
    ds->use_links_factory(client::generate_links_factory(""));
    const auto checkpoint = checkout(ds);
    ASSERT_TRUE(checkpoint);
    std::promise<void> loaded;
    vek::load_tensors(
        checkpoint, [](int) {}, [&] { loaded.set_value(); }, {});
    // Completion arrives through a callback; the bounded wait turns a callback that never comes
    // into a failure instead of a hang.
    ASSERT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);

    const auto [blocks_tensor, blocks_error] = open_tensor(checkpoint, "blocks");
    ASSERT_FALSE(blocks_error);
    for (const std::int64_t row : {0, 39, 17}) {
        SCOPED_TRACE(row);
        const auto got = read_row(*blocks_tensor, row);
        ASSERT_FALSE(got.error);
        EXPECT_EQ(got.data, blocks_written[static_cast<std::size_t>(row)].data);
    }
    for (const auto& r : recording->reads_of("blocks/chunks/1")) {
        EXPECT_NE(r.range, storage::whole_object) << "a large chunk is read in ranges";
        EXPECT_LE(r.range.second - r.range.first, 131072);
    }

    const auto [small_tensor, small_error] = open_tensor(checkpoint, "small");
    ASSERT_FALSE(small_error);
    // All six rows come out of one LZ4 block of 18 raw bytes.
    for (std::int64_t row = 0; row < 6; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(read_row(*small_tensor, row).data, small[static_cast<std::size_t>(row)].data);
    }

    const auto [files, files_error] = open_tensor(checkpoint, "files");
    ASSERT_FALSE(files_error);
    const auto linked = read_row(*files, 0);
    // The lambda runs only when the assertion fails, so the exception pointer it rethrows is not
    // null.
    ASSERT_FALSE(linked.error) << [&] {
        try {
            std::rethrow_exception(linked.error);
        } catch (const std::exception& e) {
            return std::string(e.what()) + " " + corruption_reason(linked.error);
        }
    }();
    EXPECT_EQ(text_of(linked.data), "linked object A");
    // The file does exist at that local path, so a missing object cannot account for the error.
    EXPECT_TRUE(base::holds<vek::invalid_operation>(read_row(*files, 1).error));
}

} // namespace
