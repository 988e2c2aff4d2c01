/*
 * Finds binary operators in query text and lets a callback replace each one together with its
 * operands. rewrite_operator_sites drives the scan: it asks a finder for the next operator, skips
 * those inside string literals, trims the spaces around the rest and passes the site to the
 * rewriter. The rewriter can use the other functions here to find where its operands begin and
 * end. All of them work on byte offsets into the same unmodified input, and `floor` keeps a left
 * operand from reaching into text that an earlier site has used.
 */
#include "query_engine/translate/operand_scan.hpp"

namespace query_engine {

// `quote` must be the offset of the opening quote. For `'it''s'` at 0, the quote at 3 is followed
// by another at 4, so the search goes on from 5, finds the closing quote at 6 and returns 7.
std::size_t quoted_literal_end(const std::string& text, std::size_t quote)
{
    std::size_t at = quote + 1;
    while (true) {
        const std::size_t close = text.find('\'', at);
        if (close == std::string::npos) {
            return text.size();
        }
        if (close + 1 < text.size() && text[close + 1] == '\'') {
            at = close + 2;
            continue;
        }
        return close + 1;
    }
}

std::size_t left_operand_start(const std::string& text, std::size_t end, std::size_t floor, const bracket_index& parens,
                               bool quoted_names, bool with_casts)
{
    // Also keeps the read of text[end - 1] in range when `end` is 0.
    if (end <= floor) {
        return end;
    }
    const char last = text[end - 1];
    if (last == ')') {
        const std::uint32_t open = parens.partner(end - 1);
        // A group that opens before `floor` is partly in text already dealt with, so it counts as
        // no operand.
        if (open == bracket_index::none || open < floor) {
            return end;
        }
        // A call keeps its name: f(x) is one operand, not f and (x).
        std::size_t start = open;
        while (start > floor && (is_word_byte(text[start - 1]) || text[start - 1] == '.')) {
            --start;
        }
        return start;
    }
    if (last == '"' && quoted_names) {
        if (end - 1 == floor) {
            return end;
        }
        // Bounded by `floor`, so repeated operators never rescan copied text.
        for (std::size_t open = end - 1; open > floor; --open) {
            if (text[open - 1] == '"') {
                return open - 1;
            }
        }
        return end;
    }
    // If no byte fits, `start` stays at `end`, which callers read as a missing operand.
    std::size_t start = end;
    while (start > floor &&
           (is_word_byte(text[start - 1]) || text[start - 1] == '.' || (with_casts && text[start - 1] == ':'))) {
        --start;
    }
    return start;
}

std::size_t casts_end(const std::string& text, std::size_t at, const bracket_index& parens,
                      const bracket_index& brackets)
{
    // Each round takes one cast, so `::a::b` needs two. In `::numeric(10,2)[]` from 0, the name
    // ends at 9, the group moves the end to 15 and the `[]` to 17.
    while (true) {
        std::size_t next = at;
        while (next < text.size() && is_space(text[next])) {
            ++next;
        }
        // Returns `at`, not `next`, so that spaces followed by no cast stay outside the operand.
        if (next + 1 >= text.size() || text[next] != ':' || text[next + 1] != ':') {
            return at;
        }
        std::size_t end = next + 2;
        while (end < text.size() && is_word_byte(text[end])) {
            ++end;
        }
        if (end == next + 2) {
            return at;
        }
        // An unclosed group has no partner and is left out of the cast.
        if (end < text.size() && text[end] == '(' && parens.partner(end) != bracket_index::none) {
            end = parens.partner(end) + 1;
        }
        while (end < text.size() && text[end] == '[' && brackets.partner(end) != bracket_index::none) {
            end = brackets.partner(end) + 1;
        }
        at = end;
    }
}

std::string rewrite_operator_sites(const std::string& text, const quote_parity& parity, const operator_finder& find,
                                   const site_rewriter& rewrite)
{
    std::string out;
    out.reserve(text.size() + 64);
    // Written out up to `copied`; no operand reaches back before `floor`,
    // which also passes every occurrence left as written.
    std::size_t copied = 0;
    std::size_t floor = 0;
    std::size_t search = 0;
    while (true) {
        const auto [start, end] = find(text, search, floor);
        if (start == std::string::npos) {
            break;
        }
        // Set before either `continue`, so a skipped or declined operator is not found again; the
        // finder must return an end beyond `search` for the loop to finish.
        search = end;
        if (parity.inside(start)) {
            floor = end;
            continue;
        }
        operator_site site;
        site.start = start;
        site.end = end;
        site.floor = floor;
        site.left_end = start;
        while (site.left_end > floor && is_space(text[site.left_end - 1])) {
            --site.left_end;
        }
        site.right = end;
        while (site.right < text.size() && is_space(text[site.right])) {
            ++site.right;
        }
        // In `a @> b @> c`, once the first site is replaced up to the end of b, `floor` lies there
        // and left_operand_start finds nothing for the second, which that rewriter then declines.
        auto made = rewrite(site);
        if (!made) {
            floor = end;
            continue;
        }
        // `floor` is never below `copied`, so a rewriter that keeps `from` at or above `floor`
        // cannot make this unsigned difference wrap.
        out.append(text, copied, made->from - copied);
        out += made->text;
        copied = made->to;
        floor = made->to;
        search = made->to;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string rewrite_operator_sites(const std::string& text, const quote_parity& parity, std::string_view spelling,
                                   const site_rewriter& rewrite)
{
    const std::string op(spelling);
    // The finder ignores `floor`, since a fixed spelling never reaches back. It returns npos
    // unchanged for both ends, as adding the length would wrap to a small offset.
    return rewrite_operator_sites(
        text, parity,
        [&op](const std::string& t, std::size_t from, std::size_t) {
            const std::size_t at = t.find(op, from);
            return std::pair<std::size_t, std::size_t>{at, at == std::string::npos ? at : at + op.size()};
        },
        rewrite);
}

} // namespace query_engine
