/*
 * Checks the reading of chunks whose payload is one PNG of stacked images. Two tests hand files
 * straight to decode_whole_chunk, one for the round trip and one for damaged input, and the last
 * goes through a whole dataset with two chunks. The generated images serve both as input and as
 * the expected result; PNG is lossless, so they can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include "vek/chunk_layout.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

std::vector<sample> images(std::size_t count)
{
    std::vector<sample> out;
    for (std::size_t i = 0; i < count; ++i) {
        bytes pixels(4 * 5 * 3);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            // Byte k of image i is (61 * i + 7 * k) mod 256, so the few images used here differ
            // and a wrong stacking order would show.
            pixels[k] = static_cast<std::uint8_t>(i * 61 + k * 7);
        }
        out.push_back({{4, 5, 3}, std::move(pixels)});
    }
    return out;
}

base::read_buffer buffer_of(const bytes& b)
{
    return base::read_buffer::copy_of(std::span<const std::uint8_t>(b.data(), b.size()));
}

constexpr std::uint8_t png = 1;

TEST(image_chunk, a_png_chunk_gives_back_its_pixels_and_shapes)
{
    const auto written = images(3);
    const auto chunk = vek::decode_whole_chunk(buffer_of(former_writer::png_chunk(written)), {3, 1, 0, png});
    ASSERT_EQ(chunk.size(), 3);
    for (std::int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto span = chunk.sample_span(i);
        EXPECT_EQ(bytes(span.begin(), span.end()), written[static_cast<std::size_t>(i)].data);
        const auto shape = chunk.sample_shape(i);
        EXPECT_EQ(std::vector<std::uint32_t>(shape.begin(), shape.end()), (std::vector<std::uint32_t>{4, 5, 3}));
    }
}

TEST(image_chunk, truncated_and_mutated_png_chunks_fail_as_corrupt)
{
    const bytes file = former_writer::png_chunk(images(2));
    // Runs from the empty file to one byte short of the full one, which must decode and is
    // therefore left out.
    for (std::size_t length = 0; length < file.size(); ++length) {
        SCOPED_TRACE(length);
        const bytes prefix(file.begin(), file.begin() + length);
        EXPECT_THROW((void)vek::decode_whole_chunk(buffer_of(prefix), {2, 1, 0, png}), vek::dataset_corrupted);
    }
    // A changed byte may still leave a readable file, for example when it already had that value,
    // so success is accepted as well as dataset_corrupted. Another exception type from decoding
    // escapes the handlers and fails the test.
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0xff}}) {
            bytes mutated = file;
            mutated[at] = value;
            try {
                const auto chunk = vek::decode_whole_chunk(buffer_of(mutated), {2, 1, 0, png});
                for (std::int32_t i = 0; i < chunk.size(); ++i) {
                    try {
                        std::uint64_t sum = 0;
                        // Reading every byte makes the test touch the whole span, so a span
                        // reaching beyond the decoded pixels gets accessed and not just returned.
                        for (auto b : chunk.sample_span(i)) {
                            sum += b;
                        }
                        (void)sum;
                    } catch (const vek::exception&) {
                    }
                }
            } catch (const vek::dataset_corrupted&) {
            }
        }
    }
}

TEST(image_chunk, an_image_tensor_reads_its_rows_through_the_png_chunks)
{
    memory_dataset d("png");
    const auto written = images(5);
    d.put("dataset_meta.json", R"({"tensors": ["img"]})");
    d.put("img/tensor_meta.json", R"({"htype": "image", "dtype": "uint8", "length": 5, "chunk_compression": "png",
        "min_shape": [4, 5, 3], "max_shape": [4, 5, 3]})");
    // The last rows 2 and 4 split the five images into 3 and 2, so row 3 is the first image of
    // chunk 2.
    d.put("img/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 2}, {2, 4}}));
    d.put("img/chunks/1", former_writer::png_chunk({written.begin(), written.begin() + 3}));
    d.put("img/chunks/2", former_writer::png_chunk({written.begin() + 3, written.end()}));
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    const auto [tensor, error] = open_tensor(checkpoint, "img");
    ASSERT_FALSE(error);
    for (std::int64_t row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        const auto got = read_row(*tensor, row);
        ASSERT_FALSE(got.error);
        EXPECT_EQ(got.data, written[static_cast<std::size_t>(row)].data);
        EXPECT_EQ(got.shape, (std::vector<std::uint32_t>{4, 5, 3}));
    }
}

} // namespace
