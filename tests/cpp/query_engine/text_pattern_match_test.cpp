// The scan's LIKE match over a text column's stored bytes, checked against a
// plain model of SQL's LIKE over '%', '_' and literal bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "query_engine/pushdown/text_pattern_match.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using query_engine::text_pattern;
using rows = std::vector<std::uint64_t>;

// UTF-8 continuation bytes have 10 as their top two bits. "ö" is C3 B6: C3 masks to C0 and starts
// a character, B6 masks to 80 and continues it.
bool continues_character(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// SQL LIKE by the textbook table over (pattern prefix, text prefix): '%'
// matches any run of bytes, '_' one character (a byte and the UTF-8
// continuation bytes after it), every other byte itself, a backslash too.
bool model_like(std::string_view pattern, std::string_view text)
{
    // match[i][j] tells whether the first i bytes of the pattern match the first j bytes of the
    // text. The extra row and column stand for the empty prefixes.
    std::vector<std::vector<bool>> match(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
    // The rest of row 0 stays false, so an empty pattern matches the empty text alone.
    match[0][0] = true;
    for (std::size_t i = 1; i <= pattern.size(); ++i) {
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (pattern[i - 1] == '%') {
                // Either '%' takes nothing, which is the entry in the row above, or it takes one
                // more byte, which is the entry to the left. The left one must already be filled,
                // so j has to ascend.
                match[i][j] = match[i - 1][j] || (j > 0 && match[i][j - 1]);
            } else if (pattern[i - 1] != '_') {
                // A literal needs a byte to match, so column 0 stays false. '_' is left out here
                // and filled in below.
                match[i][j] = j > 0 && match[i - 1][j - 1] && pattern[i - 1] == text[j - 1];
            }
        }
        // '_' takes a varying number of bytes, so it is worked forward from each reachable start
        // to the end of the character there. For "_" on "ö", start 0 leads to end 2: match[1][2]
        // becomes true and match[1][1] stays false.
        if (pattern[i - 1] == '_') {
            for (std::size_t j = 0; j < text.size(); ++j) {
                if (!match[i - 1][j]) {
                    continue;
                }
                std::size_t end = j + 1;
                // Stops at the end of the text too, so a sequence cut short still counts as one
                // character. A byte such as \xff that nothing continues is a character by itself.
                while (end < text.size() && continues_character(text[end])) {
                    ++end;
                }
                match[i][end] = true;
            }
        }
    }
    return match[pattern.size()][text.size()];
}

// Mostly short texts that nearly match one another, with line breaks, NUL, wildcards and
// backslashes as data, and bytes that are not UTF-8. The last entry has a part of its own: the
// negated pass below marks it as missing.
const std::vector<std::string> texts = {
    "word",
    "wood",
    "Word",
    "sword",
    "words",
    "or",
    "",
    "w",
    "wo\nrd",
    "wö rd",
    "wörd",
    "😀 or 😀",
    "%",
    "50%",
    "a_b",
    "a*b?",
    std::string("nul\0byte", 8),
    "a long text well past twelve bytes ending in rd",
    "or at the start of a long text",
    "\xff\xfe not UTF-8 or",
    "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwor",
    "a\\b",
    "a\\%b",
    "ö",
    "öö",
    "😀",
    "_",
};

TEST(text_pattern, matches_as_sql_like_over_wildcards_and_literal_bytes)
{
    const std::vector<std::string> patterns = {
        "word", "wo%",   "%rd",  "%or%",  "",      "%",     "%%",   "w%d",   "%o%r%",  "wö%",   "%ö%",
        "%😀",   "wo\n%", "%\n%", "50%",   "%*%",   "%?",    "nul%", "%byte", "%\xff%", "w%or",  "%wwwwor",
        "_",    "__",    "w_rd", "w__rd", "%_",    "_%",    "%_%",  "a_b",   "%ö_",    "w_ rd", "_😀%",
        "%😀_",  "😀_",    "_or%", "%_or",  "__%__", "\xff_", "a\\b", "a\\%",  "%\\%%",  "\\",    "a\\_b",
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE("pattern '" + p + "'");
        const auto pattern = text_pattern::like(p);
        ASSERT_TRUE(pattern.has_value());
        // The views point into texts, which must stay unchanged while they are in use.
        std::vector<std::string_view> views(texts.begin(), texts.end());
        // std::vector<bool> packs its bits and has no array of bool to hand out, so the flags are
        // kept as chars of 0 or 1 and passed as bool pointers.
        std::vector<char> missing(texts.size(), 0);
        std::vector<char> out(texts.size(), 0);
        pattern->test_rows(views.data(), reinterpret_cast<const bool*>(missing.data()), views.size(),
                           reinterpret_cast<bool*>(out.data()));
        // The batch test and the single-text test are both held against the model, so they cannot
        // drift apart unseen.
        for (std::size_t k = 0; k < texts.size(); ++k) {
            SCOPED_TRACE("text '" + texts[k] + "'");
            EXPECT_EQ(out[k] != 0, model_like(p, texts[k]));
            EXPECT_EQ(pattern->matches(texts[k]), model_like(p, texts[k]));
        }
        // NOT LIKE: the other texts, and no missing row.
        const auto opposite = pattern->negated();
        // out still holds the first pass's answers, so test_rows must write every slot again, the
        // missing row's included. For "word" the last text "_" would pass the negated test, and
        // only its missing flag keeps it out.
        missing.back() = 1;
        opposite.test_rows(views.data(), reinterpret_cast<const bool*>(missing.data()), views.size(),
                           reinterpret_cast<bool*>(out.data()));
        for (std::size_t k = 0; k < texts.size(); ++k) {
            SCOPED_TRACE("text '" + texts[k] + "', negated");
            EXPECT_EQ(out[k] != 0, missing[k] == 0 && !model_like(p, texts[k]));
            // matches() is given no missing flag, so here the last text counts like the others.
            EXPECT_EQ(opposite.matches(texts[k]), !model_like(p, texts[k]));
        }
    }
}

TEST(text_pattern, one_character_wildcards_match_characters_and_the_engines_tests_match_bytes)
{
    // "ö" is two bytes and "😀" four, yet each is one character to '_'. "öö" is two characters, and
    // the empty text has none to take.
    const auto one = text_pattern::like("_");
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->matches("ö"));
    EXPECT_TRUE(one->matches("😀"));
    EXPECT_FALSE(one->matches("öö"));
    EXPECT_FALSE(one->matches(""));
    // "ö" has two bytes but one character, so two wildcards must not match it.
    const auto two = text_pattern::like("__");
    ASSERT_TRUE(two.has_value());
    EXPECT_FALSE(two->matches("ö"));
    EXPECT_TRUE(two->matches("öö"));
    // The engine's own prefix, suffix and contains take '_' and '%' as bytes.
    const auto prefix = text_pattern::prefix("a_");
    // "axb" would match if '_' were a wildcard here, so its refusal shows that the byte is taken
    // literally.
    ASSERT_TRUE(prefix.has_value());
    EXPECT_TRUE(prefix->matches("a_b"));
    EXPECT_FALSE(prefix->matches("axb"));
    const auto infix = text_pattern::infix("%");
    ASSERT_TRUE(infix.has_value());
    EXPECT_TRUE(infix->matches("50%"));
    EXPECT_FALSE(infix->matches("50"));
    const auto exact = text_pattern::exact("a_%");
    ASSERT_TRUE(exact.has_value());
    EXPECT_TRUE(exact->matches("a_%"));
    EXPECT_FALSE(exact->matches("a_%b"));
    EXPECT_FALSE(exact->matches("ab"));
    // An empty suffix ends every text, so even the empty one matches.
    const auto suffix = text_pattern::suffix("");
    ASSERT_TRUE(suffix.has_value());
    EXPECT_TRUE(suffix->matches(""));
}

