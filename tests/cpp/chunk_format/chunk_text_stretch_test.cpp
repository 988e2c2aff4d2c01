/*
 * Stacks the rows of several decoded str chunks into one list and asks text_stretch_of for windows
 * of that list. A window that is granted comes back as a start pointer with either a fixed step or
 * a run of offsets; stretch_of turns both forms into owned strings, and a refusal into an empty
 * optional. The same windows are asked of a plain and of a dynamic stack, which must answer alike.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_test_support.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_stretch.hpp"
#include "nd/values/array.hpp"

// The stretch of stored texts through a list of stacked chunks, as a column
// read hands them out: rows within one chunk are that chunk's texts in
// place; rows across two chunks, or with an empty text among them, are
// declined (the caller reads them row by row).

namespace {

nd::array stored_rows(const std::vector<std::string>& texts)
{
    std::vector<nd::array> samples;
    for (const auto& text : texts) {
        samples.push_back(nd::array::inline_value(nd::dtype::str, std::string_view(text)));
    }
    const auto chunk = chunk_test::write_chunk(0, 0, samples);
    const auto buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    return chunk_format::impl::make_chunk_samples_array(
        std::make_shared<chunk_format::decoded_chunk>(
            chunk_format::impl::decode_chunk_payload(buffer, 0, nd::dtype::str)),
        nd::dtype::str);
}

std::optional<std::vector<std::string>> stretch_of(const nd::array& rows, std::uint64_t first, std::uint64_t count)
{
    nd::text_stretch stretch;
    if (!nd::text_stretch_of(rows, first, count, stretch)) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (std::uint64_t k = 0; k < count; ++k) {
        // Without offsets, text k begins k steps in and is one step long. With them, positions are
        // taken relative to the window's first offset: rows 1 and 2 of "head" have offsets 4, 9
        // and 10, so the second text starts 5 bytes in and is 1 long.
        out.emplace_back(stretch.offsets == nullptr
                             ? std::string_view(stretch.start + k * stretch.step, stretch.step)
                             : std::string_view(stretch.start + (stretch.offsets[k] - stretch.offsets[0]),
                                                stretch.offsets[k + 1] - stretch.offsets[k]));
    }
    return out;
}

TEST(chunk_text_stretch, rows_within_one_stacked_chunk_are_its_texts_in_place)
{
    const std::vector<std::string> head = {"word", "caf\xc3\xa9", "w", "line\nbreak"};
    // Texts of one length are stored without offsets.
    const std::vector<std::string> tail = {"abc", "xyz", "abc"};
    const std::vector<std::string> gap = {"a", "", "b"};
    for (const bool dynamic : {false, true}) {
        // The stack holds ten rows: 0 to 3 from head, 4 to 6 from tail, 7 to 9 from gap.
        nd::impl::piece_list pieces;
        pieces.push_back(stored_rows(head));
        pieces.push_back(stored_rows(tail));
        pieces.push_back(stored_rows(gap));
        const nd::array rows = dynamic ? nd::impl::make_dynamic_vstacked_list_array(nd::dtype::str, pieces, nullptr)
                                       : nd::impl::make_vstacked_list_array(nd::dtype::str, pieces, nullptr);
        SCOPED_TRACE(dynamic ? "dynamic stack" : "stack");
        EXPECT_EQ(stretch_of(rows, 0, 4), head);
        EXPECT_EQ(stretch_of(rows, 1, 2), std::vector<std::string>(head.begin() + 1, head.begin() + 3));
        EXPECT_EQ(stretch_of(rows, 4, 3), tail);
        EXPECT_EQ(stretch_of(rows, 5, 1), std::vector<std::string>{"xyz"});
        EXPECT_EQ(stretch_of(rows, 3, 2), std::nullopt) << "across two chunks";
        EXPECT_EQ(stretch_of(rows, 7, 3), std::nullopt) << "an empty text";
        // The empty text at row 8 does not rule out its whole chunk: row 9, asked for alone, is
        // still read in place.
        EXPECT_EQ(stretch_of(rows, 9, 1), std::vector<std::string>{"b"});
        EXPECT_EQ(stretch_of(rows, 9, 2), std::nullopt) << "past the rows";
    }
}

} // namespace
