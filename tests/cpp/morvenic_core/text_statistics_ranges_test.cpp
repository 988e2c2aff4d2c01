// Statistics of text columns large enough to be shared out by ranges of rows
// among workers, against a plain model: a map of every text with its count
// and first row, the sketch hashed word by word, and every row's bytes. The
// ranges split the rows at fixed fractions: the cases put equal texts, ties,
// invalid bytes and missing rows on both sides of those cuts. Each is also
// computed off the pool, in one pass, which must agree with the model too.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue_promise.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "datafile_test_support.hpp"
#include "morvenic_core/statistics_computation.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/type.hpp"

namespace {

using morvenic_core::column_statistics;
using morvenic_core::most_common_value;

// A column's rows: a text, or nothing for a missing row.
using text_rows = std::vector<std::optional<std::string>>;

std::uint64_t mix(std::uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Each 8 bytes of the text as a little-endian word (the tail padded with
// zeros), mixed and XORed together, then mixed once more.
std::uint64_t model_text_hash(const std::string& text)
{
    std::uint64_t accumulator = 0;
    for (std::size_t at = 0; at < text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, std::min<std::size_t>(8, text.size() - at));
        accumulator ^= mix(word);
    }
    return mix(accumulator);
}

// The record one pass over the rows in order gives: `valid` says whether
// every text is well-formed UTF-8, without which no value is counted.
column_statistics model(const text_rows& rows, bool valid)
{
    struct group {
        std::uint64_t count = 0;
        std::size_t first = 0;
    };
    column_statistics s;
    s.row_count = rows.size();
    std::map<std::string, group> groups;
    std::string registers(128, '\0');
    std::size_t seen = 0;
    for (const auto& row : rows) {
        if (!row) {
            ++s.null_count;
            continue;
        }
        s.total_bytes += row->size();
        auto [it, inserted] = groups.try_emplace(*row, group{0, seen});
        ++it->second.count;
        if (row->empty()) {
            registers[0] = std::max<char>(registers[0], 58);
        } else {
            const auto h = model_text_hash(*row);
            const auto rank = static_cast<char>(std::countl_zero((h << 7) | 0x40) + 1);
            registers[h >> 57] = std::max(registers[h >> 57], rank);
        }
        ++seen;
    }
    if (seen == 0) {
        return s;
    }
    s.hll_sketch = registers;
    if (!valid) {
        return s;
    }
    std::vector<std::pair<std::string, group>> ordered(groups.begin(), groups.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return a.second.count != b.second.count ? a.second.count > b.second.count : a.second.first < b.second.first;
    });
    ordered.resize(std::min<std::size_t>(ordered.size(), 10));
    for (const auto& [text, g] : ordered) {
        s.most_common_vals.push_back({text, g.count});
    }
    return s;
}

// The rows as a commit hands them over: one block of bytes with offsets.
nd::array column_of(const text_rows& rows)
{
    nd::text_block_builder builder;
    for (const auto& row : rows) {
        if (row) {
            builder.push(*row);
        } else {
            builder.push_missing();
        }
    }
    return builder.finish(nd::dtype::str);
}

const nd::type text_type{nd::scalar_type(nd::dtype::str)};

// Computed the way a commit does, on a worker of the general queue.
column_statistics computed_on_a_worker(const nd::array& data)
{
    return async::to_std_future(
               async::run_on_bg_queue(async::general_bg_queue(),
                                      [data] { return morvenic_core::compute_column_statistics(data, text_type); }))
        .get();
}

void expect_same(const column_statistics& got, const column_statistics& expected)
{
    EXPECT_EQ(got.row_count, expected.row_count);
    EXPECT_EQ(got.null_count, expected.null_count);
    EXPECT_EQ(got.total_bytes, expected.total_bytes);
    EXPECT_FALSE(got.min_value.has_value());
    EXPECT_EQ(got.hll_sketch, expected.hll_sketch);
    ASSERT_EQ(got.most_common_vals.size(), expected.most_common_vals.size());
    for (std::size_t k = 0; k < expected.most_common_vals.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got.most_common_vals[k].count, expected.most_common_vals[k].count);
        EXPECT_EQ(got.most_common_vals[k].value, expected.most_common_vals[k].value);
    }
}

constexpr std::size_t many = 300000;

// Rows on both sides of the cuts that 2 to 4 ranges make.
std::vector<std::size_t> near_cuts(std::size_t count)
{
    std::vector<std::size_t> at;
    for (std::size_t ranges = 2; ranges <= 4; ++ranges) {
        for (std::size_t r = 1; r < ranges; ++r) {
            at.push_back(count * r / ranges - 1);
            at.push_back(count * r / ranges);
        }
    }
    return at;
}

