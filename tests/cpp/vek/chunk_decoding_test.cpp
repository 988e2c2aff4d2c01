/*
 * Checks that vek::decode_whole_chunk gives back the samples a chunk file was written from and
 * refuses files whose tables do not fit. former_writer builds a file from samples or from
 * hand-made run tables, buffer_of wraps it, and the decoded chunk is compared with the payload
 * through sample_span, sample_shape and samples_span. Damaged input is made by cutting or
 * overwriting a good file. The round-trip, truncation and mutation tests share mixed_samples,
 * whose count and runs their literals depend on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vek/chunk_layout.hpp"
#include "vek/errors.hpp"
#include "vek/former_writer.hpp"

namespace {

using former_writer::bytes;
using former_writer::sample;

// Callers pass temporaries that are gone before the samples are read, so the buffer must hold its
// own copy.
base::read_buffer buffer_of(const bytes& file)
{
    return base::read_buffer::copy_of(std::span<const std::uint8_t>(file.data(), file.size()));
}

// Steps by 7 modulo 256. As 7 is odd, no value repeats within 256 bytes, and the longest sequence
// built here is 10 * 24 = 240 bytes, so a sample cut from the wrong offset of one sequence cannot
// match by chance.
bytes sequence(std::size_t n, std::uint8_t first)
{
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i * 7);
    }
    return out;
}

bytes bytes_of(const base::read_buffer& b)
{
    return bytes(b.begin(), b.end());
}

std::vector<std::uint32_t> shape_of(std::span<const std::uint32_t> s)
{
    return {s.begin(), s.end()};
}

// This parameter tells a file refused at load ("Failed to load chunk.") from a sample index
// refused later ("chunk id encoder is corrupted").
std::string reason_of(const vek::dataset_corrupted& e)
{
    return e.parameters().at("reason");
}

// The chunk with a five-character version, one shape row (4, 2), one
// byte-position row (8, 0, 2) and 24 payload bytes.
TEST(chunk_decoding, worked_example_gives_three_samples_of_eight_bytes)
{
    // The last column of either kind of row is the inclusive index of the last sample it covers,
    // so 2 means samples 0 to 2. The byte row gives them 8 bytes each.
    former_writer::chunk_tables tables{{{4, 2}}, {{8, 0, 2}}};
    const bytes payload = sequence(24, 1);
    const bytes file = former_writer::chunk_file("2.8.1", tables, payload);
    // In order: version length, version text, shape row count, shape column count, one shape row,
    // byte row count, one byte row, payload. That makes 62 bytes.
    ASSERT_EQ(file.size(), 1u + 5 + 4 + 4 + 8 + 4 + 12 + 24);

    // The first value is the sample count and the fourth the compression code, 0 for a plain file.
    const auto chunk = vek::decode_whole_chunk(buffer_of(file), {3, 1, 0, 0});
    ASSERT_EQ(chunk.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes_of(chunk.sample_span(i)), bytes(payload.begin() + 8 * i, payload.begin() + 8 * i + 8));
        EXPECT_EQ(shape_of(chunk.sample_shape(i)), (std::vector<std::uint32_t>{4}));
    }
}

TEST(chunk_decoding, runs_of_shape_and_byte_rows_expand_per_sample)
{
    struct layout_case {
        const char* name;
        former_writer::chunk_tables tables;
        std::size_t payload;
        std::int32_t samples;
        std::vector<std::vector<std::uint32_t>> shapes;
        std::vector<std::size_t> sizes;
    };
    // A row covers the samples after the previous row's last index up to its own: (3, 0) covers
    // sample 0, then (5, 2) covers samples 1 and 2. In the last case the byte rows give 6 + 5 + 5
    // = 16 bytes. The start 999 is not used either, as sample 0 is still expected at payload
    // offset 0. Without shape rows a sample reads as shape (1).
    const std::vector<layout_case> cases = {
        {"shape rows (3,0) and (5,2)", {{{3, 0}, {5, 2}}, {{4, 0, 2}}}, 12, 3, {{3}, {5}, {5}}, {4, 4, 4}},
        // The second byte row covers no sample; its start column is ignored.
        {"empty byte run", {{{2, 1}}, {{4, 999, 1}, {0, 12345, 1}}}, 8, 2, {{2}, {2}}, {4, 4}},
        {"no shape rows", {{}, {{2, 0, 2}}}, 6, 3, {{1}, {1}, {1}}, {2, 2, 2}},
        {"two-dimensional runs",
         {{{2, 3, 0}, {1, 5, 2}}, {{6, 0, 0}, {5, 6, 2}}},
         16,
         3,
         {{2, 3}, {1, 5}, {1, 5}},
         {6, 5, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes payload = sequence(c.payload, 3);
        const auto chunk = vek::decode_whole_chunk(buffer_of(former_writer::chunk_file("2.8.1", c.tables, payload)),
                                                   {c.samples, 1, 0, 0});
        ASSERT_EQ(chunk.size(), static_cast<std::int32_t>(c.sizes.size()));
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shape_of(chunk.sample_shape(static_cast<std::int32_t>(i))), c.shapes[i]);
            EXPECT_EQ(bytes_of(chunk.sample_span(static_cast<std::int32_t>(i))),
                      bytes(payload.begin() + at, payload.begin() + at + c.sizes[i]));
            at += c.sizes[i];
        }
    }
}

// Decoding succeeds with both kinds in the chunk; the exception comes only when the None sample
// itself is asked for.
TEST(chunk_decoding, empty_and_none_samples_are_told_apart_by_shape)
{
    // Sample 0 has no bytes and shape (0, 3): empty. Sample 1 has no bytes
    // but shape (2, 3): None.
    former_writer::chunk_tables tables{{{0, 3, 0}, {2, 3, 1}}, {{0, 0, 1}}};
    const auto chunk = vek::decode_whole_chunk(buffer_of(former_writer::chunk_file("2.8.1", tables, {})), {2, 1, 0, 0});
    EXPECT_TRUE(chunk.sample_span(0).empty());
    try {
        (void)chunk.sample_span(1);
        FAIL() << "a None sample was served";
    } catch (const vek::none_sample_exception& e) {
        EXPECT_STREQ(e.what(), "The sample in chunk is None.");
    }
}

// The chunk loads and holds only sample 0, so the refusal comes from sample_span. Index 1 is the
// first past the end.
TEST(chunk_decoding, samples_beyond_the_layout_are_refused)
{
    const auto chunk = vek::decode_whole_chunk(buffer_of(former_writer::plain_chunk({{{2}, {1, 2}}})), {1, 1, 0, 0});
    for (std::int32_t i : {-1, 1, 7}) {
        SCOPED_TRACE(i);
        try {
            (void)chunk.sample_span(i);
            FAIL();
        } catch (const vek::dataset_corrupted& e) {
            EXPECT_EQ(reason_of(e), "chunk id encoder is corrupted");
        }
    }
}

// Neighbours of equal shape and size form the runs {4, 4}, {3}, {0}, {5, 5}, so the tables have
// four rows, with an empty sample in the middle. The offsets in the stored-counts test rely on
// four rows of one dimension, and several tests pass the count 6 literally, so change them
// together.
std::vector<sample> mixed_samples()
{
    return {{{4}, sequence(4, 10)}, {{4}, sequence(4, 20)}, {{3}, sequence(3, 30)}, {{0}, {}},
            {{5}, sequence(5, 40)}, {{5}, sequence(5, 50)}};
}

// Pairs a writer with the compression code the decoder must be given to read its output.
struct writer_case {
    const char* name;
    std::function<bytes(const std::vector<sample>&)> write;
    std::uint8_t compression;
};

const std::vector<writer_case>& writer_cases()
{
    static const std::vector<writer_case> cases = {
        {"plain", former_writer::plain_chunk, 0},
        {"lz4", former_writer::lz4_chunk, 10},
        {"zlib", former_writer::zlib_chunk, 18},
    };
    return cases;
}

TEST(chunk_decoding, every_compression_reads_back_what_was_written)
{
    const auto samples = mixed_samples();
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        const auto chunk = vek::decode_whole_chunk(buffer_of(c.write(samples)),
                                                   {static_cast<std::int32_t>(samples.size()), 1, 0, c.compression});
        ASSERT_EQ(chunk.size(), static_cast<std::int32_t>(samples.size()));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(bytes_of(chunk.sample_span(static_cast<std::int32_t>(i))), samples[i].data);
            EXPECT_EQ(shape_of(chunk.sample_shape(static_cast<std::int32_t>(i))), samples[i].shape);
        }
    }
}

TEST(chunk_decoding, uncompressed_samples_are_views_into_the_file)
{
    const auto file = buffer_of(former_writer::plain_chunk(mixed_samples()));
    const auto chunk = vek::decode_whole_chunk(file, {6, 1, 0, 0});
    // Sample 2 is the three-byte one. The bounds and the shared owner together show that no copy
    // was made.
    const auto span = chunk.sample_span(2);
    EXPECT_GE(span.data(), file.data());
    EXPECT_LE(span.data() + span.size(), file.data() + file.size());
    EXPECT_EQ(span.owner(), file.owner());
}

// Prefixes from the empty file to one byte short must be refused at load, not later when a sample
// is read. This holds for the compressed files too.
TEST(chunk_decoding, every_truncated_chunk_fails_to_load)
{
    const auto samples = mixed_samples();
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        const bytes file = c.write(samples);
        for (std::size_t length = 0; length < file.size(); ++length) {
            SCOPED_TRACE(length);
            // Copied at its own length so that ASan sees any read past it.
            const bytes prefix(file.begin(), file.begin() + length);
            try {
                (void)vek::decode_whole_chunk(buffer_of(prefix), {6, 1, 0, c.compression});
                ADD_FAILURE() << "a truncated chunk was decoded";
            } catch (const vek::dataset_corrupted& e) {
                EXPECT_EQ(reason_of(e), "Failed to load chunk.");
            }
        }
    }
}

TEST(chunk_decoding, stored_counts_that_do_not_fit_the_file_are_refused)
{
    // Offsets of the header fields in the plain chunk of `mixed_samples`:
    // version "2.8.1" (L = 5), so R at 6, S at 10, the shape table at 14.
    const bytes file = former_writer::plain_chunk(mixed_samples());
    const std::size_t rows = 4;
    const std::size_t columns = 2;
    // The shape table takes 4 * 4 * 2 = 32 bytes, so the byte row count lies at 46 and the byte
    // table starts at 50.
    const std::size_t count_at = 14 + 4 * rows * columns;
    struct mutation {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // Offsets inside a table pick a column of its first row: 14 + 4 is the shape row's last index,
    // count_at + 4 the byte row's size and count_at + 12 its last index. In the wrapping case
    // 0x40000000 rows of 2 columns of 4 bytes make 2^33 bytes, which is 0 in 32 bits, so a size
    // computed in that width would seem to fit.
    const std::vector<mutation> mutations = {
        {"version length past the end", 0, 0xff},
        {"huge shape row count", 6, 0xffffffffu},
        {"huge shape column count", 10, 0xffffffffu},
        {"row count times columns wraps 32 bits", 6, 0x40000000u},
        {"zero columns", 10, 0},
        {"huge byte row count", count_at, 0xffffffffu},
        {"byte row count one too many", count_at, 5},
        {"shape run beyond the chunk", 14 + 4 * (columns - 1), 0xfffffff0u},
        {"byte count beyond the file", count_at + 4, 0x7fffffffu},
        {"byte run beyond the chunk", count_at + 4 + 8, 0xfffffff0u},
    };
    for (const auto& m : mutations) {
        SCOPED_TRACE(m.name);
        bytes mutated = file;
        // The version length is a single byte; the other fields are 32 bits wide, least
        // significant byte first.
        if (m.at == 0) {
            mutated[0] = static_cast<std::uint8_t>(m.value);
        } else {
            for (int b = 0; b < 4; ++b) {
                mutated[m.at + b] = static_cast<std::uint8_t>(m.value >> (8 * b));
            }
        }
        try {
            (void)vek::decode_whole_chunk(buffer_of(mutated), {6, 1, 0, 0});
            ADD_FAILURE() << "a mutated chunk was decoded";
        } catch (const vek::dataset_corrupted& e) {
            EXPECT_EQ(reason_of(e), "Failed to load chunk.");
        }
    }
}

// A changed byte can be harmless, as in the plain payload or where it already had that value, so
// both outcomes pass. An exception of another type escapes the outer handler and fails the test.
TEST(chunk_decoding, mutated_bytes_either_decode_within_the_file_or_fail_as_corrupt)
{
    const auto samples = mixed_samples();
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        const bytes file = c.write(samples);
        for (std::size_t at = 0; at < file.size(); ++at) {
            for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
                bytes mutated = file;
                mutated[at] = value;
                try {
                    const auto chunk = vek::decode_whole_chunk(buffer_of(mutated), {6, 1, 0, c.compression});
                    // Whatever decoded must be readable without leaving its buffer.
                    for (std::int32_t i = 0; i < chunk.size(); ++i) {
                        try {
                            const auto span = chunk.sample_span(i);
                            // Reading the bytes is the point: a sanitizer reports a span that
                            // leaves its buffer only when it is touched.
                            std::uint64_t sum = 0;
                            for (auto b : span) {
                                sum += b;
                            }
                            (void)sum;
                        } catch (const vek::exception&) {
                        }
                    }
                } catch (const vek::dataset_corrupted& e) {
                    EXPECT_EQ(reason_of(e), "Failed to load chunk.");
                }
            }
        }
    }
}

// The file is a valid plain chunk, so the exception is due to the code 12, which none of the
// writer cases uses.
TEST(chunk_decoding, unsupported_chunk_compression_is_an_error)
{
    const auto file = buffer_of(former_writer::plain_chunk(mixed_samples()));
    EXPECT_THROW((void)vek::decode_whole_chunk(file, {6, 1, 0, 12}), vek::exception);
}

} // namespace

namespace {

// A static tensor's chunk of one shape run and one byte run is served by
// stride; every other file of such a tensor is read by its layout. Either
// way the samples are the bytes written.
TEST(chunk_decoding, fixed_shape_chunks_serve_the_samples_written)
{
    struct chunk_case {
        const char* name;
        former_writer::chunk_tables tables;
        std::int32_t samples;
        std::vector<std::uint32_t> shape;
        std::uint32_t stride;
    };
    // Ten float32 samples of shape (2, 3); the later cases store the same
    // samples in two runs.
    const std::vector<chunk_case> table = {
        {"one run", {{{2, 3, 9}}, {{24, 0, 9}}}, 10, {2, 3}, 24},
        {"two shape runs", {{{2, 3, 4}, {2, 3, 9}}, {{24, 0, 9}}}, 10, {2, 3}, 24},
        {"two byte runs", {{{2, 3, 9}}, {{24, 0, 4}, {24, 120, 9}}}, 10, {2, 3}, 24},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const bytes payload = sequence(static_cast<std::size_t>(c.samples) * c.stride, 3);
        const bytes file = former_writer::chunk_file("2.8.1", c.tables, payload);
        // The flag may change how samples are found but not what is returned, so both settings
        // face the same checks.
        for (const bool fixed : {true, false}) {
            SCOPED_TRACE(fixed);
            const auto chunk = vek::decode_whole_chunk(buffer_of(file), {c.samples, 9, 0, 0, fixed});
            ASSERT_EQ(chunk.size(), c.samples);
            for (int i = 0; i < c.samples; ++i) {
                EXPECT_EQ(bytes_of(chunk.sample_span(i)),
                          bytes(payload.begin() + c.stride * i, payload.begin() + c.stride * (i + 1)));
                EXPECT_EQ(shape_of(chunk.sample_shape(i)), c.shape);
            }
            // Sample 4 starts 4 strides after the payload's start.
            EXPECT_EQ(chunk.sample_span(4).data(), chunk.samples_span(0, 10).data() + 4 * c.stride);
            // The range is half-open: samples 3, 4 and 5, payload bytes 72 to 143, come back as
            // one span.
            EXPECT_EQ(bytes_of(chunk.samples_span(3, 6)),
                      bytes(payload.begin() + 3 * c.stride, payload.begin() + 6 * c.stride));
            EXPECT_THROW(chunk.sample_span(10), vek::dataset_corrupted);
            EXPECT_THROW(chunk.sample_shape(-1), vek::dataset_corrupted);
        }
    }
}

TEST(chunk_decoding, a_fixed_shape_chunk_without_sample_bytes_holds_none_samples)
{
    // Six elements with no bytes make a None sample. Asking for one throws, while the range over
    // the same samples is merely empty.
    const bytes none_file = former_writer::chunk_file("2.8.1", {{{2, 3, 4}}, {{0, 0, 4}}}, {});
    const auto none = vek::decode_whole_chunk(buffer_of(none_file), {5, 9, 0, 0, true});
    EXPECT_THROW(none.sample_span(2), vek::none_sample_exception);
    EXPECT_EQ(none.samples_span(0, 5).size(), 0u);
    // Shape (2, 0) has no elements, so zero bytes are the whole sample and nothing is thrown.
    const bytes empty_file = former_writer::chunk_file("2.8.1", {{{2, 0, 4}}, {{0, 0, 4}}}, {});
    EXPECT_EQ(vek::decode_whole_chunk(buffer_of(empty_file), {5, 9, 0, 0, true}).sample_span(2).size(), 0u);
    // A payload shorter than its samples is read by its layout, and refused.
    const bytes short_file = former_writer::chunk_file("2.8.1", {{{2, 3, 4}}, {{24, 0, 4}}}, sequence(100, 1));
    EXPECT_THROW(vek::decode_whole_chunk(buffer_of(short_file), {5, 9, 0, 0, true}), vek::dataset_corrupted);
}

} // namespace