TEST(text_pattern, infix_matches_in_rows_laid_end_to_end)
{
    // One buffer, the rows' bytes back to back: a place that reaches from one
    // row into the next is no match of either.
    const std::string buffer = "xoor"
                               "rzz"
                               "or"
                               "ooo"
                               "r";
    // The views cut the buffer at bytes 3, 6, 8, 11 and 12, not where the literal pieces end,
    // which gives "xoo", "rrz", "zo", "roo" and "o". "or" begins at bytes 2, 7 and 11, each time
    // on the last byte of a row, so no row is expected to match.
    const std::vector<std::string_view> views = {
        std::string_view(buffer).substr(0, 3), std::string_view(buffer).substr(3, 3),
        std::string_view(buffer).substr(6, 2), std::string_view(buffer).substr(8, 3),
        std::string_view(buffer).substr(11, 1)};
    const auto pattern = text_pattern::infix("or");
    ASSERT_TRUE(pattern.has_value());
    bool missing[5] = {false, false, false, false, false};
    bool out[5] = {};
    pattern->test_rows(views.data(), missing, views.size(), out);
    for (std::size_t k = 0; k < views.size(); ++k) {
        SCOPED_TRACE(std::string(views[k]));
        // The model sees one row at a time and cannot look past its end, which makes it the
        // measure for the batch search.
        EXPECT_EQ(out[k], model_like("%or%", views[k]));
    }
}

// A text column; std::nullopt stands for a null row.
std::shared_ptr<test_columns::memory_column> text_column(const std::vector<std::optional<std::string>>& values)
{
    icm::vector<nd::array> elements;
    for (const auto& v : values) {
        elements.push_back(v ? nd::make_string_array(*v) : nd::impl::make_none_array(0, nd::dtype::str));
    }
    return std::make_shared<test_columns::memory_column>("t", nd::impl::make_dynamic_array(std::move(elements)),
                                                         morvenic_core::type::make_text());
}

