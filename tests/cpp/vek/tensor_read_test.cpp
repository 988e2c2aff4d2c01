/*
 * Writes small datasets to a directory or a memory store and reads them back through vek::dataset
 * and vek::tensor_reader. A location bundles the put, reader and cleanup of one such place, and
 * write_dataset stores two tensors through it and returns their samples for comparison. The
 * tensor_read tests run against both kinds of location, and some overwrite an index after
 * write_dataset but before the checkout, so that the reader meets the altered object. The
 * tensor_read_loads tests use memory alone and check that concurrent loads share their reads and
 * that a failed load can be repeated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "async/promise.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "vek/dataset.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek/tensor_reader.hpp"

namespace {

using namespace std::chrono_literals;
using former_fixtures::checkout;
using former_fixtures::open_tensor;
using former_fixtures::read_row;
using former_fixtures::read_sample;
using former_fixtures::text_bytes;
using former_writer::bytes;
using former_writer::sample;

// Where a test dataset is served from: a directory or an in-memory store.
struct location {
    // Writes to the same place the reader reads from, so an object put after the reader was made
    // is still found; the tests that repair a dataset depend on this.
    std::function<void(const std::string&, const bytes&)> put;
    std::shared_ptr<storage::reader> reader;
    std::function<void()> cleanup;
};

location directory_location()
{
    // The process id keeps test processes that run at the same time apart, and the counter keeps
    // the datasets within one process apart.
    static std::atomic<int> next{0};
    const auto root = std::filesystem::temp_directory_path() /
                      ("former-read-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::create_directories(root);
    location l;
    // The root is captured by value because the function object outlives this call. Parent
    // directories are made on demand, since paths such as "labels/chunks/1" are nested, and the
    // stream closes on return, so the data is written out before a read follows.
    l.put = [root](const std::string& path, const bytes& data) {
        const auto file = root / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    };
    l.reader = std::make_shared<storage::filesystem_reader>(root.string() + "/");
    l.cleanup = [root] { std::filesystem::remove_all(root); };
    return l;
}

location memory_location()
{
    // A new store name for each call keeps the datasets of different tests from mixing.
    static std::atomic<int> next{0};
    auto store = storage::get_memory_store("former-read-" + std::to_string(next++));
    // The writer and the reader below must be given the same "ds", or the reader would look
    // elsewhere than where the objects were put.
    auto writer = std::make_shared<storage::memory_writer>(store, "ds");
    location l;
    l.put = [writer](const std::string& path, const bytes& data) {
        // The put is asynchronous, so it is waited for: a test may read the object as soon as this
        // function returns. The get() passes on a failed write as an exception.
        auto done = async::to_std_future(
            writer->put(path, base::read_buffer::copy_of(std::span<const std::uint8_t>(data.data(), data.size()))));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    };
    l.reader = std::make_shared<storage::memory_reader>(store, "ds");
    // Set although there is nothing to do, because TearDown calls it and calling an empty
    // std::function throws.
    l.cleanup = [] {};
    return l;
}

sample int32_sample(std::int32_t value)
{
    bytes data(4);
    std::memcpy(data.data(), &value, 4);
    return {{1}, data};
}

// The shape {2, 2, 3} needs 12 bytes. Seeds 1, 2 and 3 give the values 13 to 24, 26 to 37 and 39
// to 50, which do not overlap, so a row served in place of another is noticed.
sample pixels(std::uint8_t seed)
{
    bytes data(12);
    for (std::size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<std::uint8_t>(seed * 13 + k);
    }
    return {{2, 2, 3}, data};
}

// Two tensors of the first commit: "labels" (named "classes"), int32 in two
// plain chunks indexed with 64-bit entries, and "images", uint8 in one lz4
// chunk indexed by a 2.7.5 file. Its tiles file lists row 7, beyond its
// rows, so that the file is read without making a stored row tiled.
struct written_dataset {
    std::vector<sample> labels;
    std::vector<sample> images;
};

written_dataset write_dataset(const location& l)
{
    written_dataset w;
    // Both ends of the int32 range are included. The smallest is written as a subtraction because
    // 2147483648 does not fit an int literal.
    for (std::int32_t v : {7, -1, 2147483647, 0, 42, -2147483647 - 1, 5}) {
        w.labels.push_back(int32_sample(v));
    }
    for (std::uint8_t s : {1, 2, 3}) {
        w.images.push_back(pixels(s));
    }
    l.put("dataset_meta.json", text_bytes(R"({"tensors": ["labels", "images"], "hidden_tensors": [],
        "tensor_names": {"classes": "labels"}})"));
    l.put("labels/tensor_meta.json",
          text_bytes(R"({"htype": "class_label", "dtype": "int32", "length": 7, "chunk_compression": null,
        "sample_compression": null, "min_shape": [1], "max_shape": [1], "version": "2.8.1"})"));
    // Each pair is a chunk id and its last row, inclusive: chunk 1 holds rows 0 to 3 and chunk
    // 0x1f rows 4 to 6. The split of the samples in the two puts below must match.
    l.put("labels/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{1, 3}, {0x1f, 6}}));
    l.put("labels/chunks/1", former_writer::plain_chunk({w.labels.begin(), w.labels.begin() + 4}));
    // Chunk objects are named by their id in lower-case hexadecimal without a prefix, so 0x1f is
    // stored as "1f"; in the same way the images chunk with id 10 is stored as "a".
    l.put("labels/chunks/1f", former_writer::plain_chunk({w.labels.begin() + 4, w.labels.end()}));
    l.put("images/tensor_meta.json",
          text_bytes(R"({"htype": "image", "dtype": "uint8", "length": 3, "chunk_compression": "lz4",
        "min_shape": [2, 2, 3], "max_shape": [2, 2, 3]})"));
    l.put("images/chunks_index/unsharded", former_writer::chunk_index("2.7.5", 0, {{10, 2}}));
    l.put("images/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{7, {2, 2, 3}, {1, 2, 3}}}));
    l.put("images/chunks/a", former_writer::lz4_chunk(w.images));
    return w;
}

class tensor_read : public ::testing::TestWithParam<const char*> {
protected:
    // Wrapping the parameter in a std::string compares its text, not its pointer. A parameter
    // other than "directory" selects the memory store.
    void SetUp() override { l_ = std::string(GetParam()) == "directory" ? directory_location() : memory_location(); }
    void TearDown() override { l_.cleanup(); }
    location l_;
};

TEST_P(tensor_read, every_row_reads_back_what_was_written)
{
    const auto written = write_dataset(l_);
    const auto checkpoint = checkout(vek::dataset::make(l_.reader));
    ASSERT_TRUE(checkpoint);
    struct tensor_case {
        std::string key;
        const std::vector<sample>* samples;
        std::uint8_t dtype;
        std::uint8_t htype;
    };
    // The numbers are the expected dtype and htype codes, for example 7 and 17 for the int32 class
    // labels.
    for (const auto& c :
         std::vector<tensor_case>{{"labels", &written.labels, 7, 17}, {"images", &written.images, 1, 3}}) {
        SCOPED_TRACE(c.key);
        const auto [tensor, error] = open_tensor(checkpoint, c.key);
        ASSERT_FALSE(error);
        EXPECT_EQ(tensor->meta().dtype, c.dtype);
        EXPECT_EQ(tensor->meta().htype, c.htype);
        EXPECT_EQ(tensor->meta().length, static_cast<std::int64_t>(c.samples->size()));
        for (std::size_t row = 0; row < c.samples->size(); ++row) {
            SCOPED_TRACE(row);
            const auto got = read_row(*tensor, static_cast<std::int64_t>(row));
            ASSERT_FALSE(got.error);
            EXPECT_EQ(got.data, (*c.samples)[row].data);
            EXPECT_EQ(got.shape, (*c.samples)[row].shape);
        }
        // The row after the last one is refused through the error of the result, not by an
        // exception from the call.
        EXPECT_TRUE(
            base::holds<vek::dataset_corrupted>(read_row(*tensor, static_cast<std::int64_t>(c.samples->size())).error));
    }
    const auto [images, error] = open_tensor(checkpoint, "images");
    // The two shapes written for row 7 come back as one flat list, {2, 2, 3} followed by {1, 2,
    // 3}.
    EXPECT_EQ(images->tiles().at(7), (std::vector<std::uint32_t>{2, 2, 3, 1, 2, 3}));
}

TEST_P(tensor_read, a_missing_chunk_fails_its_rows_and_is_read_again_once_stored)
{
    const auto written = write_dataset(l_);
    // Rows 4 to 6 now point to chunk 0x20, which has not been stored; the object "1f" remains but
    // the index no longer names it.
    l_.put("labels/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{1, 3}, {0x20, 6}}));
    const auto checkpoint = checkout(vek::dataset::make(l_.reader));
    const auto [tensor, error] = open_tensor(checkpoint, "labels");
    ASSERT_FALSE(error);
    const auto failed = read_row(*tensor, 5);
    try {
        // Rethrown so that the parameters of the exception can be checked, not just its type.
        std::rethrow_exception(failed.error);
    } catch (const vek::dataset_corrupted& e) {
        // Fixed-shape labels are read sample by sample: their header fails.
        EXPECT_EQ(e.parameters().at("reason"), "Failed to load partial_chunk header.");
    }
    // Row 1 lies in chunk 1, which is present, so the failure stays with the rows of the absent
    // chunk.
    EXPECT_EQ(read_row(*tensor, 1).data, written.labels[1].data);
    l_.put("labels/chunks/20", former_writer::plain_chunk({written.labels.begin() + 4, written.labels.end()}));
    // The same reader is used without opening the tensor again, so the earlier failure must not
    // have been kept.
    EXPECT_EQ(read_row(*tensor, 5).data, written.labels[5].data);
}

TEST_P(tensor_read, a_tiled_row_is_refused_rather_than_served_as_its_first_tile)
{
    const auto written = write_dataset(l_);
    // Replaces the tiles file so that it lists row 1, a row that is stored. This has to happen
    // before the tensor is opened, as its indexes are loaded then.
    l_.put("images/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{1, {4, 2, 3}, {2, 2, 3}}}));
    const auto checkpoint = checkout(vek::dataset::make(l_.reader));
    const auto [images, error] = open_tensor(checkpoint, "images");
    ASSERT_FALSE(error);
    EXPECT_TRUE(base::holds<vek::invalid_operation>(read_row(*images, 1).error));
    // Row 2 shares a chunk with the tiled row 1 and still reads, so the refusal is made per row
    // and not per chunk.
    EXPECT_EQ(read_row(*images, 2).data, written.images[2].data);
}

TEST_P(tensor_read, sequence_and_link_tensors_load_their_own_indexes)
{
    // No chunk objects are stored for either tensor, so opening has to succeed from the metadata
    // and the indexes.
    l_.put("dataset_meta.json", text_bytes(R"({"tensors": ["frames", "files"]})"));
    l_.put("frames/tensor_meta.json", text_bytes(R"({"dtype": "uint8", "length": 3, "is_sequence": true})"));
    l_.put("frames/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 5}}));
    // The file starts with the length of the version text, 3, and the text "1.0". Each entry adds
    // a 64-bit value and a 32-bit last row, 12 bytes, so the two entries bring the file to 4 + 24
    // = 28 bytes.
    bytes sequence = {3, '1', '.', '0'};
    for (const auto& [value, last] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{{2, 0}, {6, 2}}) {
        former_writer::put_u64(sequence, value);
        former_writer::put_u32(sequence, last);
    }
    l_.put("frames/sequence_index/unsharded", sequence);
    l_.put("files/tensor_meta.json", text_bytes(R"({"dtype": "str", "length": 200, "is_link": true})"));
    l_.put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 199}}));
    // Key number 1 applies to rows 0 to 99 and key number 2 to rows 100 to 199, which is why rows
    // 50 and 150 are asked for below.
    l_.put("files/creds_index/unsharded", former_writer::creds_index("1.0", {{1, 99}, {2, 199}}));
    const auto checkpoint = checkout(vek::dataset::make(l_.reader));

    const auto [frames, frames_error] = open_tensor(checkpoint, "frames");
    ASSERT_FALSE(frames_error);
    ASSERT_EQ(frames->sequence().entries.size(), 2u);
    EXPECT_EQ(frames->sequence().entries[1].value, 6u);
    EXPECT_EQ(frames->sequence().entries[1].last_row, 2u);
    // The tensor is not a link, so its credentials index stays empty; the link tensor below
    // likewise has no sequence entries.
    EXPECT_EQ(frames->creds().size(), 0u);

    const auto [files, files_error] = open_tensor(checkpoint, "files");
    ASSERT_FALSE(files_error);
    EXPECT_EQ(files->creds().key_number_for_row(50), 1u);
    EXPECT_EQ(files->creds().key_number_for_row(150), 2u);
    EXPECT_TRUE(files->sequence().entries.empty());
}

TEST_P(tensor_read, a_tensor_the_commit_does_not_list_is_refused)
{
    write_dataset(l_);
    const auto checkpoint = checkout(vek::dataset::make(l_.reader));
    // "boxes" is missing from the tensor list of the dataset's metadata. The refusal arrives as
    // the error half of the pair, beside a null tensor.
    const auto [tensor, error] = open_tensor(checkpoint, "boxes");
    EXPECT_FALSE(tensor);
    try {
        std::rethrow_exception(error);
    } catch (const vek::exception& e) {
        EXPECT_STREQ(e.what(), "Tensor 'boxes' does not exist in the dataset.");
    }
}

INSTANTIATE_TEST_SUITE_P(served, tensor_read, ::testing::Values("directory", "memory"));

} // namespace

#include <map>
#include <mutex>
#include <thread>

#include "storage/dispatch/forwarding_reader.hpp"

namespace {

// Counts the whole-object reads of each path.
class counting_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;

    // A get is counted whatever its range, so reading a chunk's header and then a range of its
    // samples adds two to the same path.
    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        {
            // The lock covers the count alone and is released before the read is forwarded, so
            // concurrent reads are not forced into a queue by the counting.
            std::lock_guard lock(mutex_);
            ++reads_[path];
        }
        return forwarding_reader::get(path, range, options);
    }

    int reads_of(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        // Uses find because operator[] would insert an entry and cannot be used in a const method;
        // a path that was not read counts as 0.
        const auto found = reads_.find(path);
        return found == reads_.end() ? 0 : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> reads_;
};

TEST(tensor_read_loads, one_set_of_reads_serves_every_load_of_a_tensor)
{
    auto l = memory_location();
    const auto written = write_dataset(l);
    // The counter wraps the reader after the dataset has been written, so its counts come from the
    // checkout and the loads.
    auto counting = std::make_shared<counting_reader>(l.reader);
    const auto checkpoint = checkout(vek::dataset::make(counting));
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<std::shared_ptr<const vek::tensor_reader>> opened(6);
    for (std::size_t i = 0; i < opened.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            auto [tensor, error] = open_tensor(checkpoint, "labels");
            EXPECT_FALSE(error);
            opened[i] = tensor;
            EXPECT_EQ(read_row(*tensor, static_cast<std::int64_t>(i)).data, written.labels[i].data);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& tensor : opened) {
        // The same pointer is expected, not just an equal tensor: the loads of one checkpoint
        // share a single reader.
        EXPECT_EQ(tensor, opened[0]);
    }
    EXPECT_EQ(counting->reads_of("labels/tensor_meta.json"), 1);
    EXPECT_EQ(counting->reads_of("labels/chunks_index/unsharded"), 1);
    // Each chunk is read sample by sample: one header read, one range read.
    EXPECT_EQ(counting->reads_of("labels/chunks/1"), 2);
    // Rows 0 to 3 come from chunk 1 and rows 4 and 5 from chunk 1f, so the threads that need a
    // chunk share its two reads.
    EXPECT_EQ(counting->reads_of("labels/chunks/1f"), 2);
}

TEST(tensor_read_loads, a_failed_load_is_tried_again)
{
    auto l = memory_location();
    const auto written = write_dataset(l);
    // A length of 7.5 is not an integer and makes reading the metadata fail, so the first open
    // returns an error.
    l.put("labels/tensor_meta.json", text_bytes(R"({"length": 7.5})"));
    const auto checkpoint = checkout(vek::dataset::make(l.reader));
    EXPECT_TRUE(open_tensor(checkpoint, "labels").second);
    // The replacement leaves out the shapes and compressions; the dtype and the length are enough
    // for the rows to be read.
    l.put("labels/tensor_meta.json", text_bytes(R"({"dtype": "int32", "length": 7})"));
    // Opened from the same checkpoint as before, so this succeeds only if the failed load was not
    // remembered.
    const auto [tensor, error] = open_tensor(checkpoint, "labels");
    ASSERT_FALSE(error);
    EXPECT_EQ(read_row(*tensor, 6).data, written.labels[6].data);
}

} // namespace
