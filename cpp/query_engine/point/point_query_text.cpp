// The plainest point query texts, recognised without the engine's parser
// (see `recognise_point_query_text` in direct_point_query.hpp).
#include "query_engine/point/direct_point_query.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duckdb/parser/keyword_helper.hpp"
#include "query_engine/point/point_query_rules.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/session/optimizer_passes.hpp"

namespace query_engine {

namespace {

using point_query_rules::add_comparison;
using point_query_rules::add_one_of;
using point_query_rules::column_named;
using point_query_rules::column_names;
using point_query_rules::names_alike;
using point_query_rules::plain_column;
using point_query_rules::shown_column;

// The words of the plainest point query's text, read front to back. Every
// reading either takes what it asks for or leaves the text where it was
// and fails; the recogniser gives up at the first failure.
class plain_text {
public:
    explicit plain_text(std::string_view text) : text_(text) {}

    // Skips spaces, tabs and line ends; whether it skipped any.
    bool spaces()
    {
        const auto from = at_;
        while (at_ < text_.size() && is_space(text_[at_])) {
            ++at_;
        }
        return at_ > from;
    }

    // `word` in any case, ending where a word ends.
    bool keyword(std::string_view word)
    {
        if (text_.size() - at_ < word.size() || !ends_word(at_ + word.size())) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = text_[at_ + i];
            if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) {
                return false;
            }
        }
        at_ += word.size();
        return true;
    }

    // Letters, digits and underscores, not starting with a digit, ending
    // where a word ends, and no keyword of the engine in any case: such a
    // word names a column or table as written.
    std::optional<std::string> identifier()
    {
        auto end = at_;
        while (end < text_.size() && is_word(text_[end])) {
            ++end;
        }
        if (end == at_ || is_digit(text_[at_]) || !ends_word(end)) {
            return std::nullopt;
        }
        std::string word(text_.substr(at_, end - at_));
        if (duckdb::KeywordHelper::IsKeyword(word)) {
            return std::nullopt;
        }
        at_ = end;
        return word;
    }

    bool symbol(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // An unsigned integer of at most 18 digits (so of any 64-bit value of
    // its size), without leading zeros, ending where a word ends.
    std::optional<std::int64_t> count()
    {
        auto end = at_;
        while (end < text_.size() && is_digit(text_[end])) {
            ++end;
        }
        const auto digits = end - at_;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[at_] == '0') || !ends_word(end)) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (auto i = at_; i < end; ++i) {
            value = value * 10 + (text_[i] - '0');
        }
        at_ = end;
        return value;
    }

    // A count as the engine's integer literal, or a quoted text of printable
    // ASCII without quotes or backslashes as its text literal.
    std::optional<duckdb::Value> literal()
    {
        if (const auto value = count()) {
            return duckdb::Value::BIGINT(*value);
        }
        if (!symbol('\'')) {
            return std::nullopt;
        }
        const auto from = at_;
        auto end = from;
        while (end < text_.size() && text_[end] >= 0x20 && text_[end] <= 0x7e && text_[end] != '\'' &&
               text_[end] != '\\') {
            ++end;
        }
        if (end == text_.size() || text_[end] != '\'' || !ends_word(end + 1)) {
            --at_;
            return std::nullopt;
        }
        at_ = end + 1;
        return duckdb::Value(std::string(text_.substr(from, end - from)));
    }

    // `=`, `<`, `<=`, `>` or `>=`, not followed by another of their signs.
    std::optional<duckdb::ExpressionType> comparison()
    {
        using kind = duckdb::ExpressionType;
        const auto rest = text_.substr(at_);
        const auto take = [&](std::size_t length, kind k) -> std::optional<kind> {
            if (rest.size() > length && (rest[length] == '=' || rest[length] == '<' || rest[length] == '>')) {
                return std::nullopt;
            }
            at_ += length;
            return k;
        };
        if (rest.starts_with("<=")) {
            return take(2, kind::COMPARE_LESSTHANOREQUALTO);
        }
        if (rest.starts_with(">=")) {
            return take(2, kind::COMPARE_GREATERTHANOREQUALTO);
        }
        if (rest.starts_with("<")) {
            return take(1, kind::COMPARE_LESSTHAN);
        }
        if (rest.starts_with(">")) {
            return take(1, kind::COMPARE_GREATERTHAN);
        }
        if (rest.starts_with("=")) {
            return take(1, kind::COMPARE_EQUAL);
        }
        return std::nullopt;
    }

    [[nodiscard]] std::size_t position() const noexcept { return at_; }
    // Whether the next byte is `c`, and whether the last one read was.
    [[nodiscard]] bool at(char c) const noexcept { return at_ < text_.size() && text_[at_] == c; }
    [[nodiscard]] bool after(char c) const noexcept { return at_ > 0 && text_[at_ - 1] == c; }
    void back_to(std::size_t position) noexcept { at_ = position; }

    [[nodiscard]] bool at_end() const noexcept { return at_ == text_.size(); }

