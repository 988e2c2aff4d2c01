/*
 * Tests reading a tensor by ranges of rows: the split of a range over chunks, the arrays built on
 * the loaded chunks, and the shapes, sample info and tiles that go with them. Most tests write a
 * small dataset into memory, check it out, open a tensor and start a callback-style request, which
 * small helpers turn into a blocking call. A loaded range is then turned into an array, and that
 * array keeps the chunks it covers in use after the range and the dataset are gone. Several tests
 * therefore look at the dataset's chunk cache or at recorded reads, as well as at the values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "support/eventually.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/range_reads.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

TEST(range_reads, a_row_range_splits_into_the_chunks_that_hold_it)
{
    vek::chunk_id_encoder encoder;
    // An entry pairs a chunk id with the last row it holds, so these three chunks hold rows 0-9,
    // 10-19 and 20-29.
    encoder.entries = {{1, 9}, {2, 19}, {3, 29}};
    vek::chunk_id_encoder tiled;
    // Two entries in a row end at row 19. The second, chunk 5, adds no rows of its own, which is
    // how a further tile of the same row appears in the index.
    tiled.entries = {{1, 9}, {2, 19}, {5, 19}, {3, 29}};
    using spans = std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>>;
    struct case_ {
        const vek::chunk_id_encoder* encoder;
        std::int64_t begin;
        std::int64_t end;
        spans expected; // entry, local first, local end
    };
    // Rows 8..21 take local rows 8..10 of the first chunk, all ten of the second and local row 0
    // of the third; ends are exclusive. An empty range and one past the last row give no spans and
    // no error. In the tiled index, 15..25 goes from entry 1 straight to entry 3. The first number
    // is the position in the index, not the chunk id.
    for (const auto& c : std::vector<case_>{{&encoder, 8, 21, {{0, 8, 10}, {1, 0, 10}, {2, 0, 1}}},
                                            {&encoder, 10, 20, {{1, 0, 10}}},
                                            {&encoder, 5, 5, {}},
                                            {&encoder, 30, 40, {}},
                                            {&encoder, 0, 30, {{0, 0, 10}, {1, 0, 10}, {2, 0, 10}}},
                                            {&tiled, 15, 25, {{1, 5, 10}, {3, 0, 5}}}}) {
        SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
        spans got;
        for (const auto& s : vek::chunks_in_range(*c.encoder, c.begin, c.end)) {
            got.emplace_back(s.entry, s.local_first, s.local_end);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Lays out two floats as the raw bytes of one sample of shape {2}; memcpy copies them without any
// demand on the buffer's alignment.
sample pair_sample(float a, float b)
{
    bytes data(8);
    std::memcpy(data.data(), &a, 4);
    std::memcpy(data.data() + 4, &b, 4);
    return {{2}, data};
}

// "v": float32 pairs, rows r = (r, −r), in three chunks of ten rows.
void write_pairs(const memory_dataset& d, const std::string& extra_meta = "")
{
    d.put("dataset_meta.json", R"({"tensors": ["v"]})");
    // extra_meta is pasted in just before the closing brace, so it has to begin with a comma or be
    // empty.
    d.put("v/tensor_meta.json",
          R"({"dtype": "float32", "length": 30, "min_shape": [2], "max_shape": [2])" + extra_meta + "}");
    d.put("v/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 9}, {2, 19}, {3, 29}}));
    for (int c = 0; c < 3; ++c) {
        std::vector<sample> rows;
        // Chunk number c + 1 gets rows 10c to 10c + 9, matching the index above: the chunk with id
        // 2 holds rows 10 to 19.
        for (int r = c * 10; r < c * 10 + 10; ++r) {
            rows.push_back(pair_sample(static_cast<float>(r), static_cast<float>(-r)));
        }
        d.put("v/chunks/" + std::to_string(c + 1), former_writer::plain_chunk(rows));
    }
}

// Loads rows begin up to but not including end and waits for the result. The promise is shared
// with the callback because the answer may come from another thread.
std::pair<std::shared_ptr<const vek::loaded_range>, std::exception_ptr>
load(const std::shared_ptr<const vek::tensor_reader>& tensor, std::int64_t begin, std::int64_t end)
{
    auto out =
        std::make_shared<std::promise<std::pair<std::shared_ptr<const vek::loaded_range>, std::exception_ptr>>>();
    vek::load_range(tensor, begin, end, [out](std::shared_ptr<const vek::loaded_range> r, std::exception_ptr e) {
        out->set_value({std::move(r), e});
    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(range_reads, a_static_range_is_one_array_over_the_chunks_bytes)
{
    memory_dataset d("static");
    write_pairs(d);
    auto recording = std::make_shared<recording_reader>(d.reader());
    const auto ds = vek::dataset::make(recording);
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "v");
    ASSERT_FALSE(error);
    struct case_ {
        std::int64_t begin;
        std::int64_t end;
    };
    // The ranges cross both chunk borders, match one chunk exactly, take a single row from the
    // middle, and cover the whole tensor.
    for (const auto& c : std::vector<case_>{{5, 25}, {0, 10}, {12, 13}, {0, 30}}) {
        SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
        const auto [range, load_error] = load(tensor, c.begin, c.end);
        ASSERT_FALSE(load_error);
        const auto array = vek::loaded_range::array_for_range(range);
        ASSERT_EQ(array.size(), static_cast<std::uint64_t>(c.end - c.begin));
        for (std::int64_t r = c.begin; r < c.end; ++r) {
            // The array counts from the start of the range, whereas range->sample below takes the
            // row's number in the tensor. For 5..25, row 7 is array[2] but sample(7).
            const auto row = array[static_cast<std::uint64_t>(r - c.begin)];
            const auto values = row.typed_data<float>();
            ASSERT_EQ(values.size(), 2u);
            EXPECT_EQ(values[0], static_cast<float>(r));
            EXPECT_EQ(values[1], static_cast<float>(-r));
            // No copy where the chunk's samples are aligned for their
            // type: the row is the chunk's own bytes; otherwise a copy.
            const auto* stored = range->sample(r).data();
            if (reinterpret_cast<std::uintptr_t>(stored) % alignof(float) == 0) {
                EXPECT_EQ(row.data().data(), stored);
            } else {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(row.data().data()) % alignof(float), 0u);
            }
        }
    }
    // One whole read per chunk, whatever the number of ranges over it.
    for (const char* chunk : {"v/chunks/1", "v/chunks/2", "v/chunks/3"}) {
        SCOPED_TRACE(chunk);
        // The second chunk is needed by three of the four ranges, so a single read shows that the
        // later ones were served from the cache.
        EXPECT_EQ(recording->reads_of(chunk).size(), 1u);
    }
    // An empty range loads without error, but its array is null rather than an array of length
    // zero.
    const auto [empty, empty_error] = load(tensor, 7, 7);
    ASSERT_FALSE(empty_error);
    EXPECT_TRUE(vek::loaded_range::array_for_range(empty).is_null());
    // The tensor has 30 rows, so an end of 31 is refused. The split into chunks tested above
    // merely leaves out rows past the end; the check belongs to the load.
    EXPECT_TRUE(base::holds<vek::invalid_operation>(load(tensor, 25, 31).second));
}

TEST(range_reads, the_array_keeps_its_chunks_alive_after_the_dataset_is_gone)
{
    memory_dataset d("kept");
    write_pairs(d);
    nd::array array;
    // A weak pointer observes the dataset without prolonging its life.
    std::weak_ptr<vek::dataset> gone;
    {
        // The dataset, checkpoint, tensor and range all end with this block. Only the array is
        // carried out of it, so whatever it still needs it must own.
        const auto ds = vek::dataset::make(d.reader());
        gone = ds;
        const auto checkpoint = checkout(ds);
        const auto [tensor, error] = open_tensor(checkpoint, "v");
        ASSERT_FALSE(error);
        const auto [range, load_error] = load(tensor, 5, 25);
        ASSERT_FALSE(load_error);
        array = vek::loaded_range::array_for_range(range);
    }
    // The reads' completions let go of the dataset on their own threads,
    // just after they answer.
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    // Polls up to a limit, because the last owner may be a completion on another thread that has
    // not finished yet.
    while (!gone.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(gone.expired());
    // Picks elements next to chunk borders: index 4 is row 9, the last of the first chunk, index 5
    // is row 10, the first of the second, and index 19 is row 24 in the third.
    for (std::uint64_t i : {0u, 4u, 5u, 19u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(array[i].typed_data<float>()[0], static_cast<float>(i + 5));
    }
}

std::vector<std::int64_t> extents(const nd::array& a)
{
    // Held in a variable so that begin and end below refer to the same shape object.
    const auto shape = a.shape();
    return {shape.begin(), shape.end()};
}

TEST(range_reads, a_chunk_of_matrices_is_an_array_of_its_samples_shape)
{
    // "m": ten float32 samples of shape (3, 4) in one chunk, value 100·r + i
    // at element i of row r; "z": ten samples of shape (0) storing no bytes.
    memory_dataset d("matrices");
    d.put("dataset_meta.json", R"({"tensors": ["m", "z"]})");
    d.put("m/tensor_meta.json", R"({"dtype": "float32", "length": 10, "min_shape": [3, 4], "max_shape": [3, 4]})");
    d.put("m/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 9}}));
    std::vector<sample> rows;
    for (int r = 0; r < 10; ++r) {
        // Twelve floats of four bytes make up the 48 bytes of a (3, 4) matrix.
        former_writer::bytes data(48);
        for (int i = 0; i < 12; ++i) {
            const auto value = static_cast<float>(100 * r + i);
            std::memcpy(data.data() + 4 * i, &value, 4);
        }
        rows.push_back({{3, 4}, data});
    }
    d.put("m/chunks/1", former_writer::plain_chunk(rows));
    d.put("z/tensor_meta.json", R"({"dtype": "float32", "length": 10, "min_shape": [0], "max_shape": [0]})");
    d.put("z/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 9}}));
    // The ten samples have a shape but no payload, so their rows cannot be told apart by byte
    // positions.
    d.put("z/chunks/1", former_writer::plain_chunk(std::vector<sample>(10, sample{{0}, {}})));
    const auto ds = vek::dataset::make(d.reader());
    const auto checkpoint = checkout(ds);

    const auto [matrices, error] = open_tensor(checkpoint, "m");
    ASSERT_FALSE(error);
    const auto [whole, whole_error] = load(matrices, 0, 10);
    ASSERT_FALSE(whole_error);
    const auto array = vek::loaded_range::array_for_range(whole);
    // The number of rows goes in front of the sample shape; indexing by a row removes it again.
    EXPECT_EQ(extents(array), (std::vector<std::int64_t>{10, 3, 4}));
    const auto second = array[2];
    EXPECT_EQ(extents(second), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(second.typed_data<float>()[0], 200.0f);
    // Element 11 is the last of the matrix, 100 · 2 + 11 = 211, so the row covers exactly its own
    // twelve values.
    EXPECT_EQ(second.typed_data<float>()[11], 211.0f);
    const auto [part, part_error] = load(matrices, 4, 6);
    ASSERT_FALSE(part_error);
    const auto rows_4_6 = vek::loaded_range::array_for_range(part);
    EXPECT_EQ(extents(rows_4_6), (std::vector<std::int64_t>{2, 3, 4}));
    // Index 1 of the range 4..6 is row 5, and its element 5 is 100 · 5 + 5 = 505.
    EXPECT_EQ(rows_4_6[1].typed_data<float>()[5], 505.0f);

    const auto [empty_rows, empty_error] = open_tensor(checkpoint, "z");
    ASSERT_FALSE(empty_error);
    const auto [zero, zero_error] = load(empty_rows, 0, 10);
    ASSERT_FALSE(zero_error);
    const auto empty = vek::loaded_range::array_for_range(zero);
    EXPECT_EQ(extents(empty), (std::vector<std::int64_t>{10, 0}));
    // A sample of extent zero is a real value with no elements and must stay distinguishable from
    // a missing one.
    EXPECT_FALSE(empty[3].is_null_value());
    EXPECT_EQ(empty[3].size(), 0u);
}

TEST(range_reads, dropping_the_array_of_a_range_gives_its_chunks_back_to_the_cache)
{
    memory_dataset d("given_back");
    write_pairs(d);
    const auto ds = vek::dataset::make(d.reader());
    // With no budget, a chunk is dropped as soon as nothing holds it.
    ds->chunks().set_budget(0);
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "v");
    ASSERT_FALSE(error);
    const char* chunks[] = {"v/chunks/1", "v/chunks/2", "v/chunks/3"};
    nd::array array;
    {
        // The loaded range goes out of scope with this block, leaving the array as the holder of
        // the chunks.
        const auto [range, load_error] = load(tensor, 5, 25);
        ASSERT_FALSE(load_error);
        array = vek::loaded_range::array_for_range(range);
    }
    // The array of rows 5..25 spans the three chunks and keeps them in use.
    for (const char* chunk : chunks) {
        EXPECT_TRUE(ds->chunks().holds(chunk)) << chunk;
    }
    // Index 19 of the range that starts at 5 is row 24, read here from the third chunk while the
    // budget is zero.
    EXPECT_EQ(array[19].typed_data<float>()[0], 24.0f);
    // Replaces the last holder. The checks that follow do not wait, so the chunks have to be
    // released within this assignment.
    array = nd::array();
    for (const char* chunk : chunks) {
        EXPECT_FALSE(ds->chunks().holds(chunk)) << chunk;
    }
}

TEST(range_reads, tensors_that_are_not_static_are_refused_before_any_read)
{
    for (const std::string extra :
         {R"(, "sample_compression": "png")", R"(, "chunk_compression": "lz4")", R"(, "is_sequence": true)"}) {
        SCOPED_TRACE(extra);
        memory_dataset d("not-static");
        write_pairs(d, extra);
        if (extra.find("sequence") != std::string::npos) {
            // A sequence tensor needs its index to open. This one is just a version, a length byte
            // of 3 followed by "1.0", with no entries behind it.
            d.put("v/sequence_index/unsharded", bytes{3, '1', '.', '0'});
        }
        const auto checkpoint = checkout(vek::dataset::make(d.reader()));
        const auto [tensor, error] = open_tensor(checkpoint, "v");
        ASSERT_FALSE(error);
        // Loading an empty range succeeds even for these tensors and touches no chunk. The refusal
        // must therefore come from array_for_range, which has to check the tensor before it
        // returns the null array of an empty range.
        const auto [range, load_error] = load(tensor, 0, 0);
        ASSERT_FALSE(load_error);
        try {
            (void)vek::loaded_range::array_for_range(range);
            FAIL() << "a range of a tensor that is not static became an array";
        } catch (const vek::invalid_operation& e) {
            // The whole message is compared, so rewording it in the library means changing it here
            // too.
            EXPECT_STREQ(e.what(), "tensor::array_for_range works only on static tensors. Static tensors have numeric "
                                   "dtype, null compression, are not links and are not sequences.");
        }
    }
}

TEST(range_reads, a_failed_chunk_fails_the_range_and_is_read_again)
{
    memory_dataset d("failed-range");
    write_pairs(d);
    // Three bytes are too few for a chunk. Only the second chunk is damaged, so the first still
    // loads.
    d.put("v/chunks/2", bytes{1, 2, 3});
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    const auto [tensor, error] = open_tensor(checkpoint, "v");
    ASSERT_FALSE(error);
    // Rows 5..15 need both the intact first chunk and the broken second one, and one failure is
    // enough to fail the whole range.
    EXPECT_EQ(corruption_reason(load(tensor, 5, 15).second), "Failed to load chunk.");
    // Restores the chunk in the store. The same checkpoint and tensor are used again, so the load
    // below succeeds only if the failure was not kept.
    write_pairs(d);
    const auto [range, again] = load(tensor, 5, 15);
    ASSERT_FALSE(again);
    // The shape is asked for by tensor row: 14 lies in the second chunk, the one that failed
    // before.
    EXPECT_EQ(range->sample_shape(14), (std::vector<std::uint32_t>{2}));
}

TEST(range_reads, sample_info_is_the_json_its_hidden_tensor_stores)
{
    memory_dataset d("info");
    d.put("dataset_meta.json", R"({"tensors": ["v", "w", "_v_info"], "hidden_tensors": ["_v_info"]})");
    // The links entry ties "v" to its info tensor; "w" below has none, which is the case without
    // info.
    d.put("v/tensor_meta.json", R"({"dtype": "int32", "length": 2, "links": {"_v_info": {}}})");
    d.put("w/tensor_meta.json", R"({"dtype": "int32", "length": 2})");
    d.put("_v_info/tensor_meta.json", R"({"dtype": "object", "htype": "json", "length": 2})");
    d.put("_v_info/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 1}}));
    // Row 0 holds valid JSON and row 1 text that does not parse, so one chunk serves both
    // outcomes.
    d.put("_v_info/chunks/1",
          former_writer::plain_chunk({{{1}, text_bytes(R"({"source": "cam"})")}, {{1}, text_bytes("not json")}}));
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    const auto info_of = [&](const std::string& key, std::int64_t row) {
        const auto [tensor, error] = open_tensor(checkpoint, key);
        EXPECT_FALSE(error);
        // The callback refers to this local promise, so the lambda must not return before the
        // answer. The get() at its end blocks until then.
        std::promise<std::pair<icm::const_simd_json, std::exception_ptr>> out;
        vek::request_sample_info(checkpoint, *tensor, row, [&](icm::const_simd_json v, std::exception_ptr e) {
            out.set_value({std::move(v), e});
        });
        auto f = out.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    };
    const auto [value, error] = info_of("v", 0);
    ASSERT_FALSE(error);
    // The stored text has a space after the colon and the dump has none: the value was parsed and
    // written out anew.
    EXPECT_EQ(value.dump(), R"({"source":"cam"})");
    // Text that is not JSON is reported as a damaged dataset, not as missing info.
    EXPECT_TRUE(base::holds<vek::dataset_corrupted>(info_of("v", 1).second));
    const auto [none, none_error] = info_of("w", 1);
    // A tensor without an info tensor is no error: the answer is an empty value.
    EXPECT_FALSE(none_error);
    EXPECT_TRUE(none.is_null_or_empty());
}

} // namespace

namespace {

using shapes = std::vector<std::vector<std::uint32_t>>;

// Blocking form of load_shapes, in the manner of load above. It yields one shape per row of
// begin..end, the end excluded.
std::pair<shapes, std::exception_ptr> shapes_of(const std::shared_ptr<vek::dataset_checkpoint>& checkpoint,
                                                const std::shared_ptr<const vek::tensor_reader>& tensor,
                                                std::int64_t begin, std::int64_t end)
{
    auto out = std::make_shared<std::promise<std::pair<shapes, std::exception_ptr>>>();
    vek::load_shapes(checkpoint, tensor, begin, end, [out](shapes s, std::exception_ptr e) {
        out->set_value({std::move(s), e});
    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(range_shapes, shapes_come_from_chunk_headers_without_reading_samples)
{
    memory_dataset d("shapes");
    std::vector<sample> written;
    for (std::uint32_t i = 0; i < 30; ++i) {
        // Sizes go from 5000 to 5290 in steps of ten. They all differ, so a shape taken from the
        // wrong row is noticed.
        const std::uint32_t n = 5000 + i * 10;
        written.push_back({{n}, bytes(n, static_cast<std::uint8_t>(i))});
    }
    d.put("dataset_meta.json", R"({"tensors": ["v"]})");
    d.put("v/tensor_meta.json", R"({"dtype": "uint8", "length": 30})");
    d.put("v/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 29}}));
    d.put("v/chunks/1", former_writer::plain_chunk(written));
    const auto ds = vek::dataset::make(d.reader());
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "v");
    ASSERT_FALSE(error);
    const auto [got, shapes_error] = shapes_of(checkpoint, tensor, 3, 30);
    ASSERT_FALSE(shapes_error);
    ASSERT_EQ(got.size(), 27u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Results count from the start of the range: got[0] is row 3 with shape {5030}.
        EXPECT_EQ(got[i], written[i + 3].shape) << i;
    }
    // The chunk's entry in the cache holds no bytes after the shapes were answered, so the sample
    // data was not loaded on the way.
    EXPECT_EQ(ds->chunks().sample_chunk_at(d.reader(), "v/chunks/1", 30)->bytes(), 0u);
    // With 30 rows an end of 31 is refused, as it is when loading samples.
    EXPECT_TRUE(base::holds<vek::invalid_operation>(shapes_of(checkpoint, tensor, 0, 31).second));
}

TEST(range_shapes, a_hidden_shapes_tensor_gives_extents_as_wide_as_its_dtype)
{
    struct case_ {
        std::string dtype;
        bytes stored;
        std::vector<std::uint32_t> extents;
    };
    // Five extents of four bytes take 20 bytes, while the two extents of eight bytes below take
    // 16. The number of dimensions follows from the stored size and the dtype: read as 32-bit
    // numbers, the second case would give four extents instead of two.
    bytes five32;
    for (std::uint32_t e : {2u, 3u, 4u, 5u, 6u}) {
        former_writer::put_u32(five32, e);
    }
    bytes two64;
    for (std::uint64_t e : {7u, 9u}) {
        former_writer::put_u64(two64, e);
    }
    for (const auto& c : std::vector<case_>{{"uint32", five32, {2, 3, 4, 5, 6}}, {"uint64", two64, {7, 9}}}) {
        SCOPED_TRACE(c.dtype);
        memory_dataset d("hidden-shapes");
        d.put("dataset_meta.json", R"({"tensors": ["v", "_v_shape"], "hidden_tensors": ["_v_shape"]})");
        d.put("v/tensor_meta.json", R"({"dtype": "uint8", "length": 2, "links": {"_v_shape": {}}})");
        d.put("v/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 1}}));
        // Row 1 is tiled: a (40, 50) sample cut into (20, 25) tiles.
        d.put("v/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{1, {40, 50}, {20, 25}}}));
        d.put("_v_shape/tensor_meta.json", R"({"dtype": ")" + c.dtype + R"(", "length": 2})");
        d.put("_v_shape/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 1}}));
        // Both rows store the same extents, so the answer for row 1 reveals where it was taken
        // from.
        d.put("_v_shape/chunks/1",
              former_writer::plain_chunk({{{static_cast<std::uint32_t>(c.stored.size())}, c.stored},
                                          {{static_cast<std::uint32_t>(c.stored.size())}, c.stored}}));
        auto recording = std::make_shared<recording_reader>(d.reader());
        const auto checkpoint = checkout(vek::dataset::make(recording));
        const auto [tensor, error] = open_tensor(checkpoint, "v");
        ASSERT_FALSE(error);
        const auto [got, shapes_error] = shapes_of(checkpoint, tensor, 0, 2);
        ASSERT_FALSE(shapes_error);
        // Row 0 gets the extents from the hidden tensor. For the tiled row 1 the tile index wins,
        // with the full sample shape and not the stored extents or the tile shape.
        EXPECT_EQ(got, (shapes{c.extents, {40, 50}}));
        // The test never writes this chunk, so the shapes had to be found without it.
        EXPECT_TRUE(recording->reads_of("v/chunks/1").empty());
    }
}

TEST(range_shapes, sample_info_gives_its_chunk_reference_back)
{
    memory_dataset d("info-released");
    d.put("dataset_meta.json", R"({"tensors": ["v", "_v_info"], "hidden_tensors": ["_v_info"]})");
    d.put("v/tensor_meta.json", R"({"dtype": "int32", "length": 1, "links": {"_v_info": {}}})");
    d.put("_v_info/tensor_meta.json", R"({"dtype": "object", "htype": "json", "length": 1})");
    d.put("_v_info/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}}));
    d.put("_v_info/chunks/1", former_writer::plain_chunk({{{1}, text_bytes(R"({"k": 1})")}}));
    const auto ds = vek::dataset::make(d.reader());
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "v");
    ASSERT_FALSE(error);
    std::promise<std::string> got;
    vek::request_sample_info(checkpoint, *tensor, 0,
                             [&](icm::const_simd_json v, std::exception_ptr) { got.set_value(v.dump()); });
    EXPECT_EQ(got.get_future().get(), R"({"k":1})");
    const auto chunk = ds->chunks().sample_chunk_at(d.reader(), "_v_info/chunks/1", 1);
    // Looks up the chunk that held the JSON. With no references left it counts as idle; one left
    // behind would keep it in use for good.
    EXPECT_EQ(chunk->references(), 0u);
    EXPECT_TRUE(chunk->idle());
}

} // namespace

namespace {

TEST(tiles, each_tile_of_a_tiled_row_reads_from_its_own_chunk)
{
    memory_dataset d("tiles");
    // A tile has 12 bytes counting up from its seed. The seeds 0, 50, 100 and 200 are far enough
    // apart that no two tiles share a value, and 200 + 11 still fits in a byte.
    const auto tile = [](std::uint8_t seed) {
        bytes data(2 * 2 * 3);
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<std::uint8_t>(seed + k);
        }
        return sample{{2, 2, 3}, data};
    };
    d.put("dataset_meta.json", R"({"tensors": ["img"]})");
    d.put("img/tensor_meta.json", R"({"htype": "image", "dtype": "uint8", "length": 3})");
    // Row 1 is a (4, 2, 3) image cut into two (2, 2, 3) tiles, chunks 2 and 3.
    d.put("img/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 1}, {3, 1}, {4, 2}}));
    // Gives the full shape and the tile shape of row 1; 4 / 2 = 2 along the first axis makes two
    // tiles, as many as the index has entries ending at row 1.
    d.put("img/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{1, {4, 2, 3}, {2, 2, 3}}}));
    d.put("img/chunks/1", former_writer::plain_chunk({tile(0)}));
    d.put("img/chunks/2", former_writer::plain_chunk({tile(100)}));
    d.put("img/chunks/3", former_writer::plain_chunk({tile(200)}));
    d.put("img/chunks/4", former_writer::plain_chunk({tile(50)}));
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    const auto [tensor, error] = open_tensor(checkpoint, "img");
    ASSERT_FALSE(error);
    const auto tile_of = [&](std::int64_t row, std::int64_t part) {
        auto out = std::make_shared<std::promise<read_sample>>();
        tensor->request_tile(row, part, [out](base::read_buffer b, std::vector<std::uint32_t> s, std::exception_ptr e) {
            // Copies the bytes out, so the result does not depend on how long the buffer passed to
            // the callback lives.
            out->set_value({bytes(b.begin(), b.end()), std::move(s), e});
        });
        return out->get_future().get();
    };
    // Part numbers follow the order of the row's index entries: part 0 is chunk 2 and part 1 is
    // chunk 3.
    EXPECT_EQ(tile_of(1, 0).data, tile(100).data);
    EXPECT_EQ(tile_of(1, 1).data, tile(200).data);
    EXPECT_EQ(tile_of(1, 1).shape, (std::vector<std::uint32_t>{2, 2, 3}));
    // Row 1 has parts 0 and 1, so 2 is the first number out of range. Row 0 is not tiled and is
    // refused even for part 0.
    EXPECT_TRUE(base::holds<vek::invalid_operation>(tile_of(1, 2).error));
    EXPECT_TRUE(base::holds<vek::invalid_operation>(tile_of(0, 0).error));
    // The rows around it read as plain samples; the tiled row is refused whole.
    EXPECT_EQ(read_row(*tensor, 2).data, tile(50).data);
    // A plain read could return just one of the pieces, so it is an error and the caller has to go
    // through request_tile.
    EXPECT_TRUE(base::holds<vek::invalid_operation>(read_row(*tensor, 1).error));
    const auto [shapes, shapes_error] = shapes_of(checkpoint, tensor, 0, 3);
    ASSERT_FALSE(shapes_error);
    // The tiled row reports its full shape (4, 2, 3) once, not the (2, 2, 3) found in its chunks
    // and not one shape per tile.
    EXPECT_EQ(shapes, (std::vector<std::vector<std::uint32_t>>{{2, 2, 3}, {4, 2, 3}, {2, 2, 3}}));
}

} // namespace
