/*
 * Finds the names given to similarity scores and appends DESC to ORDER BY items that sort by one.
 * Alias collection runs first, and its result is passed to the ORDER BY pass, which copies the
 * text through and inserts only the missing directions. Both passes index the quote and bracket
 * tables by position, so those tables must have been built from the very text passed in.
 */
#include "query_engine/translate/similarity_order.hpp"

#include <array>

#include "query_engine/translate/operand_scan.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// Keywords that can follow an ORDER BY list. Without them the last item would run on into the next
// clause and no longer match a call or alias.
constexpr std::array<std::string_view, 8> order_list_enders = {"LIMIT",  "OFFSET", "FETCH",     "FOR",
                                                               "WINDOW", "UNION",  "INTERSECT", "EXCEPT"};

// Lets the alias pass notice that a call is the right-hand side of a larger expression.
bool is_operator_byte(char c)
{
    return std::string_view("+-*/%<>=!|&^~").find(c) != std::string_view::npos;
}

} // namespace

void collect_similarity_alias(const std::string& text, std::size_t at, std::vector<std::string>& aliases)
{
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    // An alias written without AS is not collected.
    if (!keyword_at(text, at, "AS")) {
        return;
    }
    at += 2;
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    if (at < text.size() && text[at] == '"') {
        const std::size_t close = text.find('"', at + 1);
        // An empty quoted name adds nothing.
        if (close != std::string::npos && close > at + 1) {
            aliases.push_back(text.substr(at + 1, close - at - 1));
        }
        return;
    }
    std::size_t end = at;
    while (end < text.size() && is_word_byte(text[end])) {
        ++end;
    }
    if (end > at) {
        aliases.push_back(text.substr(at, end - at));
    }
}

std::vector<std::string> collect_similarity_aliases(const std::string& text, const quote_parity& parity,
                                                    const bracket_index& parens)
{
    std::vector<std::string> aliases;
    for (const auto prefix : {cosine_prefix, bm25_prefix}) {
        for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            // The byte before must not belong to a word, so a longer name such as
            // `my_cosine_similarity(` does not count as a call.
            if (parity.inside(at) || (at > 0 && is_word_byte(text[at - 1]))) {
                continue;
            }
            std::size_t before = at;
            while (before > 0 && is_space(text[before - 1])) {
                --before;
            }
            // In `1 - cosine_similarity(a, b) AS d` the byte found here is `-`, so `d` is skipped.
            // Arithmetic after the call needs no test, because AS must then follow the closing
            // parenthesis directly.
            if (before > 0 && is_operator_byte(text[before - 1])) {
                continue;
            }
            // The prefix ends with its opening parenthesis, so its last byte is the bracket to
            // look up: offset 17 for the 18-byte cosine prefix.
            const std::uint32_t close = parens.partner(at + prefix.size() - 1);
            collect_similarity_alias(text, close == bracket_index::none ? text.size() : close + 1, aliases);
        }
    }
    for (std::size_t at = text.find(hybrid_mark); at != std::string::npos; at = text.find(hybrid_mark, at + 1)) {
        if (parity.inside(at)) {
            continue;
        }
        std::size_t open = at + hybrid_mark.size();
        while (open < text.size() && is_space(text[open])) {
            ++open;
        }
        if (open < text.size() && text[open] == '(') {
            const std::uint32_t close = parens.partner(open);
            // An unmatched parenthesis sends the scan to the end of the text, where there is no
            // alias to read.
            collect_similarity_alias(text, close == bracket_index::none ? text.size() : close + 1, aliases);
        }
    }
    return aliases;
}

namespace {

// The last word of an ORDER BY item: the name inside a final double-quoted
// identifier, or the final run of letters, digits and `_`.
std::string_view last_word(std::string_view item)
{
    // For an item that is a lone `"`, the subtraction wraps and the search finds that same quote;
    // the size test then rejects it and the word scan returns an empty view.
    if (!item.empty() && item.back() == '"') {
        const std::size_t open = item.rfind('"', item.size() - 2);
        if (open != std::string_view::npos && item.size() >= 2) {
            return item.substr(open + 1, item.size() - open - 2);
        }
    }
    std::size_t start = item.size();
    while (start > 0 && is_word_byte(item[start - 1])) {
        --start;
    }
    return item.substr(start);
}

// Equal sizes turn the prefix comparison into a comparison of the whole strings.
bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && iequals_at(a, 0, b);
}

