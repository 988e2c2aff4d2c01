/*
 * Checks the JSON form of column statistics: key order, the base64 sketch, and what the reader
 * accepts, ignores or refuses. Text cases go through read, while records go through round_trip,
 * which writes, dumps and parses them again, so a value must keep both its amount and its kind as
 * text. Optional numbers of the wrong kind are dropped quietly, but counts and a sketch of the
 * wrong kind throw. Infinities and NaN have no JSON spelling and are left out by the writer.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/statistics.hpp"

namespace {

using morvenic_core::column_statistics;
using morvenic_core::most_common_value;

// Errors from the reader pass straight through, which the refusal test needs to see the simdjson
// code.
column_statistics read(const std::string& text)
{
    return morvenic_core::column_statistics_from_json(icm::parse_json(text));
}

// The trip goes through dumped text, so the reader has only the spelling of a number to tell its
// kind from.
column_statistics round_trip(const column_statistics& s)
{
    return read(morvenic_core::column_statistics_to_json(s).dump());
}

TEST(column_statistics, writes_only_present_fields_in_key_order)
{
    column_statistics counts_only;
    counts_only.null_count = 2;
    counts_only.total_bytes = 40;
    counts_only.row_count = 10;

    column_statistics max_only;
    max_only.max_value = 3.5;

    column_statistics full;
    full.row_count = 3;
    // The bytes 1, 2, 3 are the bits 000000 010000 001000 000011 in groups of six, that is 0, 16,
    // 8, 3, or AQID in base64.
    full.hll_sketch = std::string("\x01\x02\x03", 3);
    full.min_value = -1.5;
    full.max_value = 2.0;
    full.sum_value = 4.25;
    full.most_common_vals = {{std::string("a"), 2}, {true, 1}};

    struct case_type {
        column_statistics record;
        std::string text;
    };
    const std::vector<case_type> cases = {
        {column_statistics{}, R"({"nc":0,"tb":0,"rc":0})"},
        {counts_only, R"({"nc":2,"tb":40,"rc":10})"},
        {max_only, R"({"nc":0,"tb":0,"rc":0,"mx":3.5E0})"},
        {full, R"({"nc":0,"tb":0,"rc":3,"hll":"AQID","mn":-1.5E0,"mx":2E0,"sm":4.25E0,)"
               R"("mcv":[{"v":"a","c":2},{"v":true,"c":1}]})"},
    };
    for (const auto& c : cases) {
        const std::string written = morvenic_core::column_statistics_to_json(c.record).dump();
        // Compare through a parse so that the double spelling does not matter.
        EXPECT_EQ(icm::parse_json(written).dump(), icm::parse_json(c.text).dump());
        // Vectors compare element by element, so a key that is present but out of order fails
        // here.
        const std::vector<std::string> keys = icm::parse_json(written).keys();
        const std::vector<std::string> expected_keys = icm::parse_json(c.text).keys();
        EXPECT_EQ(keys, expected_keys);
        EXPECT_EQ(round_trip(c.record), c.record);
    }
}

TEST(column_statistics, sketch_text_is_padded_base64)
{
    struct case_type {
        std::size_t bytes;
        std::size_t length;
        std::string ending;
    };
    // Base64 turns each started group of 3 bytes into 4 characters. 128 bytes are 42 full groups
    // and 2 bytes over, so 43 * 4 = 172 characters with one pad; 1 byte leaves two pads.
    const std::vector<case_type> cases = {{128, 172, "="}, {3, 4, ""}, {1, 4, "=="}};
    for (const auto& c : cases) {
        column_statistics s;
        for (std::size_t i = 0; i < c.bytes; ++i) {
            // The cast keeps the low 8 bits, so the bytes wrap and cover high values too: i = 7
            // gives 264, stored as 8.
            s.hll_sketch.push_back(static_cast<char>(i * 37 + 5));
        }
        const auto object = icm::parse_json(morvenic_core::column_statistics_to_json(s).dump());
        const std::string text = object.at("hll").as_string();
        EXPECT_EQ(text.size(), c.length);
        // For four characters ending in two pads the last other character is at 1, so 4 - 1 - 1 =
        // 2.
        const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
        EXPECT_EQ(padding, c.ending.size()) << text;
        EXPECT_EQ(round_trip(s).hll_sketch, s.hll_sketch);
    }
}

TEST(column_statistics, common_value_alternatives_survive_a_round_trip)
{
    // The largest unsigned value does not fit in int64, so it survives only if the reader has an
    // unsigned alternative to fall back on.
    const std::vector<most_common_value> entries = {
        {std::numeric_limits<std::uint64_t>::max(), 1},
        {std::int64_t{-1}, 2},
        {2.5, 3},
        {std::string("text"), 4},
        {false, 5},
    };
    column_statistics s;
    s.most_common_vals = entries;
    const auto back = round_trip(s).most_common_vals;
    ASSERT_EQ(back.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(back[i].value.index(), entries[i].value.index()) << i;
        EXPECT_EQ(back[i], entries[i]) << i;
    }
    const std::string written = morvenic_core::column_statistics_to_json(s).dump();
    // The digits must be written in full; passing through a double would round them to 2^64.
    EXPECT_NE(written.find("18446744073709551615"), std::string::npos);
}

TEST(column_statistics, reads_short_and_long_keys)
{
    // Where both spellings of a key occur the short one wins, even when it comes second: nc gives
    // 4 over nullCount's 3. Unknown keys are skipped, and an entry without "c" counts 0.
    const auto s = read(R"({"nullCount": 3, "nc": 4, "totalBytes": 9, "rowCount": 12, "hllSketch": "AQID",
                           "minValue": 1, "mn": -2, "maxValue": 18446744073709551615, "sumValue": 1.5,
                           "mostCommonVals": [{"v": 2.0, "c": 1}, {"v": 7}], "other": [1, 2]})");
    EXPECT_EQ(s.null_count, 4u);
    EXPECT_EQ(s.total_bytes, 9u);
    EXPECT_EQ(s.row_count, 12u);
    EXPECT_EQ(s.hll_sketch, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(s.min_value, -2.0);
    // Neither side can hold this integer exactly as a double; both round to 2^64 and so compare
    // equal.
    EXPECT_EQ(s.max_value, 18446744073709551615.0);
    EXPECT_EQ(s.sum_value, 1.5);
    ASSERT_EQ(s.most_common_vals.size(), 2u);
    EXPECT_EQ(s.most_common_vals[0], (most_common_value{2.0, 1}));
    EXPECT_EQ(s.most_common_vals[1], (most_common_value{std::int64_t{7}, 0}));
}

TEST(column_statistics, tolerates_odd_optional_fields)
{
    struct case_type {
        std::string text;
        column_statistics expected;
    };
    column_statistics max_seven;
    max_seven.max_value = 7.0;
    column_statistics three_entries;
    // An entry with no usable value is kept as integer 0 with whatever count it has, so the bare 3
    // becomes value 0 with count 0 and no entry is lost.
    three_entries.most_common_vals = {{std::int64_t{0}, 5}, {std::int64_t{0}, 0}, {std::int64_t{0}, 1}};
    const std::vector<case_type> cases = {
        {R"({})", column_statistics{}},
        {R"({"mn": "x", "mx": 7, "sm": null})", max_seven},
        {R"({"mn": true, "mx": 7, "sm": [1]})", max_seven},
        {R"({"mcv": {"v": 1}})", column_statistics{}},
        {R"({"mcv": [{"c": 5}, 3, {"v": null, "c": 1}]})", three_entries},
        {R"({"mcv": [{"v": [1], "c": 5}, 3, {"v": {}, "c": 1}]})", three_entries},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.expected) << c.text;
    }
}

TEST(column_statistics, refuses_counts_of_the_wrong_kind)
{
    struct case_type {
        std::string text;
        simdjson::error_code code;
    };
    // A negative count is a number outside the unsigned range, while a string or a fraction is the
    // wrong type, hence the two codes.
    const std::vector<case_type> cases = {
        {R"({"nc": -1})", simdjson::NUMBER_OUT_OF_RANGE},
        {R"({"nc": "1"})", simdjson::INCORRECT_TYPE},
        {R"({"rowCount": 1.5})", simdjson::INCORRECT_TYPE},
        {R"({"hll": 5})", simdjson::INCORRECT_TYPE},
        {R"({"mcv": [{"v": 1, "c": -3}]})", simdjson::NUMBER_OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        try {
            (void)read(c.text);
            // This failure is not fatal, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const simdjson::simdjson_error& e) {
            EXPECT_EQ(e.error(), c.code) << c.text;
        }
    }
}

} // namespace

// Columns of floats may hold infinities and NaN; the record still has to be
// JSON that the commit log reads back.
TEST(column_statistics, leaves_out_values_that_json_cannot_hold)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    morvenic_core::column_statistics s;
    s.row_count = 3;
    s.min_value = -inf;
    s.max_value = inf;
    s.sum_value = std::numeric_limits<double>::quiet_NaN();
    s.most_common_vals = {{inf, 2}, {1.5, 1}};
    const std::string written = morvenic_core::column_statistics_to_json(s).dump();
    // Only the infinite entry is dropped from the list; its finite neighbour stays.
    EXPECT_EQ(written, R"({"nc":0,"tb":0,"rc":3,"mcv":[{"v":1.5E0,"c":1}]})");
    const auto back = round_trip(s);
    EXPECT_FALSE(back.min_value || back.max_value || back.sum_value);
    ASSERT_EQ(back.most_common_vals.size(), 1u);

    s.most_common_vals = {{-inf, 1}};
    // When no entry survives, the key itself is left out and no empty array is written.
    EXPECT_EQ(morvenic_core::column_statistics_to_json(s).dump(), R"({"nc":0,"tb":0,"rc":3})");
}
