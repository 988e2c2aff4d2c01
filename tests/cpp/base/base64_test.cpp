#include "base/base64.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(base64_test, encodes_with_padding_and_round_trips)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base::base64_encode(std::string_view(bytes)), text);
        EXPECT_EQ(base::base64_decode(text), bytes) << text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(base::base64_decode(base::base64_encode(std::string_view(all))), all);
}

TEST(base64_test, lenient_decoding)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9vYg", "foob"},    // padding left out
        {"Zm9v YmFy", "foo"},  // a space ends the text
        {"Zm9v\nYmFy", "foo"}, // so does a line break
        {"Zm9vY", "foo"},      // a lone character completes no byte
        {"Zm9vYmE", "fooba"},  // the truncated group yields what it completes
        {"Zg==Zm8=", "ffo"},   // padding inside the text is skipped
        {"!", ""},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(base::base64_decode(text), bytes) << text;
    }
}

} // namespace
