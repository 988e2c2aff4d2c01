#include "query_engine/pushdown/text_pattern_match.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "nd/kinds/text_rows.hpp"
#include "nd/values/exceptions.hpp"
#include "query_engine/scan/string_block_accessor.hpp"

namespace query_engine {

namespace {

using sqx::impl::like_shortcut;

std::string quoted(std::string_view literal)
{
    return re2::RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
}

// An expression over bytes: in Latin-1 every byte is one character, and with
// dot_nl '.' matches line breaks too, so ".*" is SQL's '%' exactly. Null
// when it does not compile (the engine then answers).
std::shared_ptr<const re2::RE2> byte_expression(const std::string& expression)
{
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(expression, options);
    return compiled->ok() ? std::move(compiled) : nullptr;
}

// SQL's '%': any run of bytes.
constexpr std::string_view any_bytes = ".*";
// SQL's '_': one character, the engine's way: a byte that does not continue
// a UTF-8 sequence, with the continuation bytes after it. Over UTF-8 texts
// and a UTF-8 pattern, the pieces of a match then meet only between
// characters, as the engine's do.
constexpr std::string_view one_character = "(?:[^\\x80-\\xbf][\\x80-\\xbf]*)";

// Whether the row reads as a text; its bytes into `text`.
bool element_text(const nd::array& element, std::string_view& text)
{
    if (element.is_null() || element.is_null_value()) {
        return false;
    }
    try {
        const auto bytes = element.data();
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    } catch (const nd::invalid_operation&) {
        return false;
    }
}

// Rows the block reader cannot view in place: over the chunks' bytes when
// the rows lie in loaded chunks, else element by element.
void match_rows_apart(const nd::array& rows, const text_pattern& pattern, std::uint64_t first, std::uint64_t last,
                      bool missing_is_empty, icm::roaring& matches)
{
    // A missing row is the empty text of a column whose texts are never
    // missing, and no match otherwise.
    const bool missing_matches = missing_is_empty && pattern.matches(std::string_view());
    const string_block_accessor accessor(rows);
    if (accessor.has_parts()) {
        for (std::uint64_t i = first; i < last; ++i) {
            const auto bytes = accessor.chunk_string_at(i);
            if (bytes ? pattern.matches(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                      : missing_matches) {
                matches.add(i);
            }
        }
        return;
    }
    std::string_view text;
    auto it = rows.begin();
    it += static_cast<std::int64_t>(first);
    for (std::uint64_t i = first; i < last; ++i, ++it) {
        try {
            if (element_text(*it, text) ? pattern.matches(text) : missing_matches) {
                matches.add(i);
            }
        } catch (const nd::invalid_operation&) {
        }
    }
}

} // namespace

text_pattern::text_pattern(like_shortcut shortcut, std::shared_ptr<const re2::RE2> expression)
    : shortcut_(std::move(shortcut))
    , expression_(std::move(expression))
{
}

std::optional<text_pattern> text_pattern::like(std::string_view pattern)
{
    std::size_t begin = 0;
    std::size_t end = pattern.size();
    while (begin < end && pattern[begin] == '%') {
        ++begin;
    }
    while (end > begin && pattern[end - 1] == '%') {
        --end;
    }
    const std::string_view literal = pattern.substr(begin, end - begin);
    if (literal.find_first_of("%_") == std::string_view::npos) {
        return around(literal, begin > 0, end < pattern.size());
    }
    // Several literal runs, or '_': the expression answers.
    std::string text;
    std::size_t from = 0;
    for (std::size_t wildcard = pattern.find_first_of("%_"); wildcard != std::string_view::npos;
         wildcard = pattern.find_first_of("%_", from)) {
        text += quoted(pattern.substr(from, wildcard - from));
        text += pattern[wildcard] == '%' ? any_bytes : one_character;
        from = wildcard + 1;
    }
    text += quoted(pattern.substr(from));
    auto expression = byte_expression(text);
    if (!expression) {
        return std::nullopt;
    }
    return text_pattern(like_shortcut{}, std::move(expression));
}

std::optional<text_pattern> text_pattern::exact(std::string_view literal)
{
    return around(literal, false, false);
}

std::optional<text_pattern> text_pattern::prefix(std::string_view literal)
{
    return around(literal, false, true);
}

std::optional<text_pattern> text_pattern::suffix(std::string_view literal)
{
    return around(literal, true, false);
}

std::optional<text_pattern> text_pattern::infix(std::string_view literal)
{
    return around(literal, true, true);
}

std::optional<text_pattern> text_pattern::around(std::string_view literal, bool leading, bool trailing)
{
    // The literal's bytes are its own here, '%' and '_' included: the
    // expression quotes every one of them.
    auto expression = byte_expression((leading ? ".*" : "") + quoted(literal) + (trailing ? ".*" : ""));
    if (!expression) {
        return std::nullopt;
    }
    like_shortcut shortcut;
    shortcut.literal.assign(literal);
    if (literal.empty()) {
        shortcut.kind = leading || trailing ? like_shortcut::form::any : like_shortcut::form::exact;
    } else if (leading && trailing) {
        shortcut.kind = like_shortcut::form::infix;
    } else if (leading) {
        shortcut.kind = like_shortcut::form::suffix;
    } else if (trailing) {
        shortcut.kind = like_shortcut::form::prefix;
    } else {
        shortcut.kind = like_shortcut::form::exact;
    }
    return text_pattern(std::move(shortcut), std::move(expression));
}

text_pattern text_pattern::negated() const
{
    text_pattern opposite = *this;
    opposite.negated_ = !negated_;
    return opposite;
}

void text_pattern::test_rows(const std::string_view* texts, const bool* missing, std::size_t count, bool* out) const
{
    // The kernels answer a wildcard part that is not plain ASCII through the
    // expression, which matches every byte there: the answer is the
    // engine's either way.
    sqx::impl::like_shortcut_rows(shortcut_, *expression_, false, negated_, texts, missing, count, out);
}

bool text_pattern::matches(std::string_view text) const
{
    return sqx::impl::like_shortcut_matches(shortcut_, *expression_, text) != negated_;
}

icm::roaring rows_matching_pattern(const nd::array& rows, const text_pattern& pattern, std::uint64_t first,
                                   std::uint64_t last, bool missing_is_empty, kept_text_slice* kept)
{
    icm::roaring matches;
    if (kept != nullptr) {
        *kept = kept_text_slice{first, first, {}, {}};
    }
    if (rows.is_null() || first >= last) {
        return matches;
    }
    const auto most_kept = kept_texts_most_per_slice(last - first);
    bool keeps_texts = kept != nullptr;
    constexpr std::size_t block = 1024;
    std::string_view texts[block];
    bool missing[block];
    bool out[block];
    std::uint32_t low[block];
    for (std::uint64_t k = first; k < last; k += block) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(block, last - k));
        if (!nd::text_rows(rows, k, m, texts, missing)) {
            match_rows_apart(rows, pattern, k, last, missing_is_empty, matches);
            keeps_texts = false;
            break;
        }
        if (missing_is_empty) {
            // Missing rows are empty texts (their views are empty already).
            std::fill(missing, missing + m, false);
        }
        pattern.test_rows(texts, missing, m, out);
        if (keeps_texts) {
            for (std::size_t j = 0; j < m; ++j) {
                if (out[j]) {
                    kept->rows.push_back(k + j);
                    kept->texts.push_back(missing[j] ? std::string_view() : texts[j]);
                }
            }
            if (kept->rows.size() > most_kept) {
                keeps_texts = false;
                *kept = kept_text_slice{first, first, {}, {}};
            }
        }
        // The rows of a block share their high 32 bits unless the block
        // crosses a multiple of 2^32: then they are added one by one.
        const auto high = static_cast<std::uint32_t>(k >> 32);
        if (high != static_cast<std::uint32_t>((k + m - 1) >> 32)) {
            for (std::size_t j = 0; j < m; ++j) {
                if (out[j]) {
                    matches.add(k + j);
                }
            }
            continue;
        }
        std::size_t found = 0;
        for (std::size_t j = 0; j < m; ++j) {
            low[found] = static_cast<std::uint32_t>(k + j);
            found += out[j] ? 1 : 0;
        }
        matches.add_sorted(high, std::span<const std::uint32_t>(low, found));
    }
    if (keeps_texts) {
        kept->last = last;
    } else if (kept != nullptr) {
        *kept = kept_text_slice{first, first, {}, {}};
    }
    return matches;
}

match_text_pattern::match_text_pattern(std::shared_ptr<heimdall::column_view> column, std::int64_t row_count,
                                       text_pattern pattern, std::shared_ptr<read_rows_sink> sink)
    : column_(std::move(column))
    , row_count_(row_count)
    , pattern_(std::make_shared<const text_pattern>(std::move(pattern)))
    , sink_(std::move(sink))
{
}

async::promise<std::vector<icm::roaring>> match_text_pattern::operator()()
{
    return match_column_rows(
        column_, row_count_,
        [pattern = pattern_](const nd::array& rows, std::uint64_t first, std::uint64_t last, read_rows_sink& sink) {
            kept_text_slice kept;
            auto matches = rows_matching_pattern(rows, *pattern, first, last, sink.missing_is_empty,
                                                 sink.keeps_texts ? &kept : nullptr);
            if (kept.last > kept.first) {
                sink.keep(std::move(kept));
            }
            return matches;
        },
        sink_);
}

} // namespace query_engine
