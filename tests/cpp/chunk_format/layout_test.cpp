/*
 * Pins down the binary layout of a chunk and how it is read back. Most tests build a chunk through
 * the run and header writers or byte by byte, parse its header into tables of shape runs and byte
 * runs, and expand those into sample offsets that are compared with worked numbers. Others damage
 * or cut the bytes and require chunk_corrupted, either from the parser or from the expansion that
 * checks runs against the shape table and payload size. The last test fixes the texts of the
 * exceptions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/header.hpp"
#include "chunk_format/runs.hpp"

namespace {

using namespace chunk_format;

// Keeps the run tables next to the finished bytes, so a test can check what the writer merged
// separately from what the parser reads back.
struct built_chunk {
    byte_vector bytes;
    icm::vector<shape_run> shapes;
    icm::vector<byte_run> byte_runs;
};

// Lays samples out the way a writer does: runs per sample, header, payload.
built_chunk build_chunk(const std::vector<icm::shape>& shapes, const std::vector<std::vector<std::uint8_t>>& payloads,
                        std::string_view version = chunk_version)
{
    built_chunk chunk;
    // The append calls get no sample index; it follows from the order of the calls. Each sample
    // therefore needs one call of each kind, even when it has no bytes, or the two tables would
    // number samples differently.
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        append_shape_run(chunk.shapes, shapes[i]);
        append_byte_run(chunk.byte_runs, payloads[i].size());
    }
    write_plain_header(chunk.bytes, version, chunk.shapes, chunk.byte_runs);
    for (const auto& p : payloads) {
        chunk.bytes.insert(chunk.bytes.end(), p.begin(), p.end());
    }
    return chunk;
}

// Gives n + 1 offsets for n samples, counted from the chunk's first byte and not from the
// payload's. A nonzero expected matters for a chunk without runs, where it gives that many empty
// samples.
sample_offsets offsets_of(const byte_vector& bytes, std::int32_t expected = 0)
{
    const chunk_header h = parse_plain_header(byte_span(bytes.data(), bytes.size()));
    return impl::expand_byte_runs(h.shapes, h.byte_runs, h.payload_offset, expected, bytes.size() - h.payload_offset);
}

template <typename Offsets>
std::vector<std::uint32_t> as_vector(const Offsets& offsets)
{
    // Goes through the iterators, so offsets kept as one step and offsets kept one by one can be
    // compared with the same kind of list.
    return {offsets.begin(), offsets.end()};
}

TEST(chunk_layout, int32_scalar_chunk_has_exact_bytes)
{
    // Four different bytes make a change of byte order visible. The copy below takes the host's
    // order, so the payload row of the expected bytes holds on a little-endian machine.
    const std::int32_t value = 0x11223344;
    std::vector<std::uint8_t> payload(4);
    std::memcpy(payload.data(), &value, 4);
    const built_chunk chunk = build_chunk({icm::shape()}, {payload});
    // The parts add up to the payload offset checked below: 6 for the version, 8 for R and W, 4
    // for the shape row, 4 for K and 12 for the byte run give 34. A scalar has no dimensions, so
    // its shape row is just the last index and W is 1.
    const std::vector<std::uint8_t> expected = {
        0x05, '4',  '.',  '7',  '.', '4',                   // version
        1,    0,    0,    0,    1,   0,   0, 0,             // R = 1, W = 1
        0,    0,    0,    0,                                // shape run: last index 0
        1,    0,    0,    0,                                // K = 1
        4,    0,    0,    0,    0,   0,   0, 0, 0, 0, 0, 0, // byte run (4, 0, 0)
        0x44, 0x33, 0x22, 0x11,                             // payload
    };
    ASSERT_EQ(std::vector<std::uint8_t>(chunk.bytes.begin(), chunk.bytes.end()), expected);
    const chunk_header h = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
    EXPECT_EQ(h.payload_offset, 34u);
    EXPECT_EQ(h.shapes.dimensions(), 0u);
    EXPECT_EQ(impl::shape_of_sample(h.shapes, 0), icm::shape());
    EXPECT_EQ(as_vector(offsets_of(chunk.bytes)), (std::vector<std::uint32_t>{34, 38}));
}

TEST(chunk_layout, mixed_shapes_give_runs_and_offsets)
{
    const built_chunk chunk = build_chunk(
        {icm::shape{2, 3}, icm::shape{2, 3}, icm::shape{4, 1}},
        {std::vector<std::uint8_t>(6, 1), std::vector<std::uint8_t>(6, 2), std::vector<std::uint8_t>(4, 3)});
    // Samples 0 and 1 have equal lengths and share a run, (6, 0, 1). The next run starts at 2 * 6
    // = 12 and ends at index 2. Starts count from the payload, not from the chunk.
    ASSERT_EQ(chunk.byte_runs.size(), 2u);
    EXPECT_EQ(chunk.byte_runs[0].length, 6u);
    EXPECT_EQ(chunk.byte_runs[0].start, 0u);
    EXPECT_EQ(chunk.byte_runs[0].last, 1u);
    EXPECT_EQ(chunk.byte_runs[1].length, 4u);
    EXPECT_EQ(chunk.byte_runs[1].start, 12u);
    EXPECT_EQ(chunk.byte_runs[1].last, 2u);

    const chunk_header h = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
    ASSERT_EQ(h.shapes.rows(), 2u);
    ASSERT_EQ(h.shapes.columns(), 3u);
    // The last column is the index of the last sample in the run, inclusive, which is why W is one
    // more than the number of dimensions.
    const std::uint32_t expected_table[2][3] = {{2, 3, 1}, {4, 1, 2}};
    for (std::uint32_t r = 0; r < 2; ++r) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(h.shapes.value(r, c), expected_table[r][c]);
        }
    }
    // The header takes 6 + 8 + 24 + 4 + 24 = 66 bytes here, and the payload 6 + 6 + 4 = 16.
    const std::uint32_t p = static_cast<std::uint32_t>(h.payload_offset);
    EXPECT_EQ(chunk.bytes.size() - p, 16u);
    const sample_offsets offsets = offsets_of(chunk.bytes);
    EXPECT_EQ(as_vector(offsets), (std::vector<std::uint32_t>{p, p + 6, p + 12, p + 16}));

    // Ties go to the earlier run; the next index to the following run.
    EXPECT_EQ(impl::shape_of_sample(h.shapes, 1), (icm::shape{2, 3}));
    EXPECT_EQ(impl::shape_of_sample(h.shapes, 2), (icm::shape{4, 1}));
    // The last run ends at index 2, so index 3 belongs to no run and has to throw instead of
    // getting the last shape.
    EXPECT_THROW(impl::shape_of_sample(h.shapes, 3), chunk_corrupted);

    const byte_span payload(chunk.bytes.data() + p, chunk.bytes.size() - p);
    const byte_span third = sample_bytes(offsets, payload, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(third.begin(), third.end()), std::vector<std::uint8_t>(4, 3));
    // Three samples have four offsets, so sample 3 would need a fifth one as its end.
    EXPECT_THROW(sample_bytes(offsets, payload, 3), chunk_corrupted);
}

TEST(chunk_layout, a_decoded_chunk_names_the_one_sample_length_its_byte_runs_give_and_only_that)
{
    // (sample lengths, the length the decoded chunk names): one length in
    // one run or in runs split by shape, else none.
    struct length_case {
        std::vector<std::size_t> lengths;
        std::uint64_t uniform;
    };
    // Lengths that come back later, as in {8, 4, 8}, still count as mixed. Samples without bytes
    // name 0, the same value as no common length, so 0 alone does not tell the two apart.
    const std::vector<length_case> cases{
        {{8}, 8}, {{8, 8, 8, 8, 8}, 8}, {{12, 12, 12}, 12}, {{4, 8}, 0}, {{8, 8, 4, 4}, 0}, {{8, 4, 8}, 0}, {{0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lengths));
        std::vector<icm::shape> shapes;
        std::vector<std::vector<std::uint8_t>> payloads;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            // Shapes that change with the length, and one change of shape
            // at an unchanged length, so that shape runs split byte runs.
            const auto length = static_cast<std::int64_t>(c.lengths[i]);
            // Both forms have a volume equal to the length, so shape and byte count agree for
            // uint8. With {12, 12, 12} the shapes are (12, 1), (1, 12), (12, 1): three shape runs
            // over one length.
            shapes.push_back(i == 1 ? icm::shape{1, length} : icm::shape{length, 1});
            payloads.emplace_back(c.lengths[i], static_cast<std::uint8_t>(i + 1));
        }
        const built_chunk chunk = build_chunk(shapes, payloads);
        const auto buffer =
            base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.bytes.data(), chunk.bytes.size()));
        const auto decoded = impl::decode_chunk_payload(buffer, 0, nd::dtype::uint8);
        EXPECT_EQ(decoded.uniform_sample_bytes, c.uniform);
        // The offsets are the ones expanded from the runs either way.
        EXPECT_EQ(as_vector(decoded.offsets), as_vector(offsets_of(chunk.bytes)));
        ASSERT_EQ(decoded.sample_count(), c.lengths.size());
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            // Differences are compared because the offsets include the header size, which changes
            // with the number of runs in each case.
            EXPECT_EQ(decoded.offsets[i + 1] - decoded.offsets[i], c.lengths[i]);
        }
    }
}

TEST(chunk_layout, many_dimensions_are_widened)
{
    // The volume is 1 * 2 * 3 * 4 * 5 = 120, one byte per value. With the last index the shape row
    // has six columns.
    const built_chunk chunk = build_chunk({icm::shape{1, 2, 3, 4, 5}}, {std::vector<std::uint8_t>(120)});
    const chunk_header h = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
    EXPECT_EQ(impl::shape_of_sample(h.shapes, 0), (icm::shape{1, 2, 3, 4, 5}));
}

TEST(chunk_layout, empty_chunk_and_expected_samples)
{
    const built_chunk chunk = build_chunk({}, {});
    // What remains without samples is the version (6), R and W (8) and K (4), 18 bytes in all, and
    // no table rows.
    EXPECT_EQ(chunk.bytes.size(), 18u);
    const std::uint32_t p = 18;
    EXPECT_EQ(as_vector(offsets_of(chunk.bytes)), (std::vector<std::uint32_t>{p}));
    // Three expected samples without any runs read as three empty ones: four equal offsets, all at
    // the end of the header.
    EXPECT_EQ(as_vector(offsets_of(chunk.bytes, 3)), (std::vector<std::uint32_t>{p, p, p, p}));
}

TEST(chunk_layout, zero_byte_sample_has_equal_offsets)
{
    // The empty sample still takes an index and an offset, so the second sample keeps index 1 and
    // the offsets are P, P and P + 2.
    const built_chunk chunk = build_chunk({icm::shape{0}, icm::shape{2}}, {{}, {7, 8}});
    const sample_offsets offsets = offsets_of(chunk.bytes);
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(offsets[0], offsets[1]);
    EXPECT_EQ(offsets[2], offsets[1] + 2);
}

TEST(chunk_layout, any_version_text_reads_alike)
{
    // The tables begin right after the version text, at no fixed position. Lengths 0, 3 and 13
    // move R to offsets 1, 4 and 14, so a reader that assumed the usual five characters would fail
    // here.
    for (std::string_view version :
         {std::string_view(""), std::string_view("9.9"), std::string_view("a longer text")}) {
        const built_chunk chunk = build_chunk({icm::shape{2}}, {{5, 6}}, version);
        const chunk_header h = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
        EXPECT_EQ(h.version_length, version.size());
        EXPECT_EQ(h.payload_offset, chunk.bytes.size() - 2) << version;
    }
}

TEST(chunk_layout, byte_run_repeating_last_index_adds_no_sample)
{
    // Hand-made table: runs (4, 0, 0), (9, 4, 0), (2, 4, 1).
    byte_vector bytes;
    icm::vector<shape_run> shapes;
    append_shape_run(shapes, icm::shape{1});
    append_shape_run(shapes, icm::shape{1});
    // The middle run ends at index 0, which the first run has already covered, so its length of 9
    // goes unused. The last run gives sample 1 its 2 bytes from start 4.
    icm::vector<byte_run> runs = {{4, 0, 0}, {9, 4, 0}, {2, 4, 1}};
    write_plain_header(bytes, chunk_version, shapes, runs);
    // Only 4 + 2 = 6 payload bytes are needed; had the middle run counted, the samples would not
    // fit.
    bytes.resize(bytes.size() + 6);
    const std::uint32_t p = static_cast<std::uint32_t>(bytes.size() - 6);
    EXPECT_EQ(as_vector(offsets_of(bytes)), (std::vector<std::uint32_t>{p, p + 4, p + 6}));
}

TEST(chunk_layout, compressed_payload_offsets_follow_byte_runs)
{
    // Three float32 samples of shapes (4), (4), (2): 40 decompressed bytes.
    const built_chunk chunk =
        build_chunk({icm::shape{4}, icm::shape{4}, icm::shape{2}},
                    {std::vector<std::uint8_t>(16), std::vector<std::uint8_t>(16), std::vector<std::uint8_t>(8)});
    const chunk_header h = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
    std::uint64_t expected_size = 0;
    for (std::uint64_t i = 0; i < h.shapes.sample_count(); ++i) {
        // A float32 value takes 4 bytes, so the shapes give 16 + 16 + 8 = 40, the same sum as the
        // byte runs.
        expected_size += 4 * std::uint64_t(impl::shape_of_sample(h.shapes, i).volume());
    }
    EXPECT_EQ(expected_size, 40u);
    const std::uint32_t p = static_cast<std::uint32_t>(h.payload_offset);
    // The last argument is the size of the decoded payload, passed on its own because for a
    // compressed chunk it differs from the bytes that follow the header.
    const sample_offsets offsets = impl::expand_byte_runs(h.shapes, h.byte_runs, p, 0, 40);
    EXPECT_EQ(as_vector(offsets), (std::vector<std::uint32_t>{p, p + 16, p + 32, p + 40}));
    // Fewer decoded bytes than the runs describe is corruption.
    EXPECT_THROW(impl::expand_byte_runs(h.shapes, h.byte_runs, p, 0, 39), chunk_corrupted);
}

TEST(chunk_layout, image_payload_offsets_follow_shapes)
{
    // The byte runs give one byte per sample, standing for encoded images. Their decoded sizes
    // have to come from the shapes instead: 2 * 2 * 3 values of 1 byte are 12 each.
    const built_chunk chunk = build_chunk({icm::shape{2, 2, 3}, icm::shape{2, 2, 3}},
                                          {std::vector<std::uint8_t>(1), std::vector<std::uint8_t>(1)});
    const chunk_header h = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
    // These offsets start at 0, unlike those from expand_byte_runs, because they point into a
    // decoded buffer that has no header in front.
    EXPECT_EQ(as_vector(offsets_from_shapes(h.shapes, 1, 24)), (std::vector<std::uint32_t>{0, 12, 24}));
    EXPECT_THROW(offsets_from_shapes(h.shapes, 1, 23), chunk_corrupted);
    EXPECT_EQ(as_vector(offsets_from_shapes(shape_table(), 1, 0)), (std::vector<std::uint32_t>{0}));
}

TEST(chunk_layout, sequence_chunk_tables)
{
    icm::vector<sequence_run> sequences;
    // Equal neighbours share a run, as with byte runs, but start counts items: two sequences of 3
    // put the third one at item 6.
    for (std::uint64_t items : {3, 3, 2}) {
        append_sequence_run(sequences, items);
    }
    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_EQ((std::vector<std::uint32_t>{sequences[0].count, sequences[0].start, sequences[0].last}),
              (std::vector<std::uint32_t>{3, 0, 1}));
    EXPECT_EQ((std::vector<std::uint32_t>{sequences[1].count, sequences[1].start, sequences[1].last}),
              (std::vector<std::uint32_t>{2, 6, 2}));

    icm::vector<shape_run> shapes;
    icm::vector<byte_run> byte_runs;
    // The shape and byte runs describe items, not sequences, so they cover 3 + 3 + 2 = 8 entries.
    for (int item = 0; item < 8; ++item) {
        append_shape_run(shapes, icm::shape{1});
        append_byte_run(byte_runs, 1);
    }
    byte_vector bytes;
    write_sequence_header(bytes, chunk_version, sequences, shapes, byte_runs);
    bytes.resize(bytes.size() + 8);
    const chunk_header h = parse_sequence_header(byte_span(bytes.data(), bytes.size()));
    EXPECT_EQ(h.payload_offset, bytes.size() - 8);
    EXPECT_EQ(h.shapes.sample_count(), 8u);
    icm::vector<sequence_run> index;
    h.sequences.append_to(index);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1].start, 6u);
    EXPECT_EQ(index[1].last, 2u);
    const sample_offsets offsets = impl::expand_byte_runs(h.shapes, h.byte_runs, h.payload_offset, 0, 8);
    EXPECT_EQ(offsets.size(), 9u);
    // A header cut at any byte has to be refused. The loop stops before payload_offset, where the
    // header is complete.
    for (std::size_t n = 0; n < h.payload_offset; ++n) {
        EXPECT_THROW(parse_sequence_header(byte_span(bytes.data(), n)), chunk_corrupted) << n;
    }
}

TEST(chunk_layout, header_read_in_pieces_matches_whole_parse)
{
    std::vector<icm::shape> shapes;
    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::int64_t i = 0; i < 100; ++i) {
        // Each sample has its own length, so nothing merges and both tables get 100 rows. That
        // puts the shape table at 800 bytes and the byte runs at 1200, far beyond the first piece.
        shapes.push_back(icm::shape{i + 1});
        payloads.emplace_back(std::size_t(i + 1), std::uint8_t(i));
    }
    const built_chunk chunk = build_chunk(shapes, payloads);
    const byte_span all(chunk.bytes.data(), chunk.bytes.size());
    // The first 14 bytes hold the version, R and W, which is enough to locate the shape table; 16
    // leaves a little over.
    const shape_table_position position = read_shape_table_position(all.first(16));
    EXPECT_EQ(position.rows, 100u);
    EXPECT_EQ(position.columns, 2u);
    EXPECT_EQ(position.shape_table_offset, 14u);
    // The 4 extra bytes bring in K, which follows the shape table and has to be known before the
    // byte runs can be sized.
    const auto table_piece = all.subspan(position.shape_table_offset, position.shape_table_bytes + 4);
    const shape_table table(table_piece.data(), position.rows, position.columns);
    std::uint32_t k = 0;
    std::memcpy(&k, table_piece.data() + position.shape_table_bytes, 4);
    const std::uint64_t runs_offset = position.shape_table_offset + position.shape_table_bytes + 4;
    const byte_run_table runs(all.data() + runs_offset, k);
    // A byte run is three 4-byte fields. The runs start at 14 + 800 + 4 = 818, so the payload
    // starts at 818 + 1200 = 2018.
    const std::uint64_t p = runs_offset + 12 * std::uint64_t(k);
    const chunk_header whole = parse_plain_header(all);
    EXPECT_EQ(p, whole.payload_offset);
    EXPECT_EQ(as_vector(impl::expand_byte_runs(table, runs, p, 0, all.size() - p)), as_vector(offsets_of(chunk.bytes)));
    // Eight bytes end inside R, which occupies bytes 6 to 9, and W is absent altogether.
    EXPECT_THROW(read_shape_table_position(all.first(8)), chunk_corrupted);
}

TEST(chunk_layout, truncated_header_is_refused)
{
    const built_chunk chunk =
        build_chunk({icm::shape{2, 3}, icm::shape{4, 1}}, {std::vector<std::uint8_t>(6), std::vector<std::uint8_t>(4)});
    const chunk_header whole = parse_plain_header(byte_span(chunk.bytes.data(), chunk.bytes.size()));
    for (std::size_t n = 0; n < whole.payload_offset; ++n) {
        EXPECT_THROW(parse_plain_header(byte_span(chunk.bytes.data(), n)), chunk_corrupted) << n;
    }
    // A header whose payload is cut short parses, but its samples do not fit.
    const std::size_t short_payload = chunk.bytes.size() - whole.payload_offset - 1;
    // The samples need 6 + 4 = 10 bytes and 9 are offered. The header alone cannot show this, so
    // the check belongs to the expansion.
    EXPECT_THROW(impl::expand_byte_runs(whole.shapes, whole.byte_runs, whole.payload_offset, 0, short_payload),
                 chunk_corrupted);
}

TEST(chunk_layout, corrupted_counts_are_refused)
{
    const built_chunk chunk = build_chunk({icm::shape{2}, icm::shape{3}}, {{1, 2}, {3, 4, 5}});
    // These positions hold for a five-character version and two shape rows of two columns: the
    // table takes 4 * 2 * 2 = 16 bytes from offset 14, which puts K at 30 and the runs at 34.
    const std::size_t r_at = 6;
    const std::size_t w_at = 10;
    const std::size_t k_at = 14 + 4 * 2 * 2;
    const std::size_t runs_at = k_at + 4;
    struct mutation {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
    };
    // The table sizes have to be worked out in more than 32 bits. With R = 0x40000000 and W = 2
    // the table would take 2^33 bytes, which wraps to 0 in 32 bits and would pass for an empty
    // table.
    const mutation mutations[] = {
        {"huge shape run count", r_at, 0x40000000},
        {"huge shape columns", w_at, 0xFFFFFFFF},
        {"shape runs of no values", w_at, 0},
        {"huge byte run count", k_at, 0x7FFFFFFF},
        {"byte count past the payload", runs_at, 1000},
        {"byte run beyond the shape table", runs_at + 12 + 8, 7},
        {"first byte run beyond the shape table", runs_at + 8, 5},
        {"huge version length pushes tables out", 0, 0xFF},
    };
    for (const mutation& m : mutations) {
        byte_vector bytes = chunk.bytes;
        // The version length is a single byte, so a 4-byte copy would also overwrite the text
        // after it. At 255 it reaches past the whole chunk, which is 63 bytes long.
        if (m.offset == 0) {
            bytes[0] = static_cast<std::uint8_t>(m.value);
        } else {
            std::memcpy(bytes.data() + m.offset, &m.value, 4);
        }
        // Parsing and expanding sit in one statement because the mutations are caught at different
        // stages: a count that breaks the layout stops the parser, while a run that points too far
        // is only found against the payload or the shape table.
        EXPECT_THROW(
            {
                const chunk_header h = parse_plain_header(byte_span(bytes.data(), bytes.size()));
                (void)impl::expand_byte_runs(h.shapes, h.byte_runs, h.payload_offset, 0,
                                             bytes.size() - h.payload_offset);
            },
            chunk_corrupted)
            << m.name;
    }
}

TEST(chunk_layout, offsets_past_four_gib_are_refused)
{
    // Two samples of 2 GiB each end at P + 4 GiB, which 32-bit offsets cannot
    // hold, however large the payload claims to be.
    byte_vector bytes;
    icm::vector<shape_run> shapes;
    append_shape_run(shapes, icm::shape{1});
    append_shape_run(shapes, icm::shape{1});
    // One run covers samples 0 and 1 at 2^31 bytes each. Only the header is built; the payload
    // exists just as the size passed below, so the test needs no large allocation.
    const icm::vector<byte_run> runs = {{0x80000000u, 0, 1}};
    write_plain_header(bytes, chunk_version, shapes, runs);
    const chunk_header h = parse_plain_header(byte_span(bytes.data(), bytes.size()));
    EXPECT_THROW(impl::expand_byte_runs(h.shapes, h.byte_runs, h.payload_offset, 0, std::uint64_t{1} << 40),
                 chunk_corrupted);
    // Samples of one length are not given one step past 4 GiB either.
    EXPECT_THROW(impl::byte_run_offsets(h.shapes, h.byte_runs, h.payload_offset, 0, std::uint64_t{1} << 40),
                 chunk_corrupted);
}

TEST(chunk_layout, writer_refuses_what_the_fields_cannot_hold)
{
    byte_vector out;
    icm::vector<shape_run> mixed;
    append_shape_run(mixed, icm::shape{2});
    append_shape_run(mixed, icm::shape{2, 2});
    // A shape row has the same number of columns throughout the table, so one- and two-dimensional
    // samples cannot share it.
    EXPECT_THROW(write_plain_header(out, chunk_version, mixed, {}), dimensions_mismatch);

    icm::vector<shape_run> wide;
    // A shape value is stored in 32 bits, and 2^32 is the first that does not fit.
    append_shape_run(wide, icm::shape{std::int64_t{1} << 32});
    EXPECT_THROW(write_plain_header(out, chunk_version, wide, {}), chunk_format::exception);
    // The version length has one byte, so 255 characters is the limit and 256 is one too many.
    EXPECT_THROW(write_plain_header(out, std::string(256, 'v'), {}, {}), chunk_format::exception);

    icm::vector<byte_run> runs;
    EXPECT_THROW(append_byte_run(runs, std::uint64_t{1} << 32), chunk_format::exception);
    // The start of a run has to fit in 32 bits, not its end. The second sample starts at
    // 0xFFFFFFFF and is still accepted; a third would start at twice that, 0x1FFFFFFFE.
    append_byte_run(runs, 0xFFFFFFFFu);
    append_byte_run(runs, 0xFFFFFFFFu);
    // A third sample would start past 4 GiB.
    EXPECT_THROW(append_byte_run(runs, 1), chunk_format::exception);
}

// A plain chunk laid out field by field, as the stored format has it: the
// version text after its length byte, R and W, the R x W shape values, K,
// the K byte runs (length, start, last), then the payload.
byte_vector hand_made_chunk(std::uint32_t columns, const std::vector<std::uint32_t>& shape_values,
                            const std::vector<byte_run>& runs, const std::vector<std::uint8_t>& payload)
{
    byte_vector out;
    // Writes the lowest byte first by shifting, so the result does not depend on the host's byte
    // order.
    const auto put = [&out](std::uint32_t v) {
        for (int b = 0; b < 4; ++b) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    };
    const std::string_view version = "4.7.4";
    out.push_back(static_cast<std::uint8_t>(version.size()));
    out.insert(out.end(), version.begin(), version.end());
    // R comes from the number of values, so shape_values has to hold whole rows of the given
    // width. Zero columns means no rows and also avoids a division by zero.
    put(columns == 0 ? 0 : static_cast<std::uint32_t>(shape_values.size() / columns));
    put(columns);
    for (const std::uint32_t v : shape_values) {
        put(v);
    }
    put(static_cast<std::uint32_t>(runs.size()));
    // The runs are written as given, without merging or checks. That lets tests produce tables
    // that append_byte_run would not, such as repeated or backward last indexes.
    for (const byte_run& r : runs) {
        put(r.length);
        put(r.start);
        put(r.last);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The step of 7 shares no factor with 256, so the values do not repeat within 256 bytes and a
// sample read from the wrong place shows up as different bytes.
std::vector<std::uint8_t> counting_bytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return bytes;
}

TEST(chunk_layout, hand_made_chunks_give_their_samples_bytes_with_one_length_kept_as_one_step)
{
    struct layout_case {
        const char* name;
        std::uint32_t columns;
        std::vector<std::uint32_t> shape_values;
        std::vector<byte_run> runs;
        std::size_t payload;
        // Sample offsets from the payload's first byte; one step when uniform.
        std::vector<std::uint32_t> offsets;
        bool uniform;
    };
    // With one column the shape row is only the last index, so {3} means four scalars. In the
    // repeated-index case the skipped run's length of 9 does not spoil uniformity. Byte runs that
    // stop early set the sample count: two samples, though the shapes describe four.
    const std::vector<layout_case> cases{
        {"four eight-byte rows in one run", 1, {3}, {{8, 0, 3}}, 32, {0, 8, 16, 24, 32}, true},
        {"one length over two shape runs", 2, {4, 1, 4, 3}, {{4, 0, 1}, {4, 8, 3}}, 16, {0, 4, 8, 12, 16}, true},
        {"a run repeating the last index", 2, {1, 1}, {{4, 0, 0}, {9, 4, 0}, {4, 4, 1}}, 8, {0, 4, 8}, true},
        {"rows of two lengths", 2, {1, 1}, {{4, 0, 0}, {9, 4, 0}, {2, 4, 1}}, 6, {0, 4, 6}, false},
        {"a NULL row among eight-byte rows", 1, {2}, {{8, 0, 0}, {0, 8, 1}, {8, 8, 2}}, 16, {0, 8, 8, 16}, false},
        {"byte runs covering fewer rows than the shapes", 1, {3}, {{8, 0, 1}}, 24, {0, 8, 16}, true},
        {"rows of no bytes", 2, {0, 1}, {{0, 0, 1}}, 0, {0, 0, 0}, true},
        {"no rows", 0, {}, {}, 0, {0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> payload = counting_bytes(c.payload);
        const byte_vector bytes = hand_made_chunk(c.columns, c.shape_values, c.runs, payload);
        const std::uint32_t p = static_cast<std::uint32_t>(bytes.size() - payload.size());
        const auto decoded = impl::decode_chunk_payload(
            base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes.data(), bytes.size())), 0, nd::dtype::uint8);
        std::vector<std::uint32_t> expected;
        for (const std::uint32_t o : c.offsets) {
            expected.push_back(p + o);
        }
        EXPECT_EQ(as_vector(decoded.offsets), expected);
        // Rows of no bytes are uniform with a step of 0, while a chunk without rows is not
        // uniform, having only the offset P.
        EXPECT_EQ(decoded.offsets.is_uniform(), c.uniform);
        ASSERT_EQ(decoded.sample_count(), c.offsets.size() - 1);
        for (std::size_t i = 0; i + 1 < c.offsets.size(); ++i) {
            const byte_span got = decoded.sample(i);
            EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
                      std::vector<std::uint8_t>(payload.begin() + c.offsets[i], payload.begin() + c.offsets[i + 1]))
                << i;
        }
        // One past the last sample has to throw also when offsets are kept as a step, where the
        // next offset could be computed as easily as any other.
        EXPECT_THROW((void)decoded.sample(decoded.sample_count()), chunk_corrupted);
    }
}

TEST(chunk_layout, damaged_chunks_of_one_sample_length_are_refused_with_the_reason)
{
    // Four rows of eight bytes, then the same bytes cut short or with one
    // field changed; a change that still describes rows inside the payload
    // is read as it says.
    const std::vector<std::uint8_t> payload = counting_bytes(32);
    // The header is 6 + 8 + 4 + 4 + 12 = 34 bytes, so P is 34, the run starts at 22 and the whole
    // chunk is 66 bytes.
    const byte_vector whole = hand_made_chunk(1, {3}, {{8, 0, 3}}, payload);
    const std::size_t p = whole.size() - payload.size();
    const std::size_t run_at = p - 12;
    const auto decode = [](const byte_vector& bytes) {
        return impl::decode_chunk_payload(
            base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes.data(), bytes.size())), 0, nd::dtype::int64);
    };
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
        const byte_vector cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        try {
            (void)decode(cut);
            // Records the failure without leaving the test, so the remaining cuts are still tried.
            ADD_FAILURE() << "read";
        } catch (const chunk_corrupted& e) {
            // Below P the header itself is incomplete and only the exception type is fixed. From P
            // on the header parses and the text names what is left: a cut to 40 bytes leaves a
            // payload of 6.
            if (n >= p) {
                EXPECT_EQ(std::string(e.what()),
                          "chunk samples run past the payload of " + std::to_string(n - p) + " bytes");
            }
        }
    }
    struct mutation {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        // The error text; empty when the rows read.
        std::string error;
        std::vector<std::uint32_t> offsets;
    };
    // The run's fields lie 4 bytes apart, so run_at is the length and run_at + 8 the last index.
    // Shorter or fewer rows use 16 of the 32 payload bytes, and the unused rest is no error.
    const std::vector<mutation> mutations{
        {"row length past the payload", run_at, 1000, "chunk samples run past the payload of 32 bytes", {}},
        {"last row past the shape table", run_at + 8, 7, "chunk byte run 0 ends at sample 7 of 4", {}},
        {"shorter rows", run_at, 4, "", {0, 4, 8, 12, 16}},
        {"fewer rows", run_at + 8, 1, "", {0, 8, 16}},
    };
    for (const auto& m : mutations) {
        SCOPED_TRACE(m.name);
        byte_vector bytes = whole;
        std::memcpy(bytes.data() + m.offset, &m.value, 4);
        if (!m.error.empty()) {
            try {
                (void)decode(bytes);
                ADD_FAILURE() << "read";
            } catch (const chunk_corrupted& e) {
                EXPECT_EQ(std::string(e.what()), m.error);
            }
            continue;
        }
        const auto decoded = decode(bytes);
        std::vector<std::uint32_t> expected;
        for (const std::uint32_t o : m.offsets) {
            expected.push_back(static_cast<std::uint32_t>(p) + o);
        }
        EXPECT_EQ(as_vector(decoded.offsets), expected);
        // The changed run is still a single one, so its offsets have to stay one step, now of 4 or
        // 8 bytes.
        EXPECT_TRUE(decoded.offsets.is_uniform());
    }
    // Runs of one length that go backwards are refused as the expanded
    // offsets refuse them.
    const byte_vector backwards = hand_made_chunk(2, {4, 1, 4, 3}, {{4, 0, 1}, {4, 8, 0}}, counting_bytes(16));
    try {
        (void)decode(backwards);
        ADD_FAILURE() << "read";
    } catch (const chunk_corrupted& e) {
        EXPECT_EQ(std::string(e.what()), "chunk byte run 1 ends at sample 0 of 4");
    }
}

TEST(chunk_errors, messages)
{
    struct expected_message {
        // Owns a copy of the text, because what() points into a temporary exception that is gone
        // once its initializer has been evaluated.
        std::string actual;
        std::string expected;
    };
    // The arguments of dimensions_mismatch are the array's dimensions first and the column's
    // second; different numbers make a swap visible.
    const expected_message cases[] = {
        {chunk_corrupted().what(), "chunk id encoder is corrupted"},
        {dimensions_mismatch(3, 2).what(), "Can't append array with dimensions '3' to column with dimensions '2'"},
        {wrong_sample_compression(codecs::compression::tiff).what(),
         "It is not possible to detect sample shape from the compression header: \"tif\""},
        {compression_type_is_not_supported(static_cast<codecs::compression>(19)).what(),
         "Compression type is not supported: {}"},
        {compression_type_is_not_supported(codecs::compression::none).what(), "Compression type is not supported: {}"},
        {byte_position_index_out_of_chunk().what(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    // Binding to a const reference keeps the temporary alive to the end of the test and avoids
    // slicing it to the base class.
    const base::exception& as_base = dimensions_mismatch(1, 2);
    EXPECT_TRUE(as_base.parameters().empty());
}

} // namespace
