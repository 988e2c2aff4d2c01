/*
 * Checks the plain text made from a JSON value of each kind, one table row per value.
 */
#include "icm/json_wrapper/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(json_value_to_string, each_kind_has_its_plain_text)
{
    struct text_case {
        icm::json value;
        std::string text;
    };
    // Null and the empty string both give empty text. Doubles have six decimals, so 1e-7 shows as
    // 0.000000. A string on its own loses its quotes, but inside an array or object it keeps them,
    // as the text there is JSON.
    const std::vector<text_case> cases = {
        {icm::json(), ""},
        {icm::json(true), "true"},
        {icm::json(false), "false"},
        {icm::json(-42), "-42"},
        {icm::json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {icm::json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {icm::json(1.5), "1.500000"},
        {icm::json(1e-7), "0.000000"},
        {icm::json("with \"quotes\""), "with \"quotes\""},
        {icm::json(""), ""},
        {icm::json::array({1, "a", nullptr}), R"([1,"a",null])"},
        {icm::json::object({{"type", "slice"}, {"data", icm::json::array({5, 15, 2})}}),
         R"({"type":"slice","data":[5,15,2]})"},
        {icm::json::object(), "{}"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its expected text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(icm::json_value_to_string(c.value), c.text);
    }
}

} // namespace
