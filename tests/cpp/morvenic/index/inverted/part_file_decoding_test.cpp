// A part's stored token and posting files decode to the texts and lists
// that were written, whether the stored array is read in place from its
// serialised bytes or held as arrays of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using lists = std::vector<std::vector<std::int32_t>>;

nd::array stored_lists(const lists& values)
{
    icm::vector<nd::array> rows;
    for (const auto& list : values) {
        rows.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>(list.begin(), list.end())));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

nd::array stored_texts(const std::vector<std::string>& values)
{
    icm::vector<nd::array> rows;
    for (const auto& text : values) {
        rows.push_back(nd::make_string_array(text));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// The array as a datafile's bytes give it back: read in place.
nd::array read_back(const nd::array& a)
{
    nd::byte_vector bytes;
    nd::serialize_array(a, bytes);
    return nd::deserialize_array(base::read_buffer::adopt(std::move(bytes)));
}

lists lists_of(const morvenic::impl::part_lists& decoded)
{
    lists out;
    for (std::uint64_t i = 0; i < decoded.size(); ++i) {
        const auto list = decoded.at(i);
        auto& values = out.emplace_back();
        for (std::size_t j = 0; j < list.size(); ++j) {
            values.push_back(list[j]);
        }
    }
    return out;
}

// The texts as one block of bytes with an offset per text, as a loaded
// chunk of texts holds them: each text is read in place, right after the
// one before it.
nd::array text_block(const std::vector<std::string>& values)
{
    nd::text_block_builder builder;
    for (const auto& text : values) {
        builder.push(text);
    }
    return builder.finish(nd::dtype::str);
}

std::vector<std::string> texts_of(const morvenic::impl::part_tokens& decoded)
{
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < decoded.size(); ++i) {
        out.emplace_back(decoded.at(i));
    }
    return out;
}

TEST(part_file_decoding, posting_lists_come_back_as_written)
{
    struct row {
        lists written;
        // Lists of unequal lengths are stored as a body of elements; equal
        // ones as one flat block.
        bool ragged;
    };
    const std::vector<row> cases = {
        {{{1, 2, 3}, {}, {7}, {-4, 2147483647, 0, 5}}, true},
        {{{}, {5, 6}}, true},
        {{{}, {}}, false},
        {{{42}}, false},
        {{}, false},
    };
    for (const auto& [written, ragged] : cases) {
        for (const bool in_place : {true, false}) {
            SCOPED_TRACE(in_place ? "read in place" : "held as arrays");
            const nd::array stored = in_place ? read_back(stored_lists(written)) : stored_lists(written);
            // Lists read in place are taken from their bytes, not element by element.
            EXPECT_EQ(nd::impl::flat_body_of(stored).has_value(), in_place && ragged);
            const auto [decoded, bytes] = morvenic::impl::decode_part_lists_file(stored);
            const auto& got = *std::static_pointer_cast<const morvenic::impl::part_lists>(decoded);
            EXPECT_EQ(lists_of(got), written);
            std::uint64_t values = 0;
            for (const auto& list : written) {
                values += list.size();
            }
            EXPECT_EQ(bytes, values * sizeof(std::int32_t) + (written.size() + 1) * sizeof(std::uint64_t));
        }
    }
}

TEST(part_file_decoding, tokens_come_back_as_written)
{
    const std::vector<std::vector<std::string>> cases = {
        {"apache", "b", "zürich", "日本語", "x y"},
        {"only"},
        {},
    };
    for (const auto& written : cases) {
        for (const bool in_place : {true, false}) {
            SCOPED_TRACE(in_place ? "read in place" : "held as arrays");
            const nd::array stored = in_place ? read_back(stored_texts(written)) : stored_texts(written);
            EXPECT_EQ(nd::impl::flat_body_of(stored).has_value(), in_place && !written.empty());
            const auto [decoded, bytes] = morvenic::impl::decode_part_tokens_file(stored);
            EXPECT_EQ(texts_of(*std::static_pointer_cast<const morvenic::impl::part_tokens>(decoded)), written);
        }
        SCOPED_TRACE("one block of texts");
        const auto [decoded, bytes] = morvenic::impl::decode_part_tokens_file(text_block(written));
        EXPECT_EQ(texts_of(*std::static_pointer_cast<const morvenic::impl::part_tokens>(decoded)), written);
        std::uint64_t text_bytes = 0;
        for (const auto& text : written) {
            text_bytes += text.size();
        }
        EXPECT_EQ(bytes, text_bytes + written.size() * sizeof(std::uint64_t));
    }
}

// The bytes of `a` as a datafile's read gives them, placed `shift` bytes
// into a buffer of their own: the values of a body read in place then start
// at every alignment.
nd::array read_back_at(const nd::array& a, std::size_t shift)
{
    nd::byte_vector bytes;
    nd::serialize_array(a, bytes);
    auto owner = std::make_shared<std::vector<std::uint8_t>>(shift + bytes.size(), std::uint8_t{0xee});
    std::copy(bytes.begin(), bytes.end(), owner->begin() + static_cast<std::ptrdiff_t>(shift));
    const std::uint8_t* data = owner->data() + shift;
    return nd::deserialize_array(base::read_buffer(data, bytes.size(), std::move(owner)));
}

// Fills fresh buffers of `bytes` bytes each with a pattern, so that memory a
// decoded part still used after its stored array was let go would be seen
// to change.
void scribble(std::size_t bytes)
{
    std::vector<std::vector<std::uint8_t>> kept;
    for (int i = 0; i < 16; ++i) {
        kept.emplace_back(bytes, static_cast<std::uint8_t>(0xa5 + i));
    }
}

TEST(part_file_decoding, parts_read_in_place_at_any_alignment_outlive_the_array_they_were_read_in)
{
    const lists written_lists = {{1, 2, 3}, {}, {7}, {-4, 2147483647, 0, 5}, {-2147483647 - 1, 9}};
    // In the stored (ascending) order.
    const std::vector<std::string> written_tokens = {"", "apache", "b", "x y", "zürich", "日本語"};
    for (std::size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(testing::Message() << "bytes at offset " << shift);
        std::shared_ptr<const void> decoded_lists;
        std::shared_ptr<const void> decoded_tokens;
        {
            const nd::array stored_l = read_back_at(stored_lists(written_lists), shift);
            const nd::array stored_t = read_back_at(stored_texts(written_tokens), shift);
            ASSERT_TRUE(nd::impl::flat_body_of(stored_l).has_value());
            ASSERT_TRUE(nd::impl::flat_body_of(stored_t).has_value());
            decoded_lists = morvenic::impl::decode_part_lists_file(stored_l).first;
            decoded_tokens = morvenic::impl::decode_part_tokens_file(stored_t).first;
        }
        std::shared_ptr<const void> decoded_block;
        {
            decoded_block = morvenic::impl::decode_part_tokens_file(text_block(written_tokens)).first;
        }
        scribble(4096);
        EXPECT_EQ(texts_of(*std::static_pointer_cast<const morvenic::impl::part_tokens>(decoded_block)),
                  written_tokens);
        const auto& got_lists = *std::static_pointer_cast<const morvenic::impl::part_lists>(decoded_lists);
        const auto& got_tokens = *std::static_pointer_cast<const morvenic::impl::part_tokens>(decoded_tokens);
        EXPECT_EQ(lists_of(got_lists), written_lists);
        EXPECT_EQ(texts_of(got_tokens), written_tokens);
        // The sorted lookup the search makes over the tokens.
        EXPECT_EQ(got_tokens.find("b"), 2U);
        EXPECT_EQ(got_tokens.find(""), 0U);
        EXPECT_EQ(got_tokens.find("absent"), got_tokens.size());
    }
}

TEST(part_file_decoding, a_missing_token_is_refused_however_the_tokens_are_read)
{
    // Tokens whose kind views its texts in place are taken from those views;
    // a missing one among them must still fail rather than read as empty.
    icm::vector<nd::array> rows;
    rows.push_back(nd::make_string_array("alpha"));
    rows.push_back(nd::array());
    rows.push_back(nd::make_string_array("gamma"));
    const nd::array stored = nd::impl::make_dynamic_array(std::move(rows));
    try {
        (void)morvenic::impl::decode_part_tokens_file(stored);
        FAIL() << "a missing token was decoded";
    } catch (const nd::invalid_operation& e) {
        EXPECT_STREQ(e.what(), "Invalid Operation: Null array");
    }
}

} // namespace
