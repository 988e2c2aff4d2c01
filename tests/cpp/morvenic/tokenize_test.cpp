/*
 * Pins down how a text is split into tokens, with a table of inputs and expected words that one
 * test walks through. Taken together the cases say that words are lower-cased, kept in text order
 * with repeats, and joined by a single ASCII hyphen only when it stands between them. Non-ASCII
 * text is spelled out as UTF-8 escapes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/posting/tokenize.hpp"

namespace {

// Copies the tokens into strings of their own, so they can be compared after the tokenizer's
// result is gone.
std::vector<std::string> tokens_of(const std::string& text)
{
    const auto t = morvenic::impl::tokenize(text);
    return {t.begin(), t.end()};
}

struct token_case {
    const char* what;
    std::string text;
    std::vector<std::string> tokens;
};

TEST(tokenize, gives_the_lower_case_words_of_a_text)
{
    // Some literals are split after an escape because a hex escape takes in every hex digit that
    // follows: without the gap, the b and a of "bar" would become part of the escape before them.
    const std::vector<token_case> cases = {
        {"empty text", "", {}},
        {"spaces and punctuation only", "  ,.;!? -- ", {}},
        {"symbols and emoji only", "\xF0\x9F\x98\x80 \xE2\x98\x85 #$%", {}},
        {"two capitalised words", "Hello, World!", {"hello", "world"}},
        {"a repeated word keeps both places", "the cat saw the dog", {"the", "cat", "saw", "the", "dog"}},
        {"words joined by hyphens", "state-of-the-art", {"state-of-the-art"}},
        {"a date joined by hyphens", "2024-01-15", {"2024-01-15"}},
        {"two hyphens join nothing", "foo--bar", {"foo", "bar"}},
        {"spaced hyphen joins nothing", "foo - bar", {"foo", "bar"}},
        {"leading hyphen", "-foo", {"foo"}},
        {"trailing hyphen", "foo-", {"foo"}},
        {"hyphen before punctuation", "foo-!", {"foo"}},
        {"joined words then a hyphen", "foo-bar-", {"foo-bar"}},
        {"three words joined", "a-b-c", {"a-b-c"}},
        {"U+2010 hyphen does not join", "foo\xE2\x80\x90" "bar", {"foo", "bar"}},
        {"en dash does not join", "foo\xE2\x80\x93" "bar", {"foo", "bar"}},
        {"letter and two plus signs", "C++", {"c"}},
        {"inner apostrophe", "don't", {"don't"}},
        {"decimal number", "pi is 3.14", {"pi", "is", "3.14"}},
        {"underscore joins", "snake_case name", {"snake_case", "name"}},
        {"a malformed byte is no token", "abc\xE9", {"abc"}},
        {"capitals", "HELLO World", {"hello", "world"}},
        {"letter and digit", "a1 42", {"a1", "42"}},
        {"roman numeral (letter number) is no token", "\xE2\x85\xAB", {}},
        {"superscript digits (other number) are no token", "\xC2\xB2\xC2\xB3", {}},
        {"sharp s stays", "STRA\xC3\x9F" "E", {"stra\xC3\x9f" "e"}},
        // Capital sigma lower-cases to the final form at the end of a word.
        {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
        {"inner sigma", "\xCE\xA3\xCE\x91", {"\xCF\x83\xCE\xB1"}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since the cases share one comparison.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tokens_of(c.text), c.tokens);
    }
}

} // namespace