// Words of a vocabulary of `words`, short and past one 8-byte word, drawn
// with falling frequencies.
text_rows drawn_words(std::size_t count, std::size_t words)
{
    text_rows rows(count);
    std::uint64_t state = 11;
    for (auto& row : rows) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const auto w = (state % words) * (state % 7 + 1) / 7;
        row = (w % 3 == 0 ? "a longer word number " : "w") + std::to_string(w);
    }
    return rows;
}

struct text_case {
    std::string name;
    text_rows rows;
    bool valid = true;
};

std::vector<text_case> cases()
{
    std::vector<text_case> all;
    all.push_back({"no rows", {}});
    all.push_back({"one row", {std::string("alone")}});
    all.push_back({"fewer rows than two ranges", drawn_words(100000, 5000)});
    all.push_back({"words of 5,000", drawn_words(many, 5000)});
    {
        text_rows rows(many);
        for (std::size_t i = 0; i < many; ++i) {
            rows[i] = "distinct " + std::to_string(i);
        }
        all.push_back({"every text distinct", std::move(rows)});
    }
    all.push_back({"every text equal", text_rows(many, std::string("same"))});
    {
        // Each text once before the middle and once after it: every count
        // is 2, so the ten kept are the ten first seen, all of the first
        // range.
        text_rows rows(many);
        for (std::size_t i = 0; i < many; ++i) {
            rows[i] = "pair " + std::to_string((many - 1 - i) % (many / 2));
        }
        all.push_back({"equal counts decided by first sight across ranges", std::move(rows)});
    }
    {
        // Texts first seen right before each cut and seen again after it
        // outnumber every other.
        auto rows = drawn_words(many, 5000);
        const auto cuts = near_cuts(many);
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            for (std::size_t i = cuts[k]; i < many; i += 997) {
                rows[i] = "cut " + std::to_string(k);
            }
        }
        all.push_back({"leading texts first seen at the cuts", std::move(rows)});
    }
    {
        auto rows = drawn_words(many, 300);
        for (std::size_t i = 0; i < many; i += 50) {
            rows[i] = std::string();
        }
        all.push_back({"empty texts among words", std::move(rows)});
    }
    for (const auto& [where, at] : std::vector<std::pair<std::string, std::size_t>>{
             {"first", 10}, {"middle", many / 2}, {"last", many - 1}, {"cut", many / 4}}) {
        auto rows = drawn_words(many, 5000);
        rows[at] = std::string("bad \xff byte");
        all.push_back({"invalid UTF-8 in the " + where + " range", std::move(rows), false});
    }
    {
        auto rows = drawn_words(many, 5000);
        rows[many / 3] = std::string("\xc3\xa9t\xc3\xa9 and more");
        all.push_back({"valid UTF-8 past ASCII", std::move(rows)});
    }
    for (const auto& [where, at] : std::vector<std::pair<std::string, std::size_t>>{{"first", 3}, {"last", many - 2}}) {
        auto rows = drawn_words(many, 5000);
        rows[at] = std::nullopt;
        rows[many / 2] = std::nullopt;
        all.push_back({"missing rows in the " + where + " and middle ranges", std::move(rows)});
    }
    return all;
}

TEST(text_statistics_ranges, ranges_of_rows_give_what_one_pass_gives)
{
    const datafile_test::with_background_queue pool;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto data = column_of(c.rows);
        const auto expected = model(c.rows, c.valid);
        {
            SCOPED_TRACE("on a worker");
            expect_same(computed_on_a_worker(data), expected);
        }
        {
            SCOPED_TRACE("in one pass off the pool");
            expect_same(morvenic_core::compute_column_statistics(data, text_type), expected);
        }
    }
}

// Several commits' statistics at once on a pool smaller than their ranges:
// every computation's ranges share the pool's threads.
TEST(text_statistics_ranges, computations_at_once_share_the_pool_and_each_match_the_model)
{
    const datafile_test::with_background_queue pool;
    const auto words = drawn_words(many, 5000);
    auto invalid = words;
    invalid[many / 2] = std::string("\xed\xa0\x80");
    const auto data = std::vector<nd::array>{column_of(words), column_of(invalid)};
    const auto expected = std::vector<column_statistics>{model(words, true), model(invalid, false)};
    for (int round = 0; round < 3; ++round) {
        std::vector<column_statistics> got(6);
        std::vector<std::thread> callers;
        for (std::size_t k = 0; k < got.size(); ++k) {
            callers.emplace_back([&, k] { got[k] = computed_on_a_worker(data[k % 2]); });
        }
        for (auto& t : callers) {
            t.join();
        }
        for (std::size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(k);
            expect_same(got[k], expected[k % 2]);
        }
    }
}

} // namespace
