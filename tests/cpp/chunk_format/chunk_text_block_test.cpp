#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_format/chunk_writer.hpp"
#include "chunk_test_support.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/array.hpp"

// Texts handed to the chunk writer as one block of bytes are stored exactly
// as the same texts added one sample at a time: the same shape and byte
// tables, the same payload, whatever their lengths (runs of one length,
// a new length nearly every text, empty texts) and however many blocks.

namespace {

nd::array block_of(const std::vector<std::string>& texts)
{
    nd::text_block_builder builder;
    for (const auto& text : texts) {
        builder.push(text);
    }
    return builder.finish(nd::dtype::str);
}

TEST(chunk_text_block, texts_in_blocks_are_stored_as_the_same_texts_one_by_one)
{
    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(std::string(static_cast<std::size_t>((i * 7919) % 13), static_cast<char>('a' + i % 26)));
    }
    // The writer makes room for a batch by its first block of 256 texts:
    // batches whose later texts are far longer, or far shorter, than those.
    std::vector<std::string> longer_later(3000, "ab");
    for (std::size_t i = 256; i < longer_later.size(); ++i) {
        longer_later[i] = std::string(100 + i % 50, static_cast<char>('a' + i % 26));
    }
    std::vector<std::string> shorter_later(20000, "z");
    for (std::size_t i = 0; i < 256; ++i) {
        shorter_later[i] = std::string(4000 + i, static_cast<char>('a' + i % 26));
    }
    struct case_ {
        const char* name;
        std::vector<std::vector<std::string>> blocks;
    };
    const std::vector<case_> cases = {
        {"one text", {{"word"}}},
        {"one length throughout", {{"abc", "def", "ghi"}, {"jkl"}}},
        {"a new length nearly every text", {many}},
        {"empty texts first, between and last", {{"", "", "a", "", "bc"}, {"", ""}}},
        {"only empty texts", {{"", ""}, {""}}},
        {"many blocks", {{"x", "yy"}, {"yy", "zzz"}, {}, {"zzz", "x", "caf\xc3\xa9"}}},
        {"texts far longer after the first block", {longer_later}},
        {"texts far shorter after the first block", {shorter_later}},
        {"a second batch longer than the first", {many, longer_later}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto by_blocks = chunk_format::make_chunk_writer(codecs::compression::none, codecs::compression::none);
        std::vector<nd::array> samples;
        std::vector<std::string> all;
        for (const auto& block : c.blocks) {
            by_blocks->add_samples(block_of(block));
            for (const auto& text : block) {
                // Texts past the inline size are held as arrays of their own.
                samples.push_back(text.size() <= 23 ? nd::array::inline_value(nd::dtype::str, std::string_view(text))
                                                    : nd::make_string_array(text));
                all.push_back(text);
            }
        }
        const auto stored = chunk_format::write_chunk_bytes(*by_blocks);
        const auto one_by_one = chunk_test::write_chunk(0, 0, samples);
        ASSERT_EQ(std::vector<std::uint8_t>(stored.begin(), stored.end()),
                  std::vector<std::uint8_t>(one_by_one.begin(), one_by_one.end()));
        const auto read = chunk_test::read_chunk(stored, 0, 0, nd::dtype::str);
        ASSERT_EQ(read.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto bytes = read[i].data();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), all[i]) << i;
        }
    }
}

} // namespace
