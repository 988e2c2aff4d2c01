#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "sqx/flow/text_key_grouping.hpp"

namespace {

using text = std::optional<std::string>;

// The groups as a plain reference forms them: a row's group is the number
// of distinct keys seen before its key first occurs; a missing row's key is
// the empty text, or a key of its own when missing rows group apart.
struct reference_groups {
    std::vector<long> rows;
    std::vector<std::int64_t> sizes;
    std::vector<std::int32_t> group_of;
    std::vector<std::string> keys;
    std::vector<char> missing;
};

reference_groups reference_of(const std::vector<text>& texts, bool missing_apart)
{
    std::vector<std::pair<bool, std::string>> distinct;
    reference_groups out;
    for (const auto& t : texts) {
        const std::pair<bool, std::string> key{missing_apart && !t, t.value_or("")};
        std::size_t g = 0;
        while (g < distinct.size() && distinct[g] != key) {
            ++g;
        }
        if (g == distinct.size()) {
            distinct.push_back(key);
            out.sizes.push_back(0);
            out.keys.push_back(key.second);
            out.missing.push_back(t ? 0 : 1);
        }
        out.group_of.push_back(static_cast<std::int32_t>(g));
        ++out.sizes[g];
    }
    for (std::size_t g = 0; g < distinct.size(); ++g) {
        for (std::size_t r = 0; r < texts.size(); ++r) {
            if (out.group_of[r] == static_cast<std::int32_t>(g)) {
                out.rows.push_back(static_cast<long>(r));
            }
        }
    }
    return out;
}

// The texts as arrays of one text (or a missing value) per row, cut after
// the given rows.
std::vector<nd::array> parts_of(const std::vector<text>& texts, std::vector<std::size_t> cuts)
{
    std::vector<nd::array> parts;
    cuts.push_back(texts.size());
    std::size_t from = 0;
    for (const auto end : cuts) {
        icm::vector<nd::array> rows;
        for (std::size_t r = from; r < end; ++r) {
            rows.push_back(texts[r] ? nd::make_string_array(*texts[r]) : nd::impl::make_none_array(0, nd::dtype::str));
        }
        parts.push_back(nd::impl::make_dynamic_array(std::move(rows)));
        from = end;
    }
    return parts;
}

// The texts grouped in one pass when `stretches` is 0, else in that many
// stretches, each phase's stretches on threads of their own, as the workers
// run them.
std::optional<sqx::impl::text_key_groups> grouped(std::span<const nd::array> parts, bool missing_apart,
                                                  std::size_t stretches)
{
    if (stretches == 0) {
        return sqx::impl::group_text_keys(parts, missing_apart);
    }
    sqx::impl::text_key_grouping grouping(parts, missing_apart, stretches);
    const auto side_by_side = [&](auto phase) {
        std::vector<std::thread> threads;
        for (std::size_t s = 0; s < grouping.stretch_count(); ++s) {
            threads.emplace_back([&grouping, phase, s] { (grouping.*phase)(s); });
        }
        for (auto& t : threads) {
            t.join();
        }
    };
    side_by_side(&sqx::impl::text_key_grouping::number);
    grouping.merge();
    side_by_side(&sqx::impl::text_key_grouping::place);
    return grouping.take();
}

void expect_groups_of(const std::vector<text>& texts, const std::string& name)
{
    for (const bool missing_apart : {false, true}) {
        const auto want = reference_of(texts, missing_apart);
        // An empty part among the cuts, and more stretches than rows.
        for (const auto& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{1, texts.size() / 2},
                                 std::vector<std::size_t>{1, 1, texts.size() - 1}}) {
            const auto parts = parts_of(texts, cuts);
            for (const std::size_t stretches : {0, 1, 2, 3, 64}) {
                SCOPED_TRACE(name + (missing_apart ? ", missing apart" : "") + ", " + std::to_string(cuts.size()) +
                             " cuts, " + std::to_string(stretches) + " stretches");
                const auto got = grouped(parts, missing_apart, stretches);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(std::vector<long>(got->rows.begin(), got->rows.end()), want.rows);
                EXPECT_EQ(got->sizes, want.sizes);
                EXPECT_EQ(got->group_of, want.group_of);
                EXPECT_EQ(std::vector<std::string>(got->keys.begin(), got->keys.end()), want.keys);
                EXPECT_EQ(got->missing, want.missing);
                EXPECT_FALSE(got->mixed);
            }
        }
    }
}

TEST(group_text_keys, groups_texts_in_first_occurrence_order_over_parts_and_stretches)
{
    // Texts of every length the hash reads differently (up to 3, 4 to 7, 8
    // to 16 bytes and longer), prefixes of one another, and long texts that
    // differ only in one byte in the middle or at the end.
    const std::string long_a(300, 'a');
    std::string long_b = long_a;
    long_b[150] = 'b';
    std::string long_c = long_a;
    long_c.back() = 'c';
    expect_groups_of({"ab", "a", "abc", "abcd", "ab", "abcdefg", "abcdefgh", "abcdefghijklmnop", "abcdefghijklmnopq",
                      "a", "abcdefghijklmnop", "abcdefgh"},
                     "lengths and prefixes");
    expect_groups_of({long_a, long_b, long_c, long_a, long_c, long_b}, "long texts");
    expect_groups_of({"caf\xc3\xa9", "cafe", "\xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9", "\xe6\x97\xa5"},
                     "multi-byte texts");
    expect_groups_of({std::nullopt, "x", std::nullopt, "y", "x", std::nullopt}, "missing rows");
    expect_groups_of({"same", "same", "same", "same"}, "one group");
    // Many keys, some first met only in the last rows (the last stretch).
    std::vector<text> many;
    for (int r = 0; r < 3000; ++r) {
        many.emplace_back("key " + std::to_string((r * 7919) % 1000));
    }
    for (int r = 0; r < 20; ++r) {
        many.emplace_back("late " + std::to_string(r % 7));
    }
    expect_groups_of(many, "a thousand groups and late keys");
}

TEST(group_text_keys, refuses_rows_it_cannot_read_in_place)
{
    // A row held as an empty text array of its own is left to the arrays'
    // reading: the grouping gives nothing, in one pass and in stretches.
    icm::vector<nd::array> rows;
    rows.push_back(nd::make_string_array("a"));
    rows.push_back(nd::make_string_array(std::string()));
    rows.push_back(nd::make_string_array("a"));
    const std::vector<nd::array> parts{nd::impl::make_dynamic_array(std::move(rows))};
    for (const std::size_t stretches : {0, 1, 3}) {
        EXPECT_FALSE(grouped(parts, false, stretches).has_value()) << stretches << " stretches";
    }
}

TEST(group_text_keys, stretches_grouped_side_by_side_again_and_again_agree)
{
    // The stress of the phases under the thread checker: every round's
    // stretches number and place on threads of their own.
    std::vector<text> texts;
    for (int r = 0; r < 20000; ++r) {
        texts.emplace_back(r % 13 == 0 ? text() : text("t" + std::to_string((r * 31) % 257)));
    }
    const auto parts = parts_of(texts, {5000, 5001, 12000});
    const auto want = reference_of(texts, true);
    for (int round = 0; round < 20; ++round) {
        const auto got = grouped(parts, true, 8);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(std::vector<long>(got->rows.begin(), got->rows.end()), want.rows);
        ASSERT_EQ(got->group_of, want.group_of);
    }
}

} // namespace