TEST(match_text_pattern, selects_the_rows_whose_text_matches_and_never_a_null_row)
{
    // prefix_rows is a part of any_rows, and null rows are in neither. Row 10 is a multiple of 5
    // but also leaves 3 when divided by 7, so it is null and not "wo10".
    std::vector<std::optional<std::string>> values;
    rows prefix_rows;
    rows any_rows;
    // Past one slice of the match, so that the slices' answers are united.
    for (std::uint64_t i = 0; i < 70000; ++i) {
        if (i % 7 == 3) {
            values.emplace_back(std::nullopt);
            continue;
        }
        // The other texts begin with a digit, so "wo%" can find only the multiples of 5.
        values.emplace_back(i % 5 == 0 ? "wo" + std::to_string(i) : std::to_string(i) + " a text past twelve bytes");
        any_rows.push_back(i);
        if (i % 5 == 0) {
            prefix_rows.push_back(i);
        }
    }
    const auto column = text_column(values);
    // Each run builds a new match over the same column, so one pattern's run leaves nothing behind
    // for the next. The set is copied into rows for comparison with the expected lists.
    const auto run = [&](std::optional<text_pattern> pattern, std::int64_t row_count) {
        EXPECT_TRUE(pattern.has_value());
        query_engine::match_text_pattern match(column, row_count, std::move(*pattern));
        const auto sets = test_support::await(match());
        EXPECT_EQ(sets.size(), 1u);
        const auto all = sets.empty() ? icm::vector<std::uint64_t>() : sets.front().to_vector();
        return rows(all.begin(), all.end());
    };
    EXPECT_EQ(run(text_pattern::like("wo%"), 70000), prefix_rows);
    // '%' matches every text, the empty one included, and no null row.
    EXPECT_EQ(run(text_pattern::like("%"), 70000), any_rows);
    // Of the first ten rows only row 3 is null, which leaves nine.
    EXPECT_EQ(run(text_pattern::like("%"), 10), (rows{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(run(text_pattern::like("nothing%"), 70000), rows{});
}

TEST(rows_matching_pattern, keeps_the_texts_of_the_rows_it_keeps_and_reads_missing_rows_as_asked)
{
    // Every 9th row missing (in the rows of arrays), every 13th empty, a few
    // rows begin with "wo".
    std::vector<std::optional<std::string>> values;
    nd::text_block_builder builder;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        // The order of the branches decides where the rules overlap: row 13 is missing although it
        // is a multiple of 13, and row 0 is empty although it is a multiple of 17. The first text
        // to begin with "wo" is therefore row 17.
        if (i % 9 == 4) {
            values.emplace_back(std::nullopt);
        } else if (i % 13 == 0) {
            values.emplace_back("");
        } else {
            values.emplace_back((i % 17 == 0 ? "wo " : "x ") + std::to_string(i) + " wörd");
        }
    }
    // A missing row is pushed as an empty text rather than skipped, so that row i of the block
    // stays row i of values.
    for (const auto& v : values) {
        builder.push(v.value_or(""));
    }
    // One block of bytes, viewed in place as stored chunks are (its missing
    // rows are empty texts), and rows of arrays of their own, which are not.
    const nd::array block = builder.finish(nd::dtype::str);
    const auto elements = test_support::await(text_column(values)->request_range(0, 5000, {}, nullptr));
    struct expectation {
        const char* pattern;
        bool missing_is_empty;
        std::uint64_t first;
        std::uint64_t last;
    };
    // The narrower ranges check that row numbers count from the start of the block and not from
    // first. "wo%" and "" find less than a quarter of their rows, so their texts can be kept;
    // "%wörd" finds far more.
    for (const auto& c : std::vector<expectation>{{"wo%", false, 0, 5000},
                                                  {"wo%", true, 1000, 3001},
                                                  {"", true, 0, 5000},
                                                  {"", false, 0, 5000},
                                                  {"%wörd", false, 17, 4999}}) {
        for (const bool in_place : {true, false}) {
            SCOPED_TRACE(std::string(c.pattern) + (c.missing_is_empty ? " missing as empty" : "") +
                         (in_place ? " in place" : " apart"));
            const auto pattern = text_pattern::like(c.pattern);
            ASSERT_TRUE(pattern.has_value());
            // Made anew for each combination, so a call that keeps nothing leaves first equal to
            // last and no rows from an earlier one.
            query_engine::kept_text_slice kept;
            const auto found = query_engine::rows_matching_pattern(in_place ? block : elements, *pattern, c.first,
                                                                   c.last, c.missing_is_empty, &kept)
                                   .to_vector();
            rows expected;
            std::vector<std::string> expected_texts;
            for (std::uint64_t i = c.first; i < c.last; ++i) {
                const auto& v = values[i];
                // In the block a missing row is just an empty text, so it is tested whatever
                // missing_is_empty says. For the pattern "" row 4 is thus found in place, but in
                // the rows of arrays only when missing rows are read as empty.
                if ((v || in_place || c.missing_is_empty) && model_like(c.pattern, v.value_or(""))) {
                    expected.push_back(i);
                    expected_texts.push_back(v.value_or(""));
                }
            }
            EXPECT_EQ(rows(found.begin(), found.end()), expected);
            // The quarter is rounded down: 1250 rows for 0 to 5000, and 500 for 1000 to 3001.
            // Exactly that many are still kept.
            if (!in_place || expected.size() > (c.last - c.first) / 4) {
                // Not viewed in place, or too many to keep: no texts kept.
                EXPECT_EQ(kept.last, kept.first);
                EXPECT_TRUE(kept.rows.empty());
                continue;
            }
            // first and last are the bounds of the range searched, not the first and last row
            // found, so the slice also covers the rows that did not match.
            EXPECT_EQ(kept.first, c.first);
            EXPECT_EQ(kept.last, c.last);
            EXPECT_EQ(kept.rows, expected);
            EXPECT_EQ(std::vector<std::string>(kept.texts.begin(), kept.texts.end()), expected_texts);
        }
    }
}

// A column of one block of texts that answers a read of all its rows with
// the block itself, viewed in place as a stored column's chunks are.
class block_column final : public test_columns::memory_column {
public:
    // The base is built before block_, so it takes a copy of the handle and the move comes last;
    // moving earlier would leave block_ with an emptied array.
    explicit block_column(nd::array block)
        : memory_column("t", block, morvenic_core::type::make_text())
        , block_(std::move(block))
    {
    }
    // Only a read of exactly all the rows gets the block itself. Other ranges go to the base,
    // which was built over the same block.
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        if (start == 0 && end == static_cast<std::int64_t>(block_.size())) {
            return async::make_fulfilled_promise(block_);
        }
        return memory_column::request_range(start, end, options, std::move(allocator));
    }

private:
    nd::array block_;
};

TEST(match_text_pattern, leaves_the_texts_of_each_slice_in_the_sink)
{
    // The slices are matched on the general pool at once.
    test_support::process_queues queues;
    std::vector<std::optional<std::string>> values;
    rows expected;
    for (std::uint64_t i = 0; i < 140000; ++i) {
        // Matches are rare, 142 in 140000 rows, so there are few enough for their texts to be
        // kept. Rows 65535 and 65536 put two of them side by side across a multiple of 2^16.
        values.emplace_back(i % 1000 == 999 || i == 65535 || i == 65536 ? "wo" + std::to_string(i)
                                                                        : "x" + std::to_string(i));
        if (values.back()->starts_with("wo")) {
            expected.push_back(i);
        }
    }
    nd::text_block_builder builder;
    for (const auto& v : values) {
        builder.push(*v);
    }
    // The row count passed to the match equals the block's size, so a read of the whole column
    // returns the block in place. Rows of separate arrays would leave no texts to keep.
    auto column = std::make_shared<block_column>(builder.finish(nd::dtype::str));
    // Shared with the match, which fills it while it runs; it is emptied below only after the
    // match has been awaited.
    auto sink = std::make_shared<query_engine::read_rows_sink>();
    query_engine::match_text_pattern match(column, 140000, *text_pattern::prefix("wo"), sink);
    const auto sets = test_support::await(match());
    ASSERT_EQ(sets.size(), 1u);
    const auto kept = sink->take_kept();
    rows kept_rows;
    // Each slice must begin where the one before it ended, and the last must end at 140000. This
    // shows that the slices come in row order without gap or overlap, whichever finished first.
    std::uint64_t covered = 0;
    for (const auto& slice : kept) {
        EXPECT_EQ(slice.first, covered);
        covered = slice.last;
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(slice.rows.size(), slice.texts.size());
        for (std::size_t k = 0; k < slice.rows.size(); ++k) {
            // slice.rows holds row numbers of the whole column, not of the slice, so they index
            // values directly.
            EXPECT_EQ(slice.texts[k], *values[slice.rows[k]]);
            kept_rows.push_back(slice.rows[k]);
        }
    }
    EXPECT_EQ(covered, 140000u);
    EXPECT_EQ(kept_rows, expected);
    const auto all = sets.front().to_vector();
    // The rows left in the sink and the set returned by the match must both equal the expected
    // rows, since a reader may combine the two.
    EXPECT_EQ(rows(all.begin(), all.end()), expected);
}

} // namespace
