/*
 * Drives the chunk writer and checks what it records and what it stores. Samples go in singly or
 * as batches, the writer grows a shape table and a byte table of runs, and the chunk is then
 * written whole, written in pieces, or reduced to its payload. The run-building functions are also
 * tested without a writer, and the round trips pass the written chunk through the reader. Tests
 * that need the tables or the payload size ask for them before the payload is taken. The stored
 * order they expect is version, shape table, byte table, payload, with integers low byte first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk_format/chunk_writer.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using namespace chunk_test;
using chunk_format::byte_run;
using chunk_format::shape_run;
using id = codecs::compression;

// One length byte and then the five characters of the version, so 6 bytes ahead of the tables.
const bytes version_bytes = {0x05, '4', '.', '7', '.', '4'};

// Copies the runs into standard pairs that the tests can compare and print. The second number is
// the last row the run covers, counted from 0 and included: {{2, 3}, 9} means ten rows of shape
// (2, 3).
std::vector<std::pair<icm::shape, std::uint64_t>> runs_of(const icm::vector<shape_run>& runs)
{
    std::vector<std::pair<icm::shape, std::uint64_t>> out;
    for (const auto& r : runs) {
        out.emplace_back(r.shape, r.last);
    }
    return out;
}

// Each entry is the byte length of one row, the payload offset of the run's first row and the last
// row of the run. Row i of a run that begins at row f is therefore at start + (i - f) * length.
std::vector<std::array<std::uint32_t, 3>> runs_of(const icm::vector<byte_run>& runs)
{
    std::vector<std::array<std::uint32_t, 3>> out;
    for (const auto& r : runs) {
        out.push_back({r.length, r.start, r.last});
    }
    return out;
}

TEST(chunk_writer, one_int32_scalar_gives_the_exact_stored_bytes)
{
    const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
    writer->add_samples(nd::array(std::int32_t(0x11223344)));
    bytes expected = version_bytes;
    // A scalar has no extents, so its shape run holds just its last row and takes 4 bytes. With R
    // and W ahead of it the shape table is 12 bytes, and the byte table is 16; the whole chunk is
    // 6 + 12 + 16 + 4 = 38 bytes.
    const bytes tables = {1,    0,    0,    0,   1, 0, 0, 0, 0, 0, 0, 0,             // R = 1, W = 1, run last 0
                          1,    0,    0,    0,   4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // K = 1, (4, 0, 0)
                          0x44, 0x33, 0x22, 0x11};
    expected.insert(expected.end(), tables.begin(), tables.end());
    EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected);
}

TEST(chunk_writer, empty_batch_gives_an_eighteen_byte_chunk_for_every_kind)
{
    bytes expected = version_bytes;
    // The version takes 6 bytes; the other 12 are R, W and K, 4 bytes each, all zero.
    expected.resize(18, 0);
    // The batch has no rows, though its rows would be of shape (3); not even that rank may be
    // recorded.
    const nd::array empty = array_of({}, {0, 3}, nd::dtype::uint8);
    for (auto [chunk, sample] :
         std::vector<std::pair<id, id>>{{id::none, id::none}, {id::none, id::png}, {id::none, id::lz4}}) {
        const auto writer = chunk_format::make_chunk_writer(chunk, sample);
        writer->add_samples(empty);
        EXPECT_TRUE(writer->shape_table().empty());
        EXPECT_TRUE(writer->byte_positions().empty());
        EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected) << int(chunk) << " " << int(sample);
    }
}

TEST(chunk_writer, kinds_follow_the_compressions)
{
    struct case_t {
        id chunk, sample, expected_chunk, expected_sample;
    };
    // A compression of the chunk takes precedence: when it is set, the sample compression asked
    // for is dropped, so zlib with png reports png nowhere. Otherwise the sample compression is
    // kept.
    for (const auto& c : std::vector<case_t>{{id::none, id::none, id::none, id::none},
                                             {id::none, id::png, id::none, id::png},
                                             {id::zlib, id::png, id::zlib, id::none},
                                             {id::lz4, id::none, id::lz4, id::none}}) {
        const auto writer = chunk_format::make_chunk_writer(c.chunk, c.sample);
        EXPECT_EQ(writer->chunk_compression(), c.expected_chunk);
        EXPECT_EQ(writer->sample_compression(), c.expected_sample);
        EXPECT_EQ(writer->version(), "4.7.4");
    }
}

TEST(chunk_writer, equal_samples_share_one_run_in_each_table)
{
    const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
    // Ten rows of 2 * 3 floats are 24 bytes each, 240 in all. Equal shapes and equal lengths
    // extend the open run, so both tables end with one run whose last row is 9.
    const bytes data = pattern(10 * 24);
    writer->add_samples(array_of(data, {10, 2, 3}, nd::dtype::float32));
    EXPECT_EQ(runs_of(writer->shape_table()), (std::vector<std::pair<icm::shape, std::uint64_t>>{{{2, 3}, 9}}));
    EXPECT_EQ(runs_of(writer->byte_positions()), (std::vector<std::array<std::uint32_t, 3>>{{24, 0, 9}}));
    EXPECT_EQ(writer->payload_size(), 240);
    EXPECT_EQ(to_bytes(writer->take_payload()), data);
}

TEST(chunk_writer, byte_lengths_make_runs_with_accumulated_starts)
{
    icm::vector<byte_run> runs;
    // Only neighbours share a run, so the final 4 opens a third one. Each start is the previous
    // start plus that run's bytes: 0 + 2 * 4 = 8, then 8 + 2 * 8 = 24.
    for (std::uint64_t n : {4, 4, 8, 8, 4}) {
        chunk_format::append_byte_length(runs, n);
    }
    EXPECT_EQ(runs_of(runs), (std::vector<std::array<std::uint32_t, 3>>{{4, 0, 1}, {8, 8, 3}, {4, 24, 4}}));
}

TEST(chunk_writer, shape_rule)
{
    using runs_t = std::vector<std::pair<icm::shape, std::uint64_t>>;
    // One call of append_shape. earlier_empty tells it that the samples recorded so far hold no
    // bytes, which is what allows their rank to be changed to that of the new shape.
    struct step {
        icm::shape shape;
        bool is_null;
        bool earlier_empty;
    };
    struct case_t {
        std::string name;
        std::vector<step> steps;
        runs_t expected;
    };
    // In the second case both nulls become (0, 0), the rank of the run before them, and so share
    // the run that ends at row 2. In the widening cases the earlier run is rewritten from (0), or
    // from (), to (0, 0) before (4, 5) is added at row 1.
    const std::vector<case_t> cases = {
        {"adjacent equal shapes merge",
         {{{2}, 0, 0}, {{2}, 0, 0}, {{3}, 0, 0}, {{2}, 0, 0}},
         {{{2}, 1}, {{3}, 2}, {{2}, 3}}},
        {"null of other rank takes zero extents",
         {{{2, 3}, 0, 0}, {{0}, 1, 0}, {{}, 1, 0}},
         {{{2, 3}, 0}, {{0, 0}, 2}}},
        {"empty first sample widens", {{{0}, 0, 1}, {{4, 5}, 0, 1}}, {{{0, 0}, 0}, {{4, 5}, 1}}},
        {"empty scalar first widens", {{{}, 0, 1}, {{4, 5}, 0, 1}}, {{{0, 0}, 0}, {{4, 5}, 1}}},
        {"empty samples merge before widening", {{{0}, 0, 1}, {{0}, 0, 1}, {{7}, 0, 1}}, {{{0}, 1}, {{7}, 2}}},
    };
    for (const auto& c : cases) {
        icm::vector<shape_run> runs;
        for (const auto& s : c.steps) {
            chunk_format::append_shape(runs, s.shape, s.is_null, s.earlier_empty);
        }
        EXPECT_EQ(runs_of(runs), c.expected) << c.name;
    }
}

TEST(chunk_writer, shape_rule_refuses_a_new_rank_once_data_was_recorded)
{
    struct case_t {
        icm::shape first;
        bool earlier_empty;
        icm::shape second;
        std::string message;
    };
    const std::vector<case_t> cases = {
        {{3}, false, {4, 5}, "Can't append array with dimensions '2' to column with dimensions '1'"},
        // A scalar that held bytes keeps its rank: widening would turn it into a null sample.
        {{}, false, {4, 5}, "Can't append array with dimensions '2' to column with dimensions '0'"},
        {{2, 2}, false, {2}, "Can't append array with dimensions '1' to column with dimensions '2'"},
    };
    for (const auto& c : cases) {
        icm::vector<shape_run> runs;
        chunk_format::append_shape(runs, c.first, false, true);
        // The refusal must leave the runs as they were: a run added or widened ahead of the throw
        // would show against this copy.
        const auto before = runs_of(runs);
        try {
            chunk_format::append_shape(runs, c.second, false, c.earlier_empty);
            FAIL() << c.message;
        } catch (const chunk_format::dimensions_mismatch& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(runs_of(runs), before);
    }
}

TEST(chunk_writer, writer_refuses_a_rank_change_and_keeps_its_tables)
{
    const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
    writer->add_sample(array_of(pattern(12), {3}, nd::dtype::int32));
    // A refused rank must change neither table. A length of 80 left in the byte table without its
    // shape would put the two tables one row apart.
    EXPECT_THROW(writer->add_sample(array_of(pattern(80), {4, 5}, nd::dtype::int32)),
                 chunk_format::dimensions_mismatch);
    EXPECT_EQ(runs_of(writer->shape_table()), (std::vector<std::pair<icm::shape, std::uint64_t>>{{{3}, 0}}));
    EXPECT_EQ(runs_of(writer->byte_positions()), (std::vector<std::array<std::uint32_t, 3>>{{12, 0, 0}}));
}

TEST(chunk_writer, extents_beyond_32_bits_are_refused)
{
    icm::vector<shape_run> runs;
    // The second extent is 0, so the sample has no bytes at all: the refusal can come only from
    // the extent 4294967296, one more than 32 bits can hold.
    EXPECT_THROW(chunk_format::append_shape(runs, {std::int64_t(1) << 32, 0}, false), chunk_format::exception);
    EXPECT_TRUE(runs.empty());
}

TEST(chunk_writer, array_without_storage_is_refused)
{
    // Both ways of storing a sample are tried, as the raw writer and the one that compresses each
    // sample must refuse alike, with the same message.
    for (id sample : {id::none, id::lz4}) {
        const auto writer = chunk_format::make_chunk_writer(id::none, sample);
        try {
            writer->add_sample(nd::array());
            FAIL();
        } catch (const nd::invalid_operation& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid Operation: Null array");
        }
    }
}

TEST(chunk_writer, sample_compressed_shapes)
{
    const bytes pixels = gradient(5, 7, 3);
    // The png file made here is fed back as a sample of dtype bytes. The writer takes such a
    // sample as already encoded and, for png, reads the shape out of the file instead of recording
    // the file's length.
    const auto png = chunk_format::encode_sample(array_of(pixels, {5, 7, 3}, nd::dtype::uint8), id::png);
    const bytes png_bytes = to_bytes(png);
    struct case_t {
        std::string name;
        id compression;
        nd::array sample;
        icm::shape expected;
    };
    // lz4 and zlib data carry no image shape, so nine encoded bytes are recorded as (9). The
    // scalar becomes (1), so a shape read from a sample-compressed chunk does not tell a scalar
    // from an array of one element.
    const std::vector<case_t> cases = {
        {"scalar is recorded as (1)", id::lz4, nd::array(std::int32_t(5)), {1}},
        {"encoded bytes keep their own shape under lz4", id::lz4, array_of(pattern(9), {9}, nd::dtype::bytes), {9}},
        {"encoded bytes keep their own shape under zlib", id::zlib, array_of(pattern(9), {9}, nd::dtype::bytes), {9}},
        {"encoded png takes its header's shape",
         id::png,
         array_of(png_bytes, {std::int64_t(png_bytes.size())}, nd::dtype::bytes),
         {5, 7, 3}},
        {"pixel array keeps its shape", id::png, array_of(pixels, {5, 7, 3}, nd::dtype::uint8), {5, 7, 3}},
    };
    for (const auto& c : cases) {
        const auto writer = chunk_format::make_chunk_writer(id::none, c.compression);
        writer->add_sample(c.sample);
        ASSERT_EQ(writer->shape_table().size(), 1u) << c.name;
        EXPECT_EQ(writer->shape_table()[0].shape, c.expected) << c.name;
    }
    const auto encoded = chunk_format::make_chunk_writer(id::none, id::png);
    encoded->add_sample(array_of(png_bytes, {std::int64_t(png_bytes.size())}, nd::dtype::bytes));
    EXPECT_EQ(to_bytes(encoded->take_payload()), png_bytes);
}

TEST(chunk_writer, encoded_sample_of_unreadable_compression_is_refused)
{
    const auto writer = chunk_format::make_chunk_writer(id::none, id::tiff);
    try {
        // Under lz4 a bytes sample of this kind is recorded with its own shape. Here there is no
        // such fallback to (20): the sample is refused, and the message calls the compression
        // "tif".
        writer->add_sample(array_of(pattern(20), {20}, nd::dtype::bytes));
        FAIL();
    } catch (const chunk_format::wrong_sample_compression& e) {
        EXPECT_EQ(std::string(e.what()),
                  "It is not possible to detect sample shape from the compression header: \"tif\"");
    }
}

TEST(chunk_writer, encoded_sample_without_bytes_is_stored_empty_without_a_header)
{
    // An empty encoded sample has no header to read; it is kept as an empty
    // sample of the column's rank, before and after samples with pixels.
    for (const id c : {id::png, id::jpeg}) {
        SCOPED_TRACE(int(c));
        const bytes file =
            to_bytes(chunk_format::encode_sample(array_of(gradient(5, 7, 3), {5, 7, 3}, nd::dtype::uint8), c));
        const auto encoded = array_of(file, {std::int64_t(file.size())}, nd::dtype::bytes);
        const auto writer = chunk_format::make_chunk_writer(id::none, c);
        // No rank is known yet when this sample arrives. It is brought to (0, 0, 0) once the
        // file's header gives three dimensions, which is allowed because nothing before it holds
        // bytes.
        writer->add_sample(array_of({}, {0}, nd::dtype::bytes));
        writer->add_sample(encoded);
        writer->add_sample(array_of({}, {0}, nd::dtype::bytes));
        writer->add_sample(nd::impl::make_none_array(3, nd::dtype::uint8));
        using runs = std::vector<std::pair<icm::shape, std::uint64_t>>;
        EXPECT_EQ(runs_of(writer->shape_table()), (runs{{{0, 0, 0}, 0}, {{5, 7, 3}, 1}, {{0, 0, 0}, 3}}));
        const auto length = std::uint32_t(file.size());
        // Lengths are 0, the file's, 0 and 0. The last two rows share a run that starts at the end
        // of the file's bytes; the payload is therefore the file alone.
        EXPECT_EQ(runs_of(writer->byte_positions()),
                  (std::vector<std::array<std::uint32_t, 3>>{{0, 0, 0}, {length, 0, 1}, {0, length, 3}}));
        EXPECT_EQ(to_bytes(writer->take_payload()), file);
    }
}

TEST(chunk_writer, chunk_compression_picks_zlib_for_18_and_lz4_otherwise)
{
    const bytes data = pattern(300);
    // As a compression of the whole chunk, png is no image codec here: its payload is read back
    // with lz4, like that of lz4 itself.
    for (id c : {id::zlib, id::lz4, id::png}) {
        const auto writer = chunk_format::make_chunk_writer(c, id::none);
        writer->add_samples(array_of(data, {3, 100}, nd::dtype::uint8));
        // Asked before the payload is taken, the size must cover at least the 300 raw bytes and
        // the 4 bytes that the lz4 form puts in front.
        EXPECT_GE(writer->payload_size(), 300 + 4);
        const auto payload = writer->take_payload();
        const auto restored = c == id::zlib ? codecs::zlib_decompress(payload.data(), payload.size(), 300)
                                            : codecs::lz4_decompress(payload.data(), payload.size(), 300);
        EXPECT_EQ(to_bytes(restored), data) << int(c);
        if (c == id::zlib) {
            // 0x78 is the usual first byte of a zlib stream: deflate with a 32 KiB window.
            EXPECT_EQ(payload[0], 0x78);
        } else {
            // The lz4 payload opens with the raw size in four bytes, low byte first: 300 is 0x2c,
            // 0x01, 0, 0, as 44 + 1 * 256 = 300.
            EXPECT_EQ(payload[0] | payload[1] << 8 | payload[2] << 16 | payload[3] << 24, 300);
        }
    }
}

// Writer then reader, for every encoding, over a table of dtypes and shapes.
TEST(chunk_round_trip, every_encoding_gives_back_every_sample)
{
    // The two codes are given to writer and reader alike; at most one is set in each entry, since
    // a chunk compression would drop the sample one.
    struct encoding {
        std::uint8_t chunk;
        std::uint8_t sample;
    };
    const std::vector<encoding> encodings = {
        {0, 0}, {code(id::lz4), 0}, {code(id::zlib), 0}, {0, code(id::lz4)}, {0, code(id::zlib)}};
    // The shapes of one batch share a rank, as the writer refuses a change of rank once bytes are
    // recorded. Extents may differ.
    struct batch {
        nd::dtype dtype;
        std::vector<icm::shape> shapes;
    };
    const std::vector<batch> batches = {
        {nd::dtype::int32, {{}, {}, {}}},
        {nd::dtype::uint8, {{2, 3}, {2, 3}, {4, 1}}},
        {nd::dtype::float32, {{4}, {4}, {2}}},
        {nd::dtype::float64, {{3, 2, 2}, {1, 2, 2}, {3, 2, 2}}},
        {nd::dtype::int16, {{5, 2}, {3, 0}, {5, 2}}},      // (3, 0) is empty but not null
        {nd::dtype::uint64, {{2, 2, 2, 2}, {1, 1, 1, 1}}}, // more than three dimensions
        {nd::dtype::boolean, {{7}}},
        {nd::dtype::int8, {{1000}, {1}, {999}}},
    };
    std::uint32_t seed = 1;
    for (const auto& e : encodings) {
        for (const auto& b : batches) {
            std::vector<nd::array> samples;
            std::vector<bytes> contents;
            for (const auto& shape : b.shapes) {
                // A scalar's shape has volume 1, so an int32 scalar gets 4 bytes, while (3, 0)
                // gets none. The seed moves on with each sample, so samples of equal shape are not
                // made from the same seed.
                contents.push_back(pattern(std::size_t(shape.volume()) * nd::dtype_size(b.dtype), seed++));
                if (b.dtype == nd::dtype::boolean) {
                    // Bool values are 0 and 1; other bytes read as true.
                    for (auto& byte : contents.back()) {
                        byte = static_cast<std::uint8_t>(byte & 1);
                    }
                }
                samples.push_back(array_of(contents.back(), shape, b.dtype));
            }
            const auto chunk = write_chunk(e.chunk, e.sample, samples);
            const auto back = read_chunk(chunk, e.chunk, e.sample, b.dtype);
            const std::string where =
                std::to_string(e.chunk) + "/" + std::to_string(e.sample) + " " + std::string(nd::dtype_name(b.dtype));
            ASSERT_EQ(back.size(), samples.size()) << where;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // A scalar in a sample-compressed chunk is recorded as (1).
                const icm::shape expected = e.sample != 0 && b.shapes[i].empty() ? icm::shape({1}) : b.shapes[i];
                EXPECT_EQ(back[i].shape(), expected) << where << " #" << i;
                EXPECT_EQ(back[i].dtype(), b.dtype) << where << " #" << i;
                EXPECT_EQ(bytes_of(back[i]), contents[i]) << where << " #" << i;
            }
        }
    }
}

TEST(chunk_round_trip, null_and_empty_samples_read_back_as_null)
{
    for (std::uint8_t sample_compression : {0, 10, 18}) {
        const bytes a = pattern(6 * 4);
        // Three of the five have no bytes: nulls of rank 1 and 0, and a plain array of shape (0,
        // 0). Stored, they all have the extents (0, 0), so nothing is left to tell them apart and
        // all three read as null.
        const std::vector<nd::array> samples = {
            nd::impl::make_none_array(1, nd::dtype::int32), array_of(a, {2, 3}, nd::dtype::int32),
            nd::impl::make_none_array(0, nd::dtype::int32), array_of({}, {0, 0}, nd::dtype::int32),
            array_of(a, {3, 2}, nd::dtype::int32)};
        const auto chunk = write_chunk(0, sample_compression, samples);
        const auto back = read_chunk(chunk, 0, sample_compression, nd::dtype::int32);
        ASSERT_EQ(back.size(), 5u);
        // Rank 2 is expected also of row 0, which was recorded before (2, 3) fixed the rank of the
        // column.
        for (std::size_t i : {0, 2, 3}) {
            EXPECT_TRUE(back[i].is_null_value()) << int(sample_compression) << " #" << i;
            EXPECT_EQ(back[i].ndim(), 2) << int(sample_compression) << " #" << i;
            EXPECT_EQ(back[i].dtype(), nd::dtype::int32);
        }
        EXPECT_EQ(bytes_of(back[1]), a);
        EXPECT_EQ(back[4].shape(), icm::shape({3, 2}));
    }
}

TEST(chunk_round_trip, image_sample_compressions)
{
    const bytes rgb = gradient(12, 16, 3);
    const bytes gray = gradient(12, 16, 1);
    // The gray picture keeps a third dimension of 1, so that both samples have rank 3 and may
    // share a chunk.
    const std::vector<nd::array> samples = {array_of(rgb, {12, 16, 3}, nd::dtype::uint8),
                                            array_of(gray, {12, 16, 1}, nd::dtype::uint8)};
    const auto png_back = read_chunk(write_chunk(0, code(id::png), samples), 0, code(id::png), nd::dtype::uint8);
    ASSERT_EQ(png_back.size(), 2u);
    EXPECT_EQ(bytes_of(png_back[0]), rgb);
    EXPECT_EQ(bytes_of(png_back[1]), gray);

    const auto jpeg_back = read_chunk(write_chunk(0, code(id::jpeg), samples), 0, code(id::jpeg), nd::dtype::uint8);
    ASSERT_EQ(jpeg_back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(jpeg_back[i].shape(), samples[i].shape());
        const bytes got = bytes_of(jpeg_back[i]);
        const bytes want = bytes_of(samples[i]);
        ASSERT_EQ(got.size(), want.size());
        // jpeg does not keep exact values, so the largest difference of any one byte is measured;
        // each byte may be off by at most 12 out of 255.
        int worst = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
        }
        EXPECT_LE(worst, 12) << "lossy but close, sample " << i;
    }
}

TEST(chunk_round_trip, regular_and_dynamic_batches_split_into_samples)
{
    // The first extent counts the samples: (4, 3, 2) becomes rows 0 to 3 of shape (3, 2).
    const bytes a = pattern(4 * 3 * 2);
    const auto regular = chunk_format::make_chunk_writer(id::none, id::none);
    regular->add_samples(array_of(a, {4, 3, 2}, nd::dtype::uint8));
    EXPECT_EQ(runs_of(regular->shape_table()), (std::vector<std::pair<icm::shape, std::uint64_t>>{{{3, 2}, 3}}));

    icm::vector<nd::array> rows;
    rows.push_back(array_of(pattern(2), {2}, nd::dtype::uint8));
    rows.push_back(array_of(pattern(5), {5}, nd::dtype::uint8));
    const auto dynamic = chunk_format::make_chunk_writer(id::none, id::none);
    dynamic->add_samples(nd::impl::make_dynamic_array(std::move(rows)));
    // The rows differ in length, so each has a run of its own: 2 bytes at 0 and 5 bytes at 2.
    EXPECT_EQ(runs_of(dynamic->byte_positions()), (std::vector<std::array<std::uint32_t, 3>>{{2, 0, 0}, {5, 2, 1}}));
}

} // namespace

namespace {

TEST(chunk_writer, a_batch_of_int32_scalars_gives_the_exact_stored_bytes)
{
    // Three rows of one value each: one shape run and one byte run over all
    // three, then the values in row order.
    const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
    const bytes values = {0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
    writer->add_samples(array_of(values, {3}, nd::dtype::int32));
    bytes expected = version_bytes;
    const bytes tables = {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,              // R = 1, W = 1, run last 2
                          1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}; // K = 1, (4, 0, 2)
    expected.insert(expected.end(), tables.begin(), tables.end());
    expected.insert(expected.end(), values.begin(), values.end());
    EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected);
}

TEST(chunk_writer, a_regular_batch_gives_the_tables_and_bytes_of_its_rows_added_one_by_one)
{
    // The rows of each batch, added one at a time, make the chunk the batch
    // must make: tables, runs and payload, for every kind of writer.
    struct batch_case {
        icm::shape shape;
        nd::dtype dtype;
    };
    // Among the shapes are rows without bytes, (6, 0), a batch without rows, (0), and a batch of
    // one row, (1): the cases where taking a batch whole could record a run too many or too few.
    const batch_case cases[] = {
        {{5}, nd::dtype::int64},      {{7}, nd::dtype::float32},  {{4, 3}, nd::dtype::uint16},
        {{3, 2, 2}, nd::dtype::int8}, {{6, 0}, nd::dtype::int32}, {{1}, nd::dtype::float64},
        {{0}, nd::dtype::int64},      {{9}, nd::dtype::boolean},
    };
    const std::pair<id, id> kinds[] = {{id::none, id::none}, {id::lz4, id::none}, {id::none, id::lz4}};
    for (const auto& c : cases) {
        // The byte count is the element size times each extent: (4, 3) of uint16 gives 2 * 4 * 3 =
        // 24, and (6, 0) gives 0.
        std::size_t n = nd::dtype_size(c.dtype);
        for (const auto extent : c.shape) {
            n *= static_cast<std::size_t>(extent);
        }
        bytes data = pattern(n);
        if (c.dtype == nd::dtype::boolean) {
            for (auto& b : data) {
                b &= 1;
            }
        }
        const auto batch = array_of(data, c.shape, c.dtype);
        for (const auto& [chunk_compression, sample_compression] : kinds) {
            SCOPED_TRACE(std::to_string(c.shape.size()) + " dims, " + std::to_string(n) + " bytes, kind " +
                         std::to_string(static_cast<int>(chunk_compression)) + "/" +
                         std::to_string(static_cast<int>(sample_compression)));
            const auto whole = chunk_format::make_chunk_writer(chunk_compression, sample_compression);
            whole->add_samples(batch);
            const auto single = chunk_format::make_chunk_writer(chunk_compression, sample_compression);
            // For the shape (0) this loop does not run, so a batch without rows must leave the
            // writer as if nothing had been added.
            for (std::int64_t i = 0; i < c.shape[0]; ++i) {
                single->add_sample(batch[static_cast<std::uint64_t>(i)]);
            }
            EXPECT_EQ(runs_of(whole->shape_table()), runs_of(single->shape_table()));
            EXPECT_EQ(runs_of(whole->byte_positions()), runs_of(single->byte_positions()));
            EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*whole)),
                      to_bytes(chunk_format::write_chunk_bytes(*single)));
        }
    }
}

TEST(chunk_writer, a_batch_after_other_samples_continues_their_tables)
{
    // Rows of zero bytes first, then a batch of three values: the batch's
    // rows join the tables the earlier rows began, as single rows would.
    const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
    // Two rows of shape (0) and no bytes: the shape run ends at row 1 and the byte run is (0, 0,
    // 1). The next three rows begin a byte run that starts at 0 as well, (4, 0, 4).
    writer->add_samples(array_of({}, {2, 0}, nd::dtype::int32));
    const bytes values = pattern(3 * 4);
    writer->add_samples(array_of(values, {3, 1}, nd::dtype::int32));
    const auto single = chunk_format::make_chunk_writer(id::none, id::none);
    const auto empty = array_of({}, {2, 0}, nd::dtype::int32);
    const auto batch = array_of(values, {3, 1}, nd::dtype::int32);
    for (std::uint64_t i = 0; i < 2; ++i) {
        single->add_sample(empty[i]);
    }
    for (std::uint64_t i = 0; i < 3; ++i) {
        single->add_sample(batch[i]);
    }
    EXPECT_EQ(runs_of(writer->shape_table()), runs_of(single->shape_table()));
    EXPECT_EQ(runs_of(writer->byte_positions()), runs_of(single->byte_positions()));
    EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), to_bytes(chunk_format::write_chunk_bytes(*single)));
}

TEST(chunk_writer, samples_after_a_batch_follow_its_bytes)
{
    // A batch of two int32 values, then one value, then a batch of one: the
    // three runs of rows make one table entry each way and the payload holds
    // every value in the order added.
    const bytes first = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const bytes third = {0xa1, 0xa2, 0xa3, 0xa4};
    const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
    writer->add_samples(array_of(first, {2}, nd::dtype::int32));
    // The first batch may still be held in its own buffer when this value arrives, so the value's
    // 4 bytes must be placed behind that batch's 8 and before the next batch's 4.
    writer->add_sample(nd::array(std::int32_t(0x11223344)));
    writer->add_samples(array_of(third, {1}, nd::dtype::int32));
    EXPECT_EQ(writer->payload_size(), 16);
    bytes expected = version_bytes;
    // Four equal rows make one run in each table, wherever they came from; a new run at the joint
    // of two batches would change these bytes.
    const bytes tables = {
        1,    0,    0,    0,    1,    0,    0,    0,    3,    0,    0,    0, // R = 1, W = 1, last 3
        1,    0,    0,    0,    4,    0,    0,    0,    0,    0,    0,    0,    3,    0,    0,    0, // (4, 0, 3)
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x44, 0x33, 0x22, 0x11, 0xa1, 0xa2, 0xa3, 0xa4};
    expected.insert(expected.end(), tables.begin(), tables.end());
    EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected);
}

TEST(chunk_writer, a_batch_is_stored_from_its_own_bytes_after_its_holder_lets_it_go)
{
    // The writer keeps the batch's storage: the caller's handle may go, and
    // memory allocated after it must not show in the chunk.
    const bytes values = pattern(4096 * 8, 7);
    for (const auto& [chunk_compression, sample_compression] :
         std::vector<std::pair<id, id>>{{id::none, id::none}, {id::lz4, id::none}, {id::zlib, id::none}}) {
        SCOPED_TRACE(int(chunk_compression));
        const auto writer = chunk_format::make_chunk_writer(chunk_compression, sample_compression);
        {
            const auto batch = array_of(values, {4096}, nd::dtype::int64);
            writer->add_samples(batch);
        }
        // A block of the same 32768 bytes, filled with another value and allocated once the
        // batch's handle is gone: had the writer kept just a pointer, this could land in the freed
        // memory and show up in the chunk.
        const bytes overwrite(values.size(), 0xee);
        const auto other = array_of(overwrite, {4096}, nd::dtype::int64);
        EXPECT_GE(writer->payload_size(), static_cast<std::int64_t>(values.size()));
        if (chunk_compression == id::none) {
            const auto chunk = to_bytes(chunk_format::write_chunk_bytes(*writer));
            ASSERT_GE(chunk.size(), values.size());
            EXPECT_EQ(bytes(chunk.end() - static_cast<std::ptrdiff_t>(values.size()), chunk.end()), values);
            continue;
        }
        const auto payload = writer->take_payload();
        // The decompressors are given the raw size: 4096 rows of 8 bytes, 32768 in all.
        const auto size = static_cast<std::int32_t>(values.size());
        const auto restored = chunk_compression == id::zlib
                                  ? codecs::zlib_decompress(payload.data(), payload.size(), size)
                                  : codecs::lz4_decompress(payload.data(), payload.size(), size);
        EXPECT_EQ(to_bytes(restored), values);
    }
}

TEST(chunk_writer, a_compressed_chunk_written_from_a_batch_holds_the_compressed_payload)
{
    // The written chunk of a chunk-compressed writer ends in the compressed
    // payload, which gives back the batch's bytes, and it is smaller than the
    // raw bytes of a repetitive batch.
    const bytes values(64 * 1024, 0x5a);
    for (const id c : {id::lz4, id::zlib}) {
        SCOPED_TRACE(int(c));
        const auto writer = chunk_format::make_chunk_writer(c, id::none);
        writer->add_samples(array_of(values, {8 * 1024}, nd::dtype::int64));
        const auto chunk = to_bytes(chunk_format::write_chunk_bytes(*writer));
        // 65536 equal bytes must shrink by more than the 34 bytes of header, or the chunk would
        // not be the smaller one.
        ASSERT_LT(chunk.size(), values.size());
        // The header is the version and the two one-entry tables.
        const std::size_t header = version_bytes.size() + 12 + 16;
        const auto size = static_cast<std::int32_t>(values.size());
        // The version is 6 bytes, the shape table 12 and the byte table 16, so the compressed
        // payload begins at byte 34 and runs to the end of the chunk.
        const auto restored = c == id::zlib
                                  ? codecs::zlib_decompress(chunk.data() + header, chunk.size() - header, size)
                                  : codecs::lz4_decompress(chunk.data() + header, chunk.size() - header, size);
        EXPECT_EQ(to_bytes(restored), values);
    }
}

} // namespace

namespace {

// A stack of int32 pieces over `values`, split into pieces of the given
// numbers of rows, in order.
nd::array int32_stack_of(const bytes& values, const std::vector<std::size_t>& split)
{
    nd::impl::piece_list pieces;
    std::size_t row = 0;
    // Row numbers become byte positions by a factor of 4: the split {1, 2, 1} cuts 16 bytes at 4
    // and 12. The counts must not add up to more rows than the values hold, or the slice would run
    // past their end.
    for (const auto rows : split) {
        const bytes piece(values.begin() + static_cast<std::ptrdiff_t>(4 * row),
                          values.begin() + static_cast<std::ptrdiff_t>(4 * (row + rows)));
        // A count of 0 still adds a piece, one with no rows, so a stack with an empty piece can be
        // built.
        pieces.push_back(array_of(piece, {static_cast<std::int64_t>(rows)}, nd::dtype::int32));
        row += rows;
    }
    return nd::impl::make_vstacked_list_array(nd::dtype::int32, std::move(pieces), nullptr);
}

// Appended pieces stacked together are stored as one batch of all their
// rows: one shape run and one byte run over every row, the values in row
// order, whatever the pieces' sizes.
TEST(chunk_writer, stacked_pieces_give_the_exact_stored_bytes_of_all_their_rows)
{
    const std::vector<std::vector<std::size_t>> splits = {{1, 2, 1}, {3, 1}, {0, 4}, {1, 1, 1, 1}, {4}};
    const bytes values = {0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00,
                          0xff, 0xff, 0xff, 0xff, 0x10, 0x20, 0x30, 0x40};
    bytes expected = version_bytes;
    const bytes tables = {1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,              // R = 1, W = 1, run last 3
                          1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}; // K = 1, (4, 0, 3)
    expected.insert(expected.end(), tables.begin(), tables.end());
    expected.insert(expected.end(), values.begin(), values.end());
    for (const auto& split : splits) {
        SCOPED_TRACE(::testing::PrintToString(split));
        const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
        writer->add_samples(int32_stack_of(values, split));
        EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected);
    }
}

// The pieces of a stack, of every split, stay in order when what follows
// them must be stored after their bytes: one more batch, one sample, or the
// whole payload compressed.
TEST(chunk_writer, stacked_pieces_keep_their_order_before_later_samples_and_under_compression)
{
    // These splits hold three rows; the fourth, from "last", is added afterwards, which is why the
    // tables end at row 3.
    const std::vector<std::vector<std::size_t>> splits = {{1, 2}, {2, 1}, {0, 3}, {1, 1, 1}, {3}};
    const bytes values = {0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
    const bytes last = {0x10, 0x20, 0x30, 0x40};
    bytes expected = version_bytes;
    const bytes tables = {1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,              // R = 1, W = 1, run last 3
                          1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}; // K = 1, (4, 0, 3)
    expected.insert(expected.end(), tables.begin(), tables.end());
    expected.insert(expected.end(), values.begin(), values.end());
    expected.insert(expected.end(), last.begin(), last.end());
    const auto stack_of = [&](const std::vector<std::size_t>& split) { return int32_stack_of(values, split); };
    for (const auto& split : splits) {
        SCOPED_TRACE(::testing::PrintToString(split));
        {
            // Whether the later row comes as a batch of one or as a sample without dimensions, it
            // has the same shape and length as a row of the stack and must extend the same runs.
            const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
            writer->add_samples(stack_of(split));
            writer->add_samples(array_of(last, {1}, nd::dtype::int32));
            EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected);
        }
        {
            const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
            writer->add_samples(stack_of(split));
            writer->add_sample(array_of(last, {}, nd::dtype::int32));
            EXPECT_EQ(to_bytes(chunk_format::write_chunk_bytes(*writer)), expected);
        }
        // Compressed, the stack's pieces and the later batch have to form one payload: a single
        // stream that gives back all 16 bytes in row order.
        for (const id c : {id::lz4, id::zlib}) {
            SCOPED_TRACE(int(c));
            const auto writer = chunk_format::make_chunk_writer(c, id::none);
            writer->add_samples(stack_of(split));
            writer->add_samples(array_of(last, {1}, nd::dtype::int32));
            const auto chunk = to_bytes(chunk_format::write_chunk_bytes(*writer));
            const std::size_t header = version_bytes.size() + tables.size();
            ASSERT_GT(chunk.size(), header);
            // The tables count raw bytes, not compressed ones, so the header is the same 34 bytes
            // as in the uncompressed chunk.
            EXPECT_EQ(bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(header)),
                      bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(header)));
            const auto restored = c == id::zlib
                                      ? codecs::zlib_decompress(chunk.data() + header, chunk.size() - header, 16)
                                      : codecs::lz4_decompress(chunk.data() + header, chunk.size() - header, 16);
            EXPECT_EQ(to_bytes(restored),
                      bytes(expected.begin() + static_cast<std::ptrdiff_t>(header), expected.end()));
        }
    }
}

} // namespace

namespace {

// The stored chunk in pieces: the head (version, tables and whatever was
// copied) followed by the held batches' bytes, which stay in the batches'
// own buffers. Joined, the pieces are the exact stored bytes.
TEST(chunk_writer, stacked_pieces_written_in_pieces_are_the_exact_stored_bytes_left_in_their_buffers)
{
    const std::vector<std::vector<std::size_t>> splits = {{1, 2, 1}, {3, 1}, {0, 4}, {1, 1, 1, 1}, {4}};
    const bytes values = {0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00,
                          0xff, 0xff, 0xff, 0xff, 0x10, 0x20, 0x30, 0x40};
    const bytes last = {0x50, 0x60, 0x70, 0x7f};
    const bytes tables = {1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,                        // R = 1, W = 1, run last 3
                          1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};           // K = 1, (4, 0, 3)
    const bytes tables_with_last = {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0,              // R = 1, W = 1, run last 4
                                    1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}; // K = 1, (4, 0, 4)
    // The stored chunk is the head and then the held byte ranges in their order.
    const auto joined = [](const chunk_format::chunk_pieces& pieces) {
        bytes all = to_bytes(pieces.head);
        for (const auto& held : pieces.held) {
            all.insert(all.end(), held.bytes.begin(), held.bytes.end());
        }
        return all;
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(::testing::PrintToString(split));
        const auto stack = int32_stack_of(values, split);
        // The addresses of the pieces' bytes, taken from the stack before any writer sees it.
        // Empty pieces are left out, as they have nothing to hold: {0, 4} expects one held range.
        std::vector<const std::uint8_t*> buffers;
        const auto stacked = nd::impl::pieces_of_stack(stack);
        ASSERT_TRUE(stacked);
        for (const auto& piece : stacked->pieces) {
            if (piece.size() != 0) {
                buffers.push_back(piece.data().data());
            }
        }
        {
            bytes expected = version_bytes;
            expected.insert(expected.end(), tables.begin(), tables.end());
            // Copied between the two inserts, so it is the version and the tables without any
            // value.
            const bytes head = expected;
            expected.insert(expected.end(), values.begin(), values.end());
            const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
            writer->add_samples(stack);
            const auto written = chunk_format::write_chunk_pieces(*writer);
            EXPECT_EQ(joined(written), expected);
            EXPECT_EQ(to_bytes(written.head), head);
            ASSERT_EQ(written.held.size(), buffers.size());
            for (std::size_t k = 0; k < buffers.size(); ++k) {
                // Equal addresses, not just equal bytes, show that the values were handed on
                // without a copy.
                EXPECT_EQ(written.held[k].bytes.data(), buffers[k]) << k;
            }
        }
        {
            // A sample after the batch: every byte is copied into the head.
            bytes expected = version_bytes;
            expected.insert(expected.end(), tables_with_last.begin(), tables_with_last.end());
            expected.insert(expected.end(), values.begin(), values.end());
            expected.insert(expected.end(), last.begin(), last.end());
            const auto writer = chunk_format::make_chunk_writer(id::none, id::none);
            writer->add_samples(stack);
            // The added sample has to follow the stack's bytes. Nothing stays held, so the head
            // alone is the whole chunk of 6 + 28 + 16 + 4 = 54 bytes.
            writer->add_sample(array_of(last, {}, nd::dtype::int32));
            const auto written = chunk_format::write_chunk_pieces(*writer);
            EXPECT_TRUE(written.held.empty());
            EXPECT_EQ(to_bytes(written.head), expected);
        }
        for (const id c : {id::lz4, id::zlib}) {
            // A compressed payload is never the held bytes.
            SCOPED_TRACE(int(c));
            const auto writer = chunk_format::make_chunk_writer(c, id::none);
            writer->add_samples(stack);
            const auto written = chunk_format::write_chunk_pieces(*writer);
            EXPECT_TRUE(written.held.empty());
            const auto chunk = to_bytes(written.head);
            const std::size_t header = version_bytes.size() + tables.size();
            ASSERT_GT(chunk.size(), header);
            const auto restored = c == id::zlib
                                      ? codecs::zlib_decompress(chunk.data() + header, chunk.size() - header, 16)
                                      : codecs::lz4_decompress(chunk.data() + header, chunk.size() - header, 16);
            EXPECT_EQ(to_bytes(restored), values);
        }
    }
}

} // namespace
