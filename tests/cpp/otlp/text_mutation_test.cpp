// Every truncation and single-byte mutation of texts that reach the
// exporters (log lines, attribute values, environment settings) goes through
// the text rules without fault, and what they produce is still one valid JSON
// string. Run under AddressSanitizer, this is the parsers' bounds check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icm/json_wrapper/json.hpp"
#include "otlp/json_writer.hpp"
#include "otlp/redact.hpp"
#include "otlp/resource_attributes.hpp"
#include "otlp/sender.hpp"

namespace {

const std::vector<std::string> seeds = {
    "GET https://user:pw@host/x?token=abc&sig=def",
    "Authorization: Bearer eyJ.x.y, \"api_key\": \"k\"",
    "basic dXNlcg== password : 'p' s3://A:B@bucket",
    "a=1,b=2,k=v=w,=x,junk,c",
    "x-h = v%41 ,authorization=z,%,%4",
    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 token=\xE2\x82",
};

const unsigned char replacements[] = {0x00, '"', '\\', '=', ':', ',', '@', '/', '%', ' ', 0x7f, 0x80, 0xC3, 0xF0, 0xFF};

void run_all(const std::string& text)
{
    std::string json;
    otlp::json::append_string(json, otlp::redact_text(text));
    ASSERT_TRUE(icm::json::parse(json).is_string()) << json;
    otlp::attribute_list list;
    otlp::add_resource_attributes(list, text);
    for (const auto& [key, value] : list) {
        EXPECT_FALSE(key.empty());
    }
    for (const auto& [name, value] : otlp::parse_header_list(text)) {
        EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
    }
}

TEST(text_rules, every_truncation_and_byte_mutation_is_handled_and_stays_valid_json)
{
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed);
        for (std::size_t n = 0; n <= seed.size(); ++n) {
            run_all(seed.substr(0, n));
        }
        for (std::size_t i = 0; i < seed.size(); ++i) {
            for (const auto r : replacements) {
                auto mutated = seed;
                mutated[i] = static_cast<char>(r);
                run_all(mutated);
            }
        }
    }
}

} // namespace