private:
    static bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // ASCII alone, whatever the locale.
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    static bool is_word(char c) noexcept
    {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    // Whether a word ending at `end` ends there: the text ends, or a space,
    // a comma, a comparison's sign, a closing parenthesis or a semicolon
    // follows.
    // Anything else (a dot, a quote, an opening parenthesis, an operator, a
    // byte beyond ASCII) makes the text one the engine reads.
    [[nodiscard]] bool ends_word(std::size_t end) const noexcept
    {
        if (end >= text_.size()) {
            return true;
        }
        const char c = text_[end];
        return is_space(c) || c == ',' || c == '=' || c == '<' || c == '>' || c == ')' || c == ';';
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The filter column named, the first time or again.
bool filter_column_named(plain_text& text, const scan_source& source, const std::vector<std::string>& names,
                         point_query& query, bool& first)
{
    const auto name = text.identifier();
    const int c = name ? column_named(*name, names) : -1;
    if (c < 0 || !plain_column(source, c) || (!first && c != query.filter_column)) {
        return false;
    }
    query.filter_column = c;
    first = false;
    return true;
}

// `name op literal`.
bool text_comparison(plain_text& text, const scan_source& source, const std::vector<std::string>& names,
                     point_query& query, bool& first)
{
    if (!filter_column_named(text, source, names, query, first)) {
        return false;
    }
    text.spaces();
    const auto comparison = text.comparison();
    if (!comparison) {
        return false;
    }
    text.spaces();
    const auto literal = text.literal();
    return literal && add_comparison(query, *comparison, *literal, source.column_engine_type(query.filter_column));
}

// `name BETWEEN literal AND literal` or `name IN (literal, ...)`.
bool text_range_or_list(plain_text& text, const scan_source& source, const std::vector<std::string>& names,
                        point_query& query)
{
    bool first = true;
    if (!filter_column_named(text, source, names, query, first) || !text.spaces()) {
        return false;
    }
    const auto type = source.column_engine_type(query.filter_column);
    if (text.keyword("BETWEEN")) {
        if (!text.spaces()) {
            return false;
        }
        const auto lower = text.literal();
        if (!lower || !text.spaces() || !text.keyword("AND") || !text.spaces()) {
            return false;
        }
        const auto upper = text.literal();
        return upper && add_comparison(query, duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO, *lower, type) &&
               add_comparison(query, duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO, *upper, type);
    }
    if (!text.keyword("IN")) {
        return false;
    }
    text.spaces();
    if (!text.symbol('(')) {
        return false;
    }
    for (;;) {
        text.spaces();
        const auto literal = text.literal();
        if (!literal || !add_one_of(query, *literal, type)) {
            return false;
        }
        text.spaces();
        if (text.symbol(')')) {
            return true;
        }
        if (!text.symbol(',')) {
            return false;
        }
    }
}

// The filter after WHERE, over one column: a BETWEEN or an IN list, bare
// or in one pair of parentheses; or comparisons joined by AND, all in one
// pair of parentheses or each bare or in its own (the translation puts
// each term of a WHERE in parentheses of its own). Leaves the text right
// after the filter.
bool text_filter(plain_text& text, const scan_source& source, const std::vector<std::string>& names, point_query& query)
{
    const auto start = text.position();
    {
        const bool grouped = text.symbol('(');
        text.spaces();
        if (text_range_or_list(text, source, names, query)) {
            if (!grouped) {
                return true;
            }
            text.spaces();
            return text.symbol(')');
        }
    }
    query.comparisons.clear();
    query.one_of.clear();
    text.back_to(start);
    bool first = true;
    bool in_group = false;
    for (;;) {
        const bool opened = !in_group && text.symbol('(');
        text.spaces();
        if (!text_comparison(text, source, names, query, first)) {
            return false;
        }
        auto end = text.position();
        text.spaces();
        if (opened) {
            if (text.symbol(')')) {
                end = text.position();
                text.spaces();
            } else if (query.comparisons.size() == 1) {
                // The parenthesis opens the whole filter.
                in_group = true;
            } else {
                return false;
            }
        }
        if (text.keyword("AND")) {
            text.spaces();
            continue;
        }
        if (in_group) {
            if (!text.symbol(')')) {
                return false;
            }
            return true;
        }
        text.back_to(end);
        return true;
    }
}

} // namespace

std::optional<point_query> recognise_point_query_text(std::string_view sql, const scan_source& source,
                                                      const std::string& view_name)
{
    const auto names = column_names(source);
    if (names_alike(names) || names_engine_catalog_view(view_name)) {
        return std::nullopt;
    }
    plain_text text(sql);
    text.spaces();
    if (!text.keyword("SELECT") || !text.spaces()) {
        return std::nullopt;
    }
    point_query query;
    if (text.symbol('*')) {
        for (int c = 0; c < static_cast<int>(names.size()); ++c) {
            query.columns.push_back(c);
        }
        if (!text.spaces()) {
            return std::nullopt;
        }
    } else {
        for (;;) {
            const auto name = text.identifier();
            const int c = name ? column_named(*name, names) : -1;
            if (c < 0) {
                return std::nullopt;
            }
            query.columns.push_back(c);
            text.spaces();
            if (!text.symbol(',')) {
                break;
            }
            text.spaces();
        }
    }
    if (query.columns.empty() ||
        !std::all_of(query.columns.begin(), query.columns.end(), [&](int c) { return shown_column(source, c); })) {
        return std::nullopt;
    }
    if (!text.keyword("FROM") || !text.spaces()) {
        return std::nullopt;
    }
    const auto table = text.identifier();
    if (!table || *table != view_name || !text.spaces() || !text.keyword("WHERE")) {
        return std::nullopt;
    }
    // The translation groups the terms of a WHERE clause in parentheses,
    // which the parser drops.
    const bool spaced_where = text.spaces();
    if (!spaced_where && !text.at('(')) {
        return std::nullopt;
    }
    if (!text_filter(text, source, names, query)) {
        return std::nullopt;
    }
    const bool closed = text.after(')');
    const bool spaced = text.spaces();
    if ((spaced || closed) && text.keyword("LIMIT")) {
        if (!text.spaces()) {
            return std::nullopt;
        }
        query.limit = text.count();
        if (!query.limit) {
            return std::nullopt;
        }
        text.spaces();
    }
    if (text.symbol(';')) {
        text.spaces();
    }
    if (!text.at_end()) {
        return std::nullopt;
    }
    return query;
}

} // namespace query_engine
