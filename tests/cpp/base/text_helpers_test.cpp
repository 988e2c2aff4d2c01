/*
 * Checks the conversion of 128-bit integers to and from decimal text, and the layout of name and
 * value pairs in aligned columns. Conversions are checked in both directions on the same table, up
 * to both ends of the range.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aligned_pairs.hpp"
#include "base/int128_text.hpp"

namespace {

// Shifted as unsigned, because 2^127 does not fit the signed type; the cast then gives -2^127.
constexpr __int128 int128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
constexpr __int128 int128_max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);

TEST(int128_text_test, decimal_text)
{
    // The lowest value is the delicate one: its magnitude, 2^127, has no positive counterpart in
    // __int128, so it cannot simply be negated.
    const std::pair<__int128, std::string> cases[] = {
        {0, "0"},
        {-42, "-42"},
        {7, "7"},
        {static_cast<__int128>(1) << 64, "18446744073709551616"},
        {int128_max, "170141183460469231731687303715884105727"},
        {int128_min, "-170141183460469231731687303715884105728"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(base::int128_to_string(value), text);
        EXPECT_EQ(base::parse_int128(text), value) << text;
    }
}

TEST(int128_text_test, parse_accepts_signs_and_rejects_everything_else)
{
    EXPECT_EQ(base::parse_int128("+7"), 7);
    EXPECT_EQ(base::parse_int128("-0"), 0);
    EXPECT_EQ(base::parse_int128("007"), 7);
    // Blanks are not trimmed, and the range is exact on both sides: the last two inputs lie one
    // beyond the largest and the lowest value.
    for (const char* bad : {"", "+", "-", "12a", "1 2", " 1", "1 ", "--1", "0x10",
                            "1000000000000000000000000000000000000000",    // 40 digits
                            "170141183460469231731687303715884105728",     // 2^127
                            "-170141183460469231731687303715884105729"}) { // below -2^127
        EXPECT_EQ(base::parse_int128(bad), std::nullopt) << '"' << bad << '"';
    }
}

TEST(aligned_pairs_test, pads_names_to_the_widest_in_characters)
{
    using pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(base::format_aligned_pairs({}), "");
    EXPECT_EQ(base::format_aligned_pairs(pairs{{"id", "int64"}, {"label", "text"}}), "  id   : int64\n  label: text\n");
    // "caf\xC3\xA9s" has five letters in six bytes: the width is 5.
    EXPECT_EQ(base::format_aligned_pairs(pairs{{"caf\xC3\xA9s", "a"}, {"x", "b"}}), "  caf\xC3\xA9s: a\n  x    : b\n");
}

} // namespace
