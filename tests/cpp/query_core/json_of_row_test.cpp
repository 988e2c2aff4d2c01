// The JSON value of one row under the rules of ORDER BY keys and of JSON
// operands: the rows both read alike, and the rows where the two differ.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/f16.hpp"
#include "base/read_buffer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/null_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/json_of_row.hpp"

namespace {

using query_core::json_of_row;
using query_core::json_row_rules;

nd::array dict_row(const char* json)
{
    icm::vector<nd::dict> rows;
    rows.push_back(nd::dict(icm::const_json::parse(json)));
    return nd::impl::make_vector_array(std::move(rows))[0];
}

nd::array bytes_row(const std::string& bytes)
{
    return nd::adapt_buffer(base::read_buffer::of_string(std::make_shared<const std::string>(bytes)),
                            icm::shape({static_cast<std::int64_t>(bytes.size())}), nd::dtype::bytes);
}

// What a row gives: the JSON text, a number (compared by value, so that the
// test does not depend on how a double is printed), the refusal of a
// non-numeric dtype, or another error with its text.
struct expected {
    std::optional<std::string> text;
    std::optional<double> number;
    bool refused = false;
    std::optional<std::string> error;
};

expected text(std::string t)
{
    return {std::move(t), std::nullopt, false, std::nullopt};
}
expected number(double d)
{
    return {std::nullopt, d, false, std::nullopt};
}
expected refused()
{
    return {std::nullopt, std::nullopt, true, std::nullopt};
}
expected error(std::string what)
{
    return {std::nullopt, std::nullopt, false, std::move(what)};
}

void check(const nd::array& row, const json_row_rules& rules, const expected& want)
{
    if (want.refused) {
        EXPECT_THROW((void)json_of_row(row, rules), nd::non_numeric_dtype);
        return;
    }
    if (want.error) {
        try {
            (void)json_of_row(row, rules);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), *want.error);
        }
        return;
    }
    const std::string dumped = json_of_row(row, rules).dump();
    if (want.text) {
        EXPECT_EQ(dumped, *want.text);
    } else {
        EXPECT_EQ(std::strtod(dumped.c_str(), nullptr), *want.number) << dumped;
    }
}

TEST(json_of_row, order_keys_and_operands_read_each_row_as_their_rules_say)
{
    struct row_case {
        const char* what;
        nd::array row;
        expected order_key;
        expected operand;
    };
    // 0.1 in each float width, written out exactly.
    constexpr double float32_tenth = 0.100000001490116119384765625;
    constexpr double float16_tenth = 0.0999755859375;
    constexpr double bfloat16_tenth = 0.10009765625;
    const std::vector<row_case> cases = {
        // Read alike.
        {"bool", nd::array(true), text("true"), text("true")},
        {"uint64 max", nd::array(std::numeric_limits<std::uint64_t>::max()), text("18446744073709551615"),
         text("18446744073709551615")},
        {"int8", nd::array(std::int8_t{-7}), text("-7"), text("-7")},
        {"int128 beyond 64 bits", nd::array(static_cast<__int128>(1) << 70), number(1180591620717411303424.0),
         number(1180591620717411303424.0)},
        {"float32", nd::array(0.1F), number(float32_tenth), number(float32_tenth)},
        {"float16", nd::array(base::half::from_bits(0x2E66)), number(float16_tenth), number(float16_tenth)},
        {"bfloat16", nd::array(base::bfloat16::from_bits(0x3DCD)), number(bfloat16_tenth), number(bfloat16_tenth)},
        {"float64", nd::array(0.125), text("0.125"), text("0.125")},
        {"object", dict_row(R"({"a":[1,"x"]})"), text(R"({"a":[1,"x"]})"), text(R"({"a":[1,"x"]})")},
        // Where the rules differ.
        {"text", nd::make_string_array("ab"), text("\"ab\""), refused()},
        {"bytes", bytes_row("\x01\x02"), text("null"), text("{}")},
        // Read as an object row, a missing row has no first element: the
        // operands' callers test for missing rows before they ask.
        {"missing object", nd::make_null_run_array(1, nd::dtype::object)[0], text("null"),
         error("Index 0 is out of bounds [0-0)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SCOPED_TRACE("order keys");
            check(c.row, json_row_rules::order_keys(), c.order_key);
        }
        {
            SCOPED_TRACE("operands");
            check(c.row, json_row_rules::operands(), c.operand);
        }
    }
}

TEST(json_of_row, rows_of_no_json_kind_are_refused_under_either_rules)
{
    for (const auto& rules : {json_row_rules::order_keys(), json_row_rules::operands()}) {
        EXPECT_THROW((void)json_of_row(nd::array(), rules), nd::unknown_dtype);
    }
}

} // namespace
