/*
 * Writes texts into a str chunk, decodes it again and reads it in place along two routes:
 * text_rows over a window of rows, and chunk_text_bounds over the whole chunk as one run of bytes
 * with a table of bounds. The helpers turn either result into owned strings, with an empty
 * optional where the reader declined, so the tests can compare values. The damage tests copy a
 * decoded chunk, swap in an altered offset table or payload, and expect a decline.
 */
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
#include "nd/kinds/text_rows.hpp"
#include "nd/values/array.hpp"

// The texts of a stored str chunk read in place: every window of rows gives
// the texts written (an empty one reads as missing), and offsets that do not
// describe the payload (one falling, the last past the payload's end) make
// the reader decline instead of handing out views outside the payload.

namespace {

// The byte lengths are 4, 0, 5, 1, 0, 10, 2 and 1, so the nine offsets are 0, 4, 4, 9, 10, 10, 20,
// 22 and 23; the damage cases below work against these numbers.
const std::vector<std::string> written = {"word", "", "caf\xc3\xa9", "w", "", "line\nbreak", "wo", "x"};

std::shared_ptr<chunk_format::decoded_chunk> stored_chunk(const std::vector<std::string>& texts = written)
{
    std::vector<nd::array> samples;
    for (const auto& text : texts) {
        samples.push_back(nd::array::inline_value(nd::dtype::str, std::string_view(text)));
    }
    const auto chunk = chunk_test::write_chunk(0, 0, samples);
    const auto buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    return std::make_shared<chunk_format::decoded_chunk>(
        chunk_format::impl::decode_chunk_payload(buffer, 0, nd::dtype::str));
}

// The outer optional is empty when the reader declines; an inner one is empty when that row reads
// as missing.
std::optional<std::vector<std::optional<std::string>>> read(const std::shared_ptr<chunk_format::decoded_chunk>& chunk,
                                                            std::uint64_t first, std::uint64_t count)
{
    const nd::array rows = chunk_format::impl::make_chunk_samples_array(chunk, nd::dtype::str);
    std::vector<std::string_view> texts(count);
    // A vector of bool packs its bits and has no array of bool to point at, so the flags are kept
    // as chars and passed through a cast.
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

// All 36 windows of at least one row that fit the eight rows are tried, so some of them start or
// end on an empty text.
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
    // Rows 4 to 11 are asked for and the chunk ends at row 7: the window is declined whole, not
    // cut short.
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
        // The sum is taken signed and then narrowed, so a result below zero wraps to a huge
        // offset: offset 2 is 4, and 4 - 7 becomes 4294967293. Offset 3 goes from 9 to 12, past
        // its row's end at 10.
        at = static_cast<std::uint32_t>(static_cast<std::int64_t>(at) + c.change);
        chunk->offsets = chunk_format::sample_offset_table(std::move(offsets));
        EXPECT_EQ(read(chunk, 0, written.size()), std::nullopt);
    }
}

// The texts chunk_text_bounds gives for `chunk`, or nothing when it
// declines (its bounds then left empty).
std::optional<std::vector<std::string>> bounded_texts(const nd::array& rows)
{
    std::string_view bytes;
    // The bounds start with a stray entry, so finding them empty after a decline shows that the
    // reader cleared them.
    std::vector<std::uint64_t> bounds = {7};
    if (!chunk_format::impl::chunk_text_bounds(rows, bytes, bounds)) {
        EXPECT_TRUE(bounds.empty());
        return std::nullopt;
    }
    EXPECT_EQ(bounds.front(), 0U);
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        EXPECT_LE(bounds[i + 1], bytes.size());
        out.emplace_back(bytes.substr(bounds[i], bounds[i + 1] - bounds[i]));
    }
    return out;
}

std::optional<std::vector<std::string>> bounded_texts(const std::shared_ptr<chunk_format::decoded_chunk>& chunk)
{
    return bounded_texts(chunk_format::impl::make_chunk_samples_array(chunk, nd::dtype::str));
}

