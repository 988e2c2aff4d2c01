#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "morvenic/index/inverted/posting/tokenize.hpp"

namespace {

std::vector<std::string> tokens_of(const std::string& text)
{
    const auto t = morvenic::impl::tokenize(text);
    return {t.begin(), t.end()};
}

// The tokens for_each_token hands out, each copied as it comes.
std::vector<std::string> streamed_tokens_of(const std::string& text)
{
    std::vector<std::string> out;
    std::string scratch;
    morvenic::impl::for_each_token(text, scratch, [&](std::string_view token) { out.emplace_back(token); });
    return out;
}

struct token_case {
    const char* what;
    std::string text;
    std::vector<std::string> tokens;
};

TEST(tokenize, gives_the_lower_case_words_of_a_text)
{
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
        {"U+2010 hyphen does not join",
         "foo\xE2\x80\x90"
         "bar",
         {"foo", "bar"}},
        {"en dash does not join",
         "foo\xE2\x80\x93"
         "bar",
         {"foo", "bar"}},
        {"letter and two plus signs", "C++", {"c"}},
        {"inner apostrophe", "don't", {"don't"}},
        {"decimal number", "pi is 3.14", {"pi", "is", "3.14"}},
        {"underscore joins", "snake_case name", {"snake_case", "name"}},
        {"a malformed byte is no token", "abc\xE9", {"abc"}},
        {"capitals", "HELLO World", {"hello", "world"}},
        {"letter and digit", "a1 42", {"a1", "42"}},
        {"roman numeral (letter number) is no token", "\xE2\x85\xAB", {}},
        {"superscript digits (other number) are no token", "\xC2\xB2\xC2\xB3", {}},
        {"sharp s stays",
         "STRA\xC3\x9F"
         "E",
         {"stra\xC3\x9f"
          "e"}},
        // Capital sigma lower-cases to the final form at the end of a word.
        {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
        {"inner sigma", "\xCE\xA3\xCE\x91", {"\xCF\x83\xCE\xB1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tokens_of(c.text), c.tokens);
        EXPECT_EQ(streamed_tokens_of(c.text), c.tokens);
    }
}

TEST(tokenize, texts_of_ascii_words_spaces_and_hyphens_break_as_the_word_breaker_does)
{
    // Such texts are split without the word breaker (by tokenize and, in
    // place, by for_each_token); a tab is no letter,
    // digit, space or hyphen, so the same text with a tab before and after
    // it goes through the breaker and must give the same tokens.
    std::mt19937 random(54);
    const std::string alphabet = "aZ7- ";
    for (int n = 0; n < 5000; ++n) {
        std::string text;
        const auto length = random() % 12;
        for (unsigned i = 0; i < length; ++i) {
            text.push_back(alphabet[random() % alphabet.size()]);
        }
        SCOPED_TRACE(text);
        const auto broken = tokens_of("\t" + text + "\t");
        EXPECT_EQ(tokens_of(text), broken);
        EXPECT_EQ(streamed_tokens_of(text), broken);
    }
}

TEST(tokenize, long_texts_of_any_ascii_bytes_break_as_the_word_breaker_does)
{
    // Plain texts are checked and their words found sixteen bytes at a time:
    // texts long enough for several such steps, whose words run across
    // their edges, with capitals anywhere in a word, and with now and then
    // a byte next to a letter, digit, space or hyphen in the byte order
    // ('/', ':', '@', '[', '`', '{', '_', '.', a tab, a control byte, DEL,
    // a UTF-8 letter) that must send the whole text to the word breaker.
    // The breaker reads the same text between tabs as the reference.
    std::mt19937 random(1054);
    const std::string plain = "abcxyzABCXYZ0189----      ";
    const std::vector<std::string> others = {"/", ":", "@", "[", "`", "{", "_", ".", "\x01", "\x7f", "\xC3\xA9"};
    for (int n = 0; n < 4000; ++n) {
        std::string text;
        const auto length = random() % 80;
        for (unsigned i = 0; i < length; ++i) {
            // Long words now and then, so that runs span sixteen bytes.
            const bool word_only = random() % 4 == 0;
            const auto pick = random() % (word_only ? 18 : plain.size());
            text.push_back(plain[pick]);
        }
        if (n % 3 == 0 && !text.empty()) {
            text.insert(random() % text.size(), others[random() % others.size()]);
        }
        SCOPED_TRACE(text);
        const auto broken = tokens_of("\t" + text + "\t");
        EXPECT_EQ(streamed_tokens_of(text), broken);
        EXPECT_EQ(tokens_of(text), broken);
    }
}

TEST(tokenize, ascii_texts_with_punctuation_split_in_place_break_as_the_word_breaker_does)
{
    // for_each_token splits in place every ASCII text whose word breaks fall
    // around each byte but letters and digits: punctuation, tabs and line
    // ends, and the marks that join two letters or two digits (comma, full
    // stop, colon, semicolon, apostrophe) where they do not stand between
    // two of them. tokenize, the reference, sends every such text through
    // the word breaker. Texts of every printable byte, weighted towards
    // letters, digits, spaces, hyphens and those marks, over several
    // sixteen-byte steps, and texts where a mark stands between two words
    // or two numbers, or an underscore or a control byte sends the text to
    // the breaker in for_each_token too.
    std::mt19937 random(2054);
    std::string printable;
    for (int c = 0x20; c < 0x7F; ++c) {
        printable.push_back(static_cast<char>(c));
    }
    printable += "\t\n\r\x0b\x0c\x01\x7f";
    const std::string common = "abzAZ09  --,.:;'\"!?()/";
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const auto length = random() % 70;
        for (unsigned i = 0; i < length; ++i) {
            text.push_back(random() % 4 == 0 ? printable[random() % printable.size()]
                                             : common[random() % common.size()]);
        }
        SCOPED_TRACE(text);
        EXPECT_EQ(streamed_tokens_of(text), tokens_of(text));
    }
    const std::vector<token_case> cases = {
        {"marks between words and numbers (a colon joins nothing)",
         "Don't 3.14 a.b 1,000 x:y a;b",
         {"don't", "3.14", "a.b", "1,000", "x", "y", "a", "b"}},
        {"marks beside one word",
         "end. next, then: last; 'quoted' (paren) [x]",
         {"end", "next", "then", "last", "quoted", "paren", "x"}},
        {"line ends and tabs", "one\ttwo\nthree\r\nfour", {"one", "two", "three", "four"}},
        {"hyphens beside marks", "a-.b a.-b -a- a-b.", {"a", "b", "a", "b", "a", "a-b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tokens_of(c.text), c.tokens);
        EXPECT_EQ(streamed_tokens_of(c.text), c.tokens);
    }
}

// The process's default locale, set for one test and put back after it.
class default_locale {
public:
    explicit default_locale(const char* name) : saved_(icu::Locale::getDefault())
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        EXPECT_TRUE(U_SUCCESS(status));
    }
    ~default_locale()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }
    default_locale(const default_locale&) = delete;
    default_locale& operator=(const default_locale&) = delete;

private:
    icu::Locale saved_;
};

TEST(tokenize, lower_cases_the_same_under_every_default_locale)
{
    // Under a Turkish or Azerbaijani locale I would become a dotless i and
    // the dotted capital I a plain i: tokens stored under one locale would
    // then miss the queries made under another.
    const std::vector<token_case> cases = {
        {"I beside a non-ASCII letter", "I\xC5\x9EIK", {"i\xC5\x9fik"}},
        {"dotted capital I", "\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},
        {"ASCII only", "ISTANBUL", {"istanbul"}},
    };
    for (const char* locale : {"en_US", "tr_TR", "az", "lt"}) {
        SCOPED_TRACE(locale);
        const default_locale scoped(locale);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(tokens_of(c.text), c.tokens);
        }
    }
}

} // namespace
