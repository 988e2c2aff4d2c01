#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_test_support.hpp"
#include "nd/array.hpp"
#include "nd/text_rows.hpp"

// The texts of a stored str chunk read in place: every window of rows gives
// the texts written (an empty one reads as missing), and offsets that do not
// describe the payload (one falling, the last past the payload's end) make
// the reader decline instead of handing out views outside the payload.

namespace {

const std::vector<std::string> written = {"word", "", "caf\xc3\xa9", "w", "", "line\nbreak", "wo", "x"};

std::shared_ptr<chunk_format::decoded_chunk> stored_chunk()
{
    std::vector<nd::array> samples;
    for (const auto& text : written) {
        samples.push_back(nd::array::inline_value(nd::dtype::str, std::string_view(text)));
    }
    const auto chunk = chunk_test::write_chunk(0, 0, samples);
    const auto buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    return std::make_shared<chunk_format::decoded_chunk>(
        chunk_format::impl::decode_chunk_payload(buffer, 0, nd::dtype::str));
}

std::optional<std::vector<std::optional<std::string>>> read(const std::shared_ptr<chunk_format::decoded_chunk>& chunk,
                                                            std::uint64_t first, std::uint64_t count)
{
    const nd::array rows = chunk_format::impl::make_chunk_samples_array(chunk, nd::dtype::str);
    std::vector<std::string_view> texts(count);
    std::vector<char> missing(count);
    if (!nd::text_rows(rows, first, count, texts.data(), reinterpret_cast<bool*>(missing.data()))) {
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> out;
    for (std::uint64_t k = 0; k < count; ++k) {
        out.push_back(missing[k] ? std::nullopt : std::optional<std::string>(std::string(texts[k])));
    }
    return out;
}

TEST(chunk_text_rows, every_window_reads_the_texts_written)
{
    const auto chunk = stored_chunk();
    ASSERT_EQ(chunk->sample_count(), written.size());
    for (std::size_t first = 0; first < written.size(); ++first) {
        for (std::size_t count = 1; first + count <= written.size(); ++count) {
            SCOPED_TRACE(std::to_string(first) + " + " + std::to_string(count));
            std::vector<std::optional<std::string>> want;
            for (std::size_t i = first; i < first + count; ++i) {
                want.push_back(written[i].empty() ? std::nullopt : std::optional<std::string>(written[i]));
            }
            EXPECT_EQ(read(chunk, first, count), want);
        }
    }
    EXPECT_EQ(read(chunk, 4, written.size()), std::nullopt) << "rows past the chunk";
}

TEST(chunk_text_rows, offsets_outside_the_payload_are_declined)
{
    struct damage {
        const char* name;
        std::size_t offset;
        std::int64_t change;
    };
    // Offset k starts row k; the last one ends the last row.
    const std::vector<damage> cases = {
        {"a row's start after its end", 3, 3},
        {"a row's start before the previous start", 2, -7},
        {"the last end past the payload", written.size(), 1},
        {"the first start before the payload", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunk = std::make_shared<chunk_format::decoded_chunk>(*stored_chunk());
        // Rows of several lengths: their offsets are kept one by one.
        ASSERT_FALSE(chunk->offsets.is_uniform());
        chunk_format::sample_offsets offsets = chunk->offsets.expanded();
        auto& at = offsets[c.offset];
        at = static_cast<std::uint32_t>(static_cast<std::int64_t>(at) + c.change);
        chunk->offsets = chunk_format::sample_offset_table(std::move(offsets));
        EXPECT_EQ(read(chunk, 0, written.size()), std::nullopt);
    }
}

} // namespace