TEST(chunk_text_bounds, texts_one_after_another_are_bounded_by_the_offsets)
{
    // The first case has lengths 6, 1, 7, 10 and 3, hence bounds 0, 6, 7, 14, 24 and 27. The third
    // has four bytes a text, hence 0, 4, 8, 12 and 16.
    const std::vector<std::vector<std::string>> cases = {
        {"apache", "b", "z\xc3\xbcrich", "line\nbreak", "x y"},
        {"only"},
        {"same", "size", "each", "time"},
    };
    for (const auto& texts : cases) {
        SCOPED_TRACE(texts.front());
        EXPECT_EQ(bounded_texts(stored_chunk(texts)), texts);
    }
}

TEST(chunk_text_bounds, other_arrays_and_layouts_are_declined)
{
    // An empty text reads as missing in place: left to the element reads.
    EXPECT_EQ(bounded_texts(stored_chunk()), std::nullopt) << "empty texts";
    EXPECT_EQ(bounded_texts(chunk_format::impl::make_chunk_samples_array(stored_chunk({"a", "b"}), nd::dtype::bytes)),
              std::nullopt)
        << "bytes";
    EXPECT_EQ(bounded_texts(chunk_format::impl::make_chunk_bytes_array(stored_chunk({"a", "b"}))), std::nullopt)
        << "a chunk's stored bytes";
    EXPECT_EQ(bounded_texts(nd::array::inline_value(nd::dtype::str, std::string_view("a"))), std::nullopt)
        << "one text";
    EXPECT_EQ(bounded_texts(nd::array()), std::nullopt) << "null";
}

TEST(chunk_text_bounds, damaged_offsets_and_payloads_are_declined)
{
    // The offsets are 0, 5, 7, 12, 13 and 20. Raising offset 2 by 6 puts the start of "gamma" at
    // 13, past its end at 12; raising it by 5 makes that text empty, which is declined as well.
    const std::vector<std::string> texts = {"alpha", "be", "gamma", "d", "epsilon"};
    struct damage {
        const char* name;
        std::size_t offset;
        std::int64_t change;
    };
    const std::vector<damage> cases = {
        {"a text's start after its end", 2, 6},
        {"a text's start equal to its end", 2, 5},
        {"a text's start before the previous start", 3, -8},
        {"the last end past the payload", texts.size(), 1},
        {"the first start past the last end", 0, 100},
        {"the last end before the first start", texts.size(), -100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunk = std::make_shared<chunk_format::decoded_chunk>(*stored_chunk(texts));
        ASSERT_FALSE(chunk->offsets.is_uniform());
        chunk_format::sample_offsets offsets = chunk->offsets.expanded();
        auto& at = offsets[c.offset];
        at = static_cast<std::uint32_t>(static_cast<std::int64_t>(at) + c.change);
        chunk->offsets = chunk_format::sample_offset_table(std::move(offsets));
        EXPECT_EQ(bounded_texts(chunk), std::nullopt);
    }
    // The whole table has six offsets for five texts, so each shortened one, down to an empty
    // table, describes too few rows even though its entries still rise.
    for (std::size_t kept = 0; kept <= texts.size(); ++kept) {
        SCOPED_TRACE(std::to_string(kept) + " offsets kept");
        const auto chunk = std::make_shared<chunk_format::decoded_chunk>(*stored_chunk(texts));
        chunk_format::sample_offsets offsets = chunk->offsets.expanded();
        offsets.resize(kept);
        chunk->offsets = chunk_format::sample_offset_table(std::move(offsets));
        EXPECT_EQ(bounded_texts(chunk), std::nullopt);
    }
    const auto whole = stored_chunk(texts);
    const std::size_t payload = whole->payload.size();
    // The cuts run from one byte to all 20. The offsets stay whole, so their last entry, 20, lies
    // past the end of each shortened payload.
    for (std::size_t cut = 1; cut <= payload; ++cut) {
        SCOPED_TRACE(std::to_string(cut) + " payload bytes cut");
        const auto chunk = std::make_shared<chunk_format::decoded_chunk>(*whole);
        // A copy of its own, so that a read past the shortened end is seen.
        chunk->payload = base::read_buffer::copy_of(whole->payload.span().first(payload - cut));
        EXPECT_EQ(bounded_texts(chunk), std::nullopt);
    }
}

} // namespace
