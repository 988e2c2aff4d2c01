/*
 * Checks the storage and the operations of the bit vector: bits are packed into 64-bit words from
 * the lowest bit up, and unused bits of the last word stay 0. Counting and comparing whole words
 * rely on that clear tail, so filling, resizing and combining must keep it. The last test writes
 * through a view that covers some of the words.
 */
#include "icm/bit_vector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(bit_vector, layout_is_little_endian_bits_in_64_bit_words)
{
    struct layout_case {
        std::size_t nbits;
        bool fill;
        std::vector<std::uint64_t> words;
    };
    // 130 bits take two full words and 2 bits of a third, hence 0x3 and not all ones.
    const std::vector<layout_case> cases = {
        {0, true, {}},       {1, true, {0x1}},
        {64, true, {~0ULL}}, {65, true, {~0ULL, 0x1}},
        {70, false, {0, 0}}, {130, true, {~0ULL, ~0ULL, 0x3}},
    };
    for (const auto& c : cases) {
        const icm::bit_vector bits(c.nbits, c.fill);
        EXPECT_EQ(bits.size(), c.nbits);
        EXPECT_EQ(std::vector<std::uint64_t>(bits.words().begin(), bits.words().end()), c.words) << c.nbits;
        EXPECT_EQ(bits.count(), c.fill ? c.nbits : 0U);
    }

    icm::bit_vector bits(200);
    bits.set(0);
    bits.set(63);
    bits.set(64);
    bits.set(199);
    EXPECT_EQ(bits.data()[0], 0x8000000000000001ULL);
    EXPECT_EQ(bits.data()[1], 0x1ULL);
    // Bit 199 is 3 * 64 + 7, so it is bit 7 of word 3, which is 0x80.
    EXPECT_EQ(bits.data()[3], 0x80ULL);
    EXPECT_TRUE(bits.test(199));
    bits.reset(63);
    EXPECT_FALSE(bits[63]);
    EXPECT_EQ(bits.count(), 3U);
}

TEST(bit_vector, set_bits_are_visited_in_ascending_order)
{
    icm::bit_vector bits(300);
    const std::vector<std::size_t> positions = {3, 64, 65, 127, 128, 299};
    for (auto p : positions) {
        bits.set(p);
    }
    std::vector<std::size_t> seen;
    for (auto p : bits.set_bits()) {
        seen.push_back(p);
    }
    EXPECT_EQ(seen, positions);
    seen.clear();
    for (auto p : bits.set_bits(66)) {
        seen.push_back(p);
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{127, 128, 299}));
    // When no set bit is left, the result is the size of the vector, and the size itself is a
    // valid start.
    EXPECT_EQ(bits.find_next(300), 300U);
    EXPECT_EQ(icm::bit_vector(10).find_next(0), 10U);
}

TEST(bit_vector, resize_and_logic_keep_the_tail_clear)
{
    icm::bit_vector bits(60, true);
    // The new bits 60 to 69 lie in both words, so growing must also fill the rest of the old last
    // word.
    bits.resize(70, true);
    EXPECT_EQ(bits.count(), 70U);
    // Bits 62 and 63 were set and share the word that remains; if they were not cleared, the count
    // would be 64.
    bits.resize(62);
    EXPECT_EQ(bits.count(), 62U);
    EXPECT_EQ(bits.word_count(), 1U);

    icm::bit_vector a(100);
    icm::bit_vector b(100);
    a.set(1);
    a.set(99);
    b.set(99);
    b.set(50);
    icm::bit_vector u = a;
    u |= b;
    EXPECT_EQ(u.count(), 3U);
    a &= b;
    EXPECT_EQ(a.count(), 1U);
    EXPECT_TRUE(a.test(99));
}

TEST(bit_vector_view, writes_whole_words_of_its_vector)
{
    icm::bit_vector bits(256);
    // The view starts at word 1 and spans 2 words with 70 bits, which leaves 70 - 64 = 6 bits in
    // its last word. Its bit 0 is bit 64 of the vector, and its bit 69 is bit 133.
    const auto view = bits.view(1, 2, 70);
    EXPECT_EQ(view.first_word(), 1U);
    EXPECT_EQ(view.word_count(), 2U);
    EXPECT_EQ(view.last_word_bits(), 6U);
    EXPECT_EQ(view.size(), 70U);
    view.set(0);
    view.set(69);
    EXPECT_TRUE(bits.test(64));
    EXPECT_TRUE(bits.test(64 + 69));
    EXPECT_EQ(bits.count(), 2U);
    // When the size is a multiple of 64, the last word counts as full, 64 and not 0.
    EXPECT_EQ(bits.view().last_word_bits(), 64U);
}

} // namespace
