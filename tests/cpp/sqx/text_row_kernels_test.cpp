#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqx/compile/text_row_kernels.hpp"

// Equality and prefix of one literal over a block of texts, against the plain
// comparison of each text on its own. The rows lie end to end in one buffer
// of their exact size, as a chunk keeps them, so that a load past a row's
// bytes at the end of the block leaves the allocation.

namespace {

using rows_t = std::vector<std::optional<std::string>>;

struct block {
    std::vector<char> bytes;
    std::vector<std::string_view> texts;

    explicit block(const rows_t& rows)
    {
        for (const auto& r : rows) {
            const std::string text = r.value_or("");
            bytes.insert(bytes.end(), text.begin(), text.end());
        }
        std::size_t at = 0;
        for (const auto& r : rows) {
            const std::size_t n = r ? r->size() : 0;
            texts.push_back(n == 0 ? std::string_view() : std::string_view(bytes.data() + at, n));
            at += n;
        }
    }
};

TEST(text_row_kernels, equal_and_prefix_agree_with_each_text_compared_alone)
{
    const std::string fifteen(15, 'a');
    const std::string sixteen(16, 'a');
    const std::string seventeen(17, 'a');
    const rows_t rows = {
        "word",
        "wor",
        "words",
        "",
        std::nullopt,
        "Word",
        "sword",
        "w_rd",
        "w%rd",
        "wxrd",
        "caf\xc3\xa9",
        "caf\xc3\xa9s",
        "caf",
        fifteen,
        sixteen,
        seventeen,
        sixteen + "b",
        seventeen + "b",
        std::string(15, 'a') + "b",
        "word\n",
        "\xff\xfe",
        "w",
        "word",
    };
    const std::vector<std::string> literals = {
        "word",
        "wor",
        "w",
        "",
        "w_rd",
        "w%rd",
        "caf\xc3\xa9",
        "\xc3\xa9",
        "\xff",
        "Word",
        fifteen,
        sixteen,
        seventeen,
        sixteen + "b",
        seventeen + "b",
        "word\n",
        std::string(300, 'a'),
        std::string(40, 'z'),
    };
    // Every window of the rows, so that each row is once the first and once
    // the last of a block.
    for (std::size_t from = 0; from < rows.size(); ++from) {
        for (std::size_t to = from; to <= rows.size(); ++to) {
            const rows_t part(rows.begin() + static_cast<std::ptrdiff_t>(from),
                              rows.begin() + static_cast<std::ptrdiff_t>(to));
            const block b(part);
            for (const auto& literal : literals) {
                SCOPED_TRACE("rows " + std::to_string(from) + " to " + std::to_string(to) + ", literal '" + literal +
                             "'");
                std::vector<bool> want_equal;
                std::vector<bool> want_prefix;
                for (const auto& r : part) {
                    const std::string text = r.value_or("");
                    want_equal.push_back(text == literal);
                    want_prefix.push_back(text.size() >= literal.size() &&
                                          text.compare(0, literal.size(), literal) == 0);
                }
                bool out[32];
                ASSERT_LE(part.size(), 32U);
                sqx::impl::equal_text_rows(literal, b.texts.data(), part.size(), out);
                EXPECT_EQ(std::vector<bool>(out, out + part.size()), want_equal);
                sqx::impl::prefix_text_rows(literal, b.texts.data(), part.size(), out);
                EXPECT_EQ(std::vector<bool>(out, out + part.size()), want_prefix);
            }
        }
    }
}

TEST(text_row_kernels, present_rows_keep_or_flip_their_answer_and_missing_rows_answer_false)
{
    // Nineteen rows: two whole words of eight and a tail of three, every
    // pair of (answer, missing) in each.
    for (const bool negate : {false, true}) {
        SCOPED_TRACE(negate ? "negated" : "kept");
        bool answers[19];
        bool missing[19];
        std::vector<bool> want;
        for (std::size_t j = 0; j < 19; ++j) {
            answers[j] = (j % 2) == 0;
            missing[j] = (j % 3) == 1 || j == 18;
            want.push_back(!missing[j] && answers[j] != negate);
        }
        sqx::impl::answer_present_rows(answers, missing, 19, negate);
        EXPECT_EQ(std::vector<bool>(answers, answers + 19), want);
    }
}

} // namespace
