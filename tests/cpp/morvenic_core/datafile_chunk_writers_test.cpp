/*
 * Checks the writers that turn a batch of rows into one stored object, for the first chunk layout,
 * its sequence variant, the second layout and video. The fixture's `serialize` yields the bytes
 * and header info without going through `write`, so the tests can inspect offsets and tables;
 * tests that need a stored object call `write` and read it back from the memory store. The helpers
 * at the top build rows together with their expected bytes, which are then compared with what the
 * header parser, the payload decoder or the whole-chunk reader returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/read_buffer.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/header.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "datafile_test_support.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/video_datafile_writer.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

using namespace morvenic_core;
using datafile_test::await;
using bytes = std::vector<std::uint8_t>;

// Lays out consecutive integers in the machine's own byte order: a count of 3 from 5 gives 5, 6, 7
// in 12 bytes. `memcpy` is used because the target is a plain byte vector.
bytes int32_bytes(std::int64_t count, std::int32_t first)
{
    bytes out(std::size_t(count) * 4);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t v = first + std::int32_t(i);
        std::memcpy(out.data() + i * 4, &v, 4);
    }
    return out;
}

nd::array int32_array(const icm::shape& shape, std::int32_t first)
{
    // The volume sets how many values are made: 12 for (4, 3), none for (0, 4), and one for a
    // shape without dimensions. The buffer takes a copy, since `data` ends with this function.
    const bytes data = int32_bytes(shape.volume(), first);
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(data)), shape, nd::dtype::int32);
}

bytes bytes_of(const nd::array& a)
{
    // Bytes can be read in one piece only from a contiguous array, so others are evaluated first.
    // The result is copied out while `e` still holds the memory.
    const nd::array e = a.is_contiguous() ? a : nd::eval(a);
    const auto d = e.data();
    return {d.begin(), d.end()};
}

// Rows of varying length: row i holds extents[i] int32 values.
std::pair<nd::array, std::vector<bytes>> ragged_batch(const std::vector<std::int64_t>& extents)
{
    icm::vector<nd::array> rows;
    std::vector<bytes> contents;
    // The counter runs on across rows, so rows of equal length still differ: extents 2, 2, 3 give
    // (1, 2), (3, 4) and (5, 6, 7). A reader that returned the wrong row would be caught.
    std::int32_t next = 1;
    for (const auto n : extents) {
        rows.push_back(int32_array(icm::shape{n}, next));
        contents.push_back(int32_bytes(n, next));
        next += std::int32_t(n);
    }
    return {nd::impl::make_dynamic_array(std::move(rows)), std::move(contents)};
}

std::uint32_t u32_at(const icm::vector<std::uint8_t>& b, std::size_t at)
{
    // Copies into a local because the header fields sit at offsets such as 6 and 10, which are not
    // aligned for a 32-bit read. The caller must keep `at + 4` within the bytes.
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

base::read_buffer buffer_of(icm::vector<std::uint8_t> b)
{
    // Takes the vector by value and hands it over, so the buffer owns its memory and a caller that
    // passes a named vector keeps its own copy.
    return base::read_buffer::adopt(std::move(b));
}

class chunk_datafile_writers : public ::testing::Test {
protected:
    serialized_datafile serialize(const datafile_format& format, nd::array rows)
    {
        // Returns the bytes and info without storing an object. The empty prefix plays no part in
        // the checks on the result.
        return await(make_datafile_writer(format, storage_, "")->serialize(std::move(rows)));
    }

    // Declared before `storage_`, so it is built first and destroyed last. A new fixture is made
    // for every test, so each one starts with an empty store.
    datafile_test::with_background_queue queue_;
    std::shared_ptr<storage::memory_writer> storage_ =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds");
};

TEST_F(chunk_datafile_writers, first_layout_header_fields_are_as_stored)
{
    auto [rows, contents] = ragged_batch({2, 2, 3});
    // Lengths 2, 2, 3 make two runs, because neighbouring rows of equal shape are merged. Each run
    // ends with the index of its last row: (2, 1) covers rows 0 and 1, and (3, 2) covers row 2.
    const auto [data, info] = serialize(chunk_datafile_format{nd::type(nd::dtype::int32, 1), 0, 0, false}, rows);
    ASSERT_GE(data.size(), 6u);
    EXPECT_EQ(data[0], 5);
    EXPECT_EQ(std::string(data.begin() + 1, data.begin() + 6), "4.7.4");
    EXPECT_EQ(u32_at(data, 6), 2u);  // shape runs
    EXPECT_EQ(u32_at(data, 10), 2u); // shape columns
    EXPECT_EQ(u32_at(data, 14), 2u); // (2, 1)
    EXPECT_EQ(u32_at(data, 18), 1u);
    EXPECT_EQ(u32_at(data, 22), 3u); // (3, 2)
    EXPECT_EQ(u32_at(data, 26), 2u);
    EXPECT_EQ(u32_at(data, 30), 2u); // byte runs: (8, 0, 1), (12, 16, 2)
    EXPECT_EQ(u32_at(data, 34), 8u);
    EXPECT_EQ(u32_at(data, 38), 0u);
    EXPECT_EQ(u32_at(data, 42), 1u);
    EXPECT_EQ(u32_at(data, 46), 12u);
    // The second byte run starts at 16, after the two rows of 8 bytes covered by the first run.
    // That run stores the size of one row, not of all its rows.
    EXPECT_EQ(u32_at(data, 50), 16u);
    EXPECT_EQ(u32_at(data, 54), 2u);
    // The header takes 6 bytes for the version, 8 for the shape counts, 16 for two shape runs, 4
    // for the byte-run count and 24 for two byte runs, which is 58. The payload is 8 + 8 + 12 =
    // 28.
    EXPECT_EQ(data.size(), 58u + 28u);
    EXPECT_EQ(info.shape.ndim(), 0u);
    EXPECT_EQ(info.header_size, 0);
    EXPECT_FALSE(info.is_static);
    EXPECT_FALSE(info.has_schema);
    EXPECT_EQ(info.sequence, nullptr);
}

TEST_F(chunk_datafile_writers, an_empty_batch_has_empty_tables_and_payload)
{
    const auto [data, info] =
        serialize(chunk_datafile_format{nd::type(nd::dtype::int32, 1), 0, 0, false}, int32_array(icm::shape{0, 4}, 0));
    // With no rows, the version is followed by three zero counts and nothing else, 18 bytes in
    // all. The shape's column count is zero too, although the rows would have had an extent of 4.
    ASSERT_EQ(data.size(), 1u + 5u + 4u + 4u + 4u);
    EXPECT_EQ(u32_at(data, 6), 0u);
    EXPECT_EQ(u32_at(data, 10), 0u);
    EXPECT_EQ(u32_at(data, 14), 0u);
}

// Every compression choice: stored through `write`, then read back through
// the chunk layout readers, each sample must be the one written.
TEST_F(chunk_datafile_writers, stored_chunks_read_back_through_the_chunk_readers)
{
    // The first two fields are what the format asks for and the last two what a reader must undo.
    // They differ in the last case alone, where 10 and 10 are asked for and the samples stay
    // uncompressed inside the compressed chunk.
    struct compression_case {
        std::uint8_t chunk;
        std::uint8_t sample;
        // What the chunk applies: both set means chunk compression alone.
        std::uint8_t applied_chunk;
        std::uint8_t applied_sample;
    };
    const std::vector<compression_case> cases = {
        {0, 0, 0, 0}, {10, 0, 10, 0}, {18, 0, 18, 0}, {0, 10, 0, 10}, {10, 10, 10, 0},
    };
    // Mixes a run of three equal rows, two other lengths and an empty row at the end, so that
    // merged runs, single runs and a sample of zero bytes are all read back. These are the 6 rows
    // passed to `datafile` below.
    auto [rows, contents] = ragged_batch({5, 5, 5, 9, 1, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.chunk) << "/" << int(c.sample));
        const datafile_format format = chunk_datafile_format{nd::type(nd::dtype::int32, 1), c.chunk, c.sample, false};
        const auto writer = make_datafile_writer(format, storage_, "col/");
        const datafile_header header = await(writer->write(rows));
        const datafile file(header.meta, header.info, format, 6);
        EXPECT_EQ(file->path.rfind("col/", 0), 0u);

        const auto reader = storage_->get_reader();
        const base::read_buffer stored = await(reader->get(file->path, storage::whole_object, {}));
        // The size recorded for the datafile must equal the size of the stored object, since the
        // whole-chunk reader below uses it as the end of its range.
        EXPECT_EQ(stored.size(), file->bytes);
        const auto decoded =
            chunk_format::impl::decode_chunk_payload(stored, c.applied_chunk, nd::dtype::int32, file.row_count());
        ASSERT_EQ(decoded.sample_count(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const auto sample = decoded.sample(i);
            bytes got(sample.begin(), sample.end());
            if (c.applied_sample == 10) {
                // The compressed sample is expanded with its original length, which is taken from
                // the expected contents: 20 bytes for a row of five values.
                const auto raw = codecs::lz4_decompress(sample.data(), sample.size(), std::int32_t(contents[i].size()));
                got.assign(raw.begin(), raw.end());
            }
            EXPECT_EQ(got, contents[i]) << "sample " << i;
            EXPECT_EQ(chunk_format::impl::shape_of_sample(decoded.header.shapes, i),
                      (icm::shape{std::int64_t(contents[i].size() / 4)}));
        }

        // The whole-chunk reader over the stored object agrees.
        if (c.applied_sample == 0) {
            auto chunk = std::make_shared<chunk_format::impl::full_chunk>(
                chunk_format::impl::chunk_location{reader, file->path, 0, file->bytes},
                chunk_format::impl::chunk_column{nd::dtype::int32, 0, c.applied_chunk, file.row_count(), nullptr});
            for (std::size_t i = 0; i < contents.size(); ++i) {
                EXPECT_EQ(bytes_of(await(chunk->sample(i, 0))), contents[i]) << "sample " << i;
            }
        }
    }
}

TEST_F(chunk_datafile_writers, chunk_compressed_datafiles_end_with_their_compressed_payload)
{
    // Highly compressible rows: the payload is far below its size bound.
    const std::string raw(4000, '\0');
    const nd::array rows = nd::adapt_buffer(base::read_buffer::copy_of(raw), icm::shape{10, 100}, nd::dtype::int32);
    const auto* raw_bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    for (const std::uint8_t chunk : {std::uint8_t{10}, std::uint8_t{18}}) {
        const auto [data, info] =
            serialize(chunk_datafile_format{nd::type(nd::dtype::int32, 1), chunk, 0, false}, rows);
        const auto header = chunk_format::parse_plain_header(std::span<const std::uint8_t>(data.data(), data.size()));
        const auto compressed =
            chunk == 10 ? codecs::lz4_compress(raw_bytes, raw.size()) : codecs::zlib_compress(raw_bytes, raw.size());
        // The exact sum matters: a buffer left at the compressor's upper bound, with unused bytes
        // after the payload, would still decode but would be too long here. The expected length
        // comes from compressing the same raw bytes directly.
        EXPECT_EQ(data.size(), header.payload_offset + compressed.size()) << int(chunk);
        const auto decoded = chunk_format::impl::decode_chunk_payload(buffer_of(data), chunk, nd::dtype::int32, 10);
        EXPECT_EQ(decoded.payload.size(), raw.size());
    }
}

TEST_F(chunk_datafile_writers, sequence_layout_carries_its_sequence_table_in_bytes_and_header)
{
    // Two rows of three items, each with four values, numbered from 100 to 123. The chunk stores
    // items as its samples, so the shape table counts 2 * 3 = 6 of them.
    const nd::array rows = int32_array(icm::shape{2, 3, 4}, 100);
    const datafile_format format = chunk_datafile_sequence_format{nd::type(nd::dtype::int32, 2), 0, 0, true};
    const auto [data, info] = serialize(format, rows);
    ASSERT_NE(info.sequence, nullptr);
    EXPECT_EQ(info.sequence->version, "4.7.4");
    ASSERT_EQ(info.sequence->sequences.size(), 1u);
    // Both rows have three items, so one entry covers them: 3 items per row, starting at item 0,
    // up to row 1. The parsed header below must hold the same three numbers as this info.
    EXPECT_EQ(info.sequence->sequences[0], (nd::sequence_record::entry{3, 0, 1}));
    EXPECT_EQ(info.sequence->flag, 1);
    EXPECT_EQ(info.header_size, 0);
    EXPECT_EQ(data[0], 5);

    const auto header = chunk_format::parse_sequence_header(std::span<const std::uint8_t>(data.data(), data.size()));
    ASSERT_EQ(header.sequences.rows(), 1u);
    EXPECT_EQ(header.sequences[0].count, 3u);
    EXPECT_EQ(header.sequences[0].start, 0u);
    EXPECT_EQ(header.sequences[0].last, 1u);
    EXPECT_EQ(header.shapes.sample_count(), 6u);
    // Six items of four int32 values each follow the header.
    const bytes all = int32_bytes(24, 100);
    EXPECT_EQ(bytes(data.begin() + std::ptrdiff_t(header.payload_offset), data.end()), all);
}

TEST_F(chunk_datafile_writers, sequence_rows_of_differing_length_make_runs)
{
    icm::vector<nd::array> rows;
    for (const auto& [items, first] :
         std::vector<std::pair<std::int64_t, std::int32_t>>{{2, 0}, {2, 10}, {1, 20}, {0, 0}}) {
        rows.push_back(int32_array(icm::shape{items, 2}, first));
    }
    const auto [data, info] = serialize(chunk_datafile_sequence_format{nd::type(nd::dtype::int32, 2), 10, 0, true},
                                        nd::impl::make_dynamic_array(std::move(rows)));
    ASSERT_NE(info.sequence, nullptr);
    // Each entry holds the items per row, the first item of the run and its last row. Rows of 2,
    // 2, 1 and 0 items give starts of 0, then 2 + 2 = 4, then 4 + 1 = 5; the empty row still gets
    // an entry, so no row is lost.
    const std::vector<nd::sequence_record::entry> expected = {{2, 0, 1}, {1, 4, 2}, {0, 5, 3}};
    ASSERT_EQ(info.sequence->sequences.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(info.sequence->sequences[i], expected[i]) << i;
    }
}

// A batch of unknown rank (the dynamic-shape marker) holds no sequence; a
// batch without dimensions is one sequence, whose items a scalar cannot
// give.
TEST_F(chunk_datafile_writers, sequence_batches_without_rows)
{
    const datafile_format format = chunk_datafile_sequence_format{nd::type(nd::dtype::int32, 2), 0, 0, true};
    const auto [data, info] = serialize(format, nd::impl::make_none_array(255, nd::dtype::int32));
    ASSERT_NE(info.sequence, nullptr);
    EXPECT_TRUE(info.sequence->sequences.empty());
    const auto header = chunk_format::parse_sequence_header(std::span<const std::uint8_t>(data.data(), data.size()));
    EXPECT_EQ(header.sequences.rows(), 0u);
    EXPECT_EQ(header.shapes.sample_count(), 0u);
    // The payload would begin exactly where the bytes end, so nothing follows the header.
    EXPECT_EQ(header.payload_offset, data.size());

    try {
        (void)serialize(format, int32_array(icm::shape{}, 5));
        // Reached only when no exception came, which would otherwise let the test pass unnoticed.
        // The catch is written out because the message is compared as well as the type.
        ADD_FAILURE() << "a scalar batch was stored";
    } catch (const nd::invalid_operation& e) {
        EXPECT_STREQ(e.what(), "Invalid Operation: Can't iterate over scalar array.");
    }
}

TEST_F(chunk_datafile_writers, second_layout_is_the_serialised_array)
{
    struct v2_case {
        nd::array rows;
        bool is_static;
    };
    auto [ragged, contents] = ragged_batch({3, 1, 4});
    // Rows of one common shape are expected to be marked static, rows of lengths 3, 1 and 4 are
    // not. Both kinds must survive the same round trip.
    const std::vector<v2_case> cases = {{int32_array(icm::shape{4, 3}, 7), true}, {ragged, false}};
    for (const auto& c : cases) {
        const auto [data, info] = serialize(chunk_datafile_format_v2{nd::type(nd::dtype::int32, 1)}, c.rows);
        EXPECT_EQ(info.is_static, c.is_static);
        EXPECT_FALSE(info.has_schema);
        EXPECT_GT(info.header_size, 0);
        EXPECT_LE(std::size_t(info.header_size), data.size());
        // Deserialises all the bytes, header included, without help from the format or the info:
        // this layout describes itself.
        const nd::array back = nd::deserialize_array(buffer_of(data));
        ASSERT_EQ(back.shape()[0], c.rows.shape()[0]);
        for (std::int64_t i = 0; i < c.rows.shape()[0]; ++i) {
            // Compares row by row through `bytes_of`, as a ragged batch has no single block of
            // bytes to compare.
            EXPECT_EQ(bytes_of(back[std::uint64_t(i)]), bytes_of(c.rows[std::uint64_t(i)])) << i;
        }
    }
}

TEST_F(chunk_datafile_writers, refused_samples_fail_the_promise_and_store_nothing)
{
    for (const datafile_format& format :
         {datafile_format(chunk_datafile_format{nd::type(nd::dtype::int32, 1), 0, 0, false}),
          datafile_format(chunk_datafile_sequence_format{nd::type(nd::dtype::int32, 1), 0, 0, true}),
          datafile_format(chunk_datafile_format_v2{nd::type(nd::dtype::int32, 1)})}) {
        const auto writer = make_datafile_writer(format, storage_, "");
        // Accepts any exception type, as the three formats need not refuse an array without
        // content in the same way.
        EXPECT_ANY_THROW((void)await(writer->write(nd::array())));
    }
    // Samples of differing dimensions cannot share one chunk.
    icm::vector<nd::array> mixed;
    mixed.push_back(int32_array(icm::shape{2}, 0));
    mixed.push_back(int32_array(icm::shape{2, 2}, 0));
    const auto writer =
        make_datafile_writer(chunk_datafile_format{nd::type(nd::dtype::int32, 1), 0, 0, false}, storage_, "");
    EXPECT_THROW((void)await(writer->write(nd::impl::make_dynamic_array(std::move(mixed)))),
                 chunk_format::dimensions_mismatch);
    // Runs after all four failed writes, so one object left behind by any of them would show up in
    // this listing.
    EXPECT_TRUE(await(storage_->get_reader()->list("")).empty());
}

TEST_F(chunk_datafile_writers, the_format_chooses_the_writer)
{
    const nd::type t(nd::dtype::int32, 1);
    EXPECT_NE(dynamic_cast<chunk_datafile_writer*>(
                  make_datafile_writer(chunk_datafile_format{t, 0, 0, false}, storage_, "").get()),
              nullptr);
    EXPECT_NE(
        dynamic_cast<chunk_datafile_writer_v2*>(make_datafile_writer(chunk_datafile_format_v2{t}, storage_, "").get()),
        nullptr);
    EXPECT_NE(dynamic_cast<chunk_datafile_sequence_format_writer*>(
                  make_datafile_writer(chunk_datafile_sequence_format{t, 0, 0, true}, storage_, "").get()),
              nullptr);
    const nd::type video_type(nd::dtype::bytes, 4);
    // Counted after the writers above are gone, since each lived only until the end of its
    // expression. The difference of one then belongs to the video writer, which must share the
    // storage and not hold extra references.
    const auto before = storage_.use_count();
    const auto video = make_datafile_writer(video_datafile_format{video_type, 13}, storage_, "col/");
    const auto* v = dynamic_cast<video_datafile_writer*>(video.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->element_type(), video_type);
    EXPECT_EQ(v->compression(), 13);
    EXPECT_EQ(v->path_prefix(), "col/");
    EXPECT_EQ(storage_.use_count(), before + 1);
    // The writer must be owned by the very pointer that was returned; otherwise it could not keep
    // itself alive through `shared_from_this`.
    EXPECT_EQ(video->shared_from_this(), video);
    // A default-built format matches none of the writers, and the choice must fail with an
    // exception instead of returning null.
    EXPECT_THROW((void)make_datafile_writer(datafile_format{}, storage_, ""), std::bad_variant_access);
}

} // namespace
