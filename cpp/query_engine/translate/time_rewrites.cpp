/*
 * Rewrites three kinds of PostgreSQL time expression in a query text into calls the engine has:
 * epoch-based timestamps, differences taken through the epoch, and single fields extracted from a
 * time. Each rewrite visits the regex matches outside literals and builds its result by copying
 * the untouched text between them and writing the replacement, with `copied` marking how far the
 * input has been taken over. An epoch construct whose parentheses or operands cannot be found
 * stays as written. When nothing is replaced, the input comes back unchanged.
 */
#include <vector>

#include "query_engine/translate/patterns.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/regex_loop.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// For every `(` outside literals, the first `-` directly inside its group
// (not inside a nested group, not the `-` of an arrow `->`); `none` elsewhere.
// One sweep, so nested constructs that fail do not rescan their groups.
std::vector<std::uint32_t> first_direct_minus(const std::string& text, const quote_parity& parity)
{
    // Indexed by byte offset: the answer for a parenthesis at offset 4 is in first[4]. `open`
    // holds the groups not yet closed, innermost last.
    std::vector<std::uint32_t> first(text.size(), bracket_index::none);
    std::vector<std::uint32_t> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (parity.inside(i)) {
            continue;
        }
        const char c = text[i];
        if (c == '(') {
            open.push_back(static_cast<std::uint32_t>(i));
        } else if (c == ')') {
            // A closing parenthesis without an opener is passed over, since pop_back on an empty
            // vector is undefined.
            if (!open.empty()) {
                open.pop_back();
            }
        } else if (c == '-' && !open.empty() && first[open.back()] == bracket_index::none &&
                   (i + 1 == text.size() || text[i + 1] != '>')) {
            // Only the innermost open group takes the minus, and only its first: in `(a - (b -
            // c))` offset 0 gets 3 and offset 5 gets 8.
            first[open.back()] = static_cast<std::uint32_t>(i);
        }
    }
    return first;
}

// DOW and DOY have engine names of their own; any other field is its own name in lower case, so
// YEAR gives year.
std::string field_function(std::string_view field)
{
    if (iequals_at(field, 0, "DOW") && field.size() == 3) {
        return "dayofweek";
    }
    if (iequals_at(field, 0, "DOY") && field.size() == 3) {
        return "dayofyear";
    }
    std::string name(field);
    for (auto& c : name) {
        c = ascii_lower(c);
    }
    return name;
}

} // namespace

std::string rewrite_epoch_timestamps(const std::string& text)
{
    const quote_parity parity(text);
    bracket_index parens(text, parity, '(', ')');
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, patterns().epoch_timestamp, [&](const re2::StringPiece* groups, int) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        const std::uint32_t close = parens.enclosing_close(end);
        if (close == bracket_index::none) {
            // Without the closing parenthesis the multiplier has no end: the
            // construct stays as written.
            return end;
        }
        // The multiplier is whatever stands between the match and the parenthesis that closes the
        // group around it.
        std::string multiplier = trim(std::string_view(text).substr(end, close - end));
        std::string inner;
        // A multiplier already cast to BIGINT is reduced to its operand, because the output adds
        // that cast itself and would otherwise nest two.
        if (re2::RE2::PartialMatch(multiplier, patterns().cast_as_bigint, &inner)) {
            multiplier = trim(inner);
        }
        if (!replaced) {
            out.reserve(text.size() + 64);
            replaced = true;
        }
        out.append(text, copied, start - copied);
        out += "TO_TIMESTAMP(CAST(";
        out += multiplier;
        out += " AS BIGINT) / 1000000) ";
        // Copying resumes at the closing parenthesis, not after it, so the surrounding group stays
        // closed in the output.
        copied = close;
        return static_cast<std::size_t>(close);
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// The operands swap places because date_diff counts from its first time to its second: with factor
// 1000, `a - b` becomes `date_diff('milliseconds', b, a)`, and with 60 it becomes
// `date_diff('seconds', b, a) * 60`.
std::string rewrite_epoch_differences(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    const auto minus = first_direct_minus(text, parity);
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, patterns().extract_epoch_from, [&](const re2::StringPiece* groups, int) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        // The last opening parenthesis within or before the match is taken as the group holding
        // the difference; its offset is the key into both `parens` and `minus`.
        const std::size_t open = text.rfind('(', end - 1);
        const std::uint32_t close = parens.partner(open);
        const std::uint32_t at = minus[open];
        if (close == bracket_index::none || at == bracket_index::none || at > close) {
            return end;
        }
        // The tail begins at the closing parenthesis itself, and Consume matches only at the
        // front, so the factor has to follow the group directly. Without one the construct is left
        // alone.
        re2::StringPiece tail(text.data() + close, text.size() - close);
        re2::StringPiece digits;
        if (!re2::RE2::Consume(&tail, patterns().epoch_multiplier, &digits)) {
            return end;
        }
        const std::string left = trim(std::string_view(text).substr(end, at - end));
        const std::string right = trim(std::string_view(text).substr(at + 1, close - at - 1));
        const std::string_view n(digits.data(), digits.size());
        const char* unit = n == "1000" ? "milliseconds" : n == "1000000" ? "microseconds" : "seconds";
        if (!replaced) {
            out.reserve(text.size() + 64);
            replaced = true;
        }
        out.append(text, copied, start - copied);
        out += "date_diff('";
        out += unit;
        out += "', ";
        out += right;
        out += ", ";
        out += left;
        out += ')';
        if (n != "1000" && n != "1000000") {
            // Any other factor scales the seconds; dropping it would change
            // the value.
            out += " * ";
            out += n;
        }
        // `digits` is a view into `text`, so subtracting the pointers gives its offset. Copying
        // goes on after the factor, which the unit or the written product has absorbed.
        copied = static_cast<std::size_t>(digits.data() - text.data()) + digits.size();
        return copied;
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// groups[1] is the field and groups[2] its operand, so DOW and `ts` give `dayofweek(ts)`.
std::string rewrite_extract_fields(const std::string& text)
{
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, patterns().extract_field, [&](const re2::StringPiece* groups, int) {
        if (!replaced) {
            out.reserve(text.size() + 32);
            replaced = true;
        }
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text, copied, start - copied);
        const std::string_view field(groups[1].data(), groups[1].size());
        if (field.size() == 6 && iequals_at(field, 0, "SECOND")) {
            // PostgreSQL's seconds keep their fraction; the engine's second()
            // drops it, its microsecond() counts them within the minute.
            out += "(microsecond(";
            out.append(groups[2].data(), groups[2].size());
            out += ") / 1000000)";
        } else {
            out += field_function(field);
            out += '(';
            out.append(groups[2].data(), groups[2].size());
            out += ')';
        }
        copied = start + groups[0].size();
        return copied;
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace query_engine