// Whether the ORDER BY item `[start, end)` orders by a similarity: the whole
// item is a similarity call, a hybrid score, or the alias of either.
bool orders_by_similarity(const std::string& text, std::size_t start, std::size_t end, const bracket_index& parens,
                          const std::vector<std::string>& aliases)
{
    const std::string_view item(text.data() + start, end - start);
    for (const auto prefix : {cosine_prefix, bm25_prefix}) {
        if (item.substr(0, prefix.size()) == prefix) {
            // The parenthesis opened by the prefix must close on the last byte of the item.
            // `cosine_similarity(a, b) + 1` fails this and keeps its order.
            return parens.partner(start + prefix.size() - 1) == end - 1;
        }
    }
    if (item.substr(0, hybrid_mark.size()) == hybrid_mark) {
        const std::size_t open = start + hybrid_mark.size();
        return open < end && text[open] == '(' && parens.partner(open) == end - 1;
    }
    // Quotes come off because aliases are stored without them; the comparison then ignores ASCII
    // case.
    std::string_view name = item;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    for (const auto& alias : aliases) {
        if (iequal(alias, name)) {
            return true;
        }
    }
    return false;
}

bool ends_order_list(const std::string& text, std::size_t at)
{
    // Requiring whitespace or a comma before the word keeps a column such as `t.limit` from ending
    // the list.
    if (at == 0 || !(is_space(text[at - 1]) || text[at - 1] == ',')) {
        return false;
    }
    for (const auto word : order_list_enders) {
        if (keyword_at(text, at, word)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string direct_order_by(const std::string& text, const quote_parity& parity, const bracket_index& parens,
                            const std::vector<std::string>& aliases)
{
    std::string out;
    out.reserve(text.size() + 32);
    // Everything before `copied` has been dealt with in the output; the text from there on is
    // still to be appended.
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t order = ifind(text, "ORDER", search);
        if (order == std::string::npos) {
            break;
        }
        search = order + 5;
        // ORDER must be a whole word outside a string literal, so `reorder` and `ORDER_ID` are
        // passed over.
        if (parity.inside(order) || (order > 0 && is_word_byte(text[order - 1])) ||
            (order + 5 < text.size() && is_word_byte(text[order + 5]))) {
            continue;
        }
        std::size_t at = order + 5;
        while (at < text.size() && is_space(text[at])) {
            ++at;
        }
        if (!keyword_at(text, at, "BY")) {
            continue;
        }
        at += 2;
        out.append(text, copied, at - copied);
        copied = at;
        while (true) {
            std::size_t start = at;
            while (start < text.size() && is_space(text[start])) {
                ++start;
            }
            std::size_t end = start;
            std::size_t depth = 0;
            while (end < text.size()) {
                const char c = text[end];
                // A literal is stepped over whole, so a comma, bracket or keyword inside it cannot
                // end the item.
                if (c == '\'') {
                    end = quoted_literal_end(text, end);
                    continue;
                }
                if (c == '(' || c == '[') {
                    ++depth;
                } else if (c == ')' || c == ']') {
                    // A closer at depth zero belongs to an enclosing subquery or window, as in
                    // `OVER (ORDER BY score)`, and ends the list.
                    if (depth == 0) {
                        break;
                    }
                    --depth;
                } else if (depth == 0 && (c == ',' || (is_letter(c) && ends_order_list(text, end)))) {
                    break;
                }
                ++end;
            }
            // Trailing whitespace is held back so that DESC lands right after the item. With alias
            // `score`, `ORDER BY score LIMIT 5` becomes `ORDER BY score DESC LIMIT 5`.
            std::size_t core_end = end;
            while (core_end > start && is_space(text[core_end - 1])) {
                --core_end;
            }
            out.append(text, at, core_end - at);
            const std::string_view item(text.data() + start, core_end - start);
            const std::string_view word = last_word(item);
            // LAST and FIRST are the final words of a NULLS placement, which counts as an explicit
            // choice.
            const bool directed =
                iequal(word, "DESC") || iequal(word, "ASC") || iequal(word, "LAST") || iequal(word, "FIRST");
            if (!directed && core_end > start && orders_by_similarity(text, start, core_end, parens, aliases)) {
                out += " DESC";
            }
            out.append(text, core_end, end - core_end);
            copied = end;
            at = end;
            if (end < text.size() && text[end] == ',') {
                out += ',';
                // Stepping past the comma in both indexes keeps it from being copied twice.
                copied = ++at;
                continue;
            }
            break;
        }
        // The search resumes where the list ended, so it never falls behind the text already
        // copied.
        search = at;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace query_engine
