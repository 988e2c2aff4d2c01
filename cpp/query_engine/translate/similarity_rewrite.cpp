/*
 * Rewrites a query in three phases: `<#>` operators become similarity calls, the aliases of those
 * calls and of marked hybrid scores are gathered, and ORDER BY items that sort by a score without
 * a direction get DESC. For example, `SELECT v <#> $1 AS s FROM t ORDER BY s LIMIT 3` becomes
 * `SELECT cosine_similarity(v, $1) AS s FROM t ORDER BY s DESC LIMIT 3`. The phases must run in
 * that order, since aliases are recognised by the calls the first phase writes. Quote and bracket
 * tables are tied to one string and are rebuilt once the first phase has changed it.
 */
#include <array>
#include <vector>

#include "query_engine/translate/operand_scan.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// Both prefixes end with the opening parenthesis. Code that emits one must add the closing
// parenthesis, and code that finds one can look up the partner of its last byte.
constexpr std::string_view cosine_prefix = "cosine_similarity(";
constexpr std::string_view bm25_prefix = "bm25_similarity(";
constexpr std::string_view hybrid_mark = "/*MQH*/";
// Any of these words at bracket depth zero ends an ORDER BY list, so the last item does not
// swallow the following clause.
constexpr std::array<std::string_view, 8> order_list_enders = {"LIMIT", "OFFSET", "FETCH", "FOR",
                                                               "WINDOW", "UNION", "INTERSECT", "EXCEPT"};

struct right_operand {
    // Index just past the operand and its casts, where copying of the source resumes.
    std::size_t end = 0;
    // The operand as the engine gets it: a PostgreSQL array literal as a list
    // literal, and pgvector's `vector` type as a list of floats.
    std::string text;
    // The operand as written, which chooses the function.
    std::string written;
};

// Reads the operand that starts at `at`; false means the operator is left as
// it stands.
bool read_right_operand(const std::string& text, std::size_t at, const bracket_index& parens,
                        const bracket_index& brackets, right_operand& operand)
{
    // Read without a bounds check, so the position must lie inside the text. This one byte selects
    // the kind of operand: parameter, literal, bracketed group or name.
    const char first = text[at];
    std::size_t end = at;
    // A parameter is the dollar sign and the digits after it, as in `$12`.
    if (first == '$') {
        end = at + 1;
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
    } else if (first == '\'') {
        end = quoted_literal_end(text, at);
    } else if (first == '(' || first == '[') {
        const std::uint32_t close = (first == '(' ? parens : brackets).partner(at);
        // An unclosed group has no known end, so the operand is refused and the operator stays.
        if (close == bracket_index::none) {
            return false;
        }
        end = close + 1;
    } else if (is_letter(first) || first == '_') {
        // Dots are part of the name, so a qualified column such as `t.embedding` is one operand.
        while (end < text.size() && (is_word_byte(text[end]) || text[end] == '.')) {
            ++end;
        }
        if (end < text.size() && (text[end] == '(' || text[end] == '[')) {
            const std::uint32_t close = (text[end] == '(' ? parens : brackets).partner(end);
            // An unmatched bracket is not taken in; the operand then ends at the name itself.
            if (close != bracket_index::none) {
                end = close + 1;
            }
        }
    } else {
        return false;
    }
    std::string primary = text.substr(at, end - at);
    // Only a literal that opens with `{` is treated as an array. When the conversion returns an
    // empty string, the literal is kept as it was written.
    if (first == '\'' && primary.size() > 1 && primary[1] == '{') {
        if (auto list = pg_array_to_list_literal(primary); !list.empty()) {
            primary = std::move(list);
        }
    }
    operand.text = std::move(primary);
    // Casts: `::type`, an optional type modifier such as (3), and [] suffixes.
    while (true) {
        // Whitespace is skipped on a separate index, so it joins the operand only if a cast really
        // follows.
        std::size_t next = end;
        while (next < text.size() && is_space(text[next])) {
            ++next;
        }
        if (next + 1 >= text.size() || text[next] != ':' || text[next + 1] != ':') {
            break;
        }
        std::size_t name_end = next + 2;
        while (name_end < text.size() && is_word_byte(text[name_end])) {
            ++name_end;
        }
        // Two colons with no type name after them are not a cast, and the operand ends before
        // them.
        if (name_end == next + 2) {
            break;
        }
        const std::string_view name(text.data() + next + 2, name_end - next - 2);
        std::size_t cast_end = name_end;
        if (cast_end < text.size() && text[cast_end] == '(') {
            const std::uint32_t close = parens.partner(cast_end);
            if (close != bracket_index::none) {
                cast_end = close + 1;
            }
        }
        // Marks where the type and its modifier stop and the [] suffixes begin, because the two
        // parts are copied separately below.
        const std::size_t modifier_end = cast_end;
        while (cast_end < text.size() && text[cast_end] == '[') {
            const std::uint32_t close = brackets.partner(cast_end);
            if (close == bracket_index::none) {
                break;
            }
            cast_end = close + 1;
        }
        // The modifier of `vector` is dropped, since a list of floats is written without a
        // dimension: `$1::vector(3)` becomes `$1::FLOAT[]`. Other types keep theirs, so
        // `$1::numeric(4)[]` comes out unchanged.
        if (name.size() == 6 && iequals_at(name, 0, "vector")) {
            operand.text += "::FLOAT[]";
        } else {
            operand.text += "::";
            operand.text.append(text, next + 2, modifier_end - next - 2);
        }
        operand.text.append(text, modifier_end, cast_end - modifier_end);
        end = cast_end;
    }
    operand.end = end;
    // Taken from the source rather than from the converted text, so a `::vector` cast or a leading
    // `{` is still visible when the function is chosen.
    operand.written = text.substr(at, end - at);
    return true;
}

// The tests run from the strongest signal to the weakest. A `::text` cast gives BM25 even for a
// parameter; a quoted literal gives BM25 unless a numeric or vector cast or a leading `{` shows a
// vector; all else gives cosine. So `$1::text` and `'red shoes'` give BM25, while
// `'[1,2]'::vector` and `$1` give cosine.
std::string_view similarity_function(const std::string& r)
{
    if (r.size() > 5 && icontains(r, "::text")) {
        return bm25_prefix;
    }
    // Guards the read of the first byte below.
    if (r.empty()) {
        return cosine_prefix;
    }
    if (r[0] == '\'') {
        const bool vector = icontains(r, "::float") || icontains(r, "::vector") || icontains(r, "::double") ||
                            icontains(r, "::real") || (r.size() > 1 && r[1] == '{');
        return vector ? cosine_prefix : bm25_prefix;
    }
    return cosine_prefix;
}

// First phase: each `L <#> R` becomes a similarity call.
std::string rewrite_operators(const std::string& text)
{
    // The tables index the input, which stays unchanged while the result is built in a separate
    // string.
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    const bracket_index brackets(text, parity, '[', ']');
    std::string out;
    out.reserve(text.size() + 32);
    // Source before `copied` is already represented in the output, either verbatim or rewritten.
    // Every path through the loop moves it forward, and the tail is appended after the loop.
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t op = text.find("<#>", search);
        if (op == std::string::npos) {
            break;
        }
        search = op + 3;
        // Leaves an operator as it stands: the source up to and including its three bytes goes to
        // the output unchanged.
        const auto copy_through = [&] {
            out.append(text, copied, op + 3 - copied);
            copied = op + 3;
        };
        // An operator inside a string literal is data and must not change.
        if (parity.inside(op)) {
            copy_through();
            continue;
        }
        std::size_t left_end = op;
        // Stopping at `copied` keeps a left operand from reaching into text already written out.
        // In `a <#> b <#> c` the first operator consumes `b`, so the second finds no left operand
        // and the result is `cosine_similarity(a, b) <#> c`.
        while (left_end > copied && is_space(text[left_end - 1])) {
            --left_end;
        }
        // An operand ending in a parenthesis is declined, because the scan below accepts only word
        // bytes and dots and could not reach its start.
        if (left_end == copied || text[left_end - 1] == ')') {
            copy_through();
            continue;
        }
        std::size_t left = left_end;
        while (left > copied && (is_word_byte(text[left - 1]) || text[left - 1] == '.')) {
            --left;
        }
        std::size_t right = op + 3;
        while (right < text.size() && is_space(text[right])) {
            ++right;
        }
        right_operand r;
        // The checks are ordered: the end-of-text test protects the first read of the right
        // operand, and the name tests need the operand that the read fills in. An operand that
        // mentions either name keeps its operator.
        if (left == left_end || right == text.size() || !read_right_operand(text, right, parens, brackets, r) ||
            icontains(r.written, "morvenic_hybrid_record") || icontains(r.written, "morvenic_bm25_")) {
            copy_through();
            continue;
        }
        // In `SELECT body <#> 'red shoes' FROM t` the operator is at 12, the left operand spans 7
        // to 11 and the right one 16 to 27. `SELECT ` is copied, `bm25_similarity(body, 'red
        // shoes')` is written, and copying resumes at 27.
        out.append(text, copied, left - copied);
        out += similarity_function(r.written);
        out.append(text, left, left_end - left);
        out += ", ";
        out += r.text;
        out += ')';
        copied = r.end;
        // Continuing after the operand means an operator nested inside it, as in `a <#> (b <#>
        // c)`, is not visited on its own.
        search = r.end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Tells the alias phase that a call is an operand of the expression to its left.
bool is_operator_byte(char c)
{
    return std::string_view("+-*/%<>=!|&^~").find(c) != std::string_view::npos;
}

// The alias given with AS at `at`, if any.
void collect_similarity_alias(const std::string& text, std::size_t at, std::vector<std::string>& aliases)
{
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    // The keyword is required, so a name that follows a call without AS is not collected.
    if (!keyword_at(text, at, "AS")) {
        return;
    }
    at += 2;
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    if (at < text.size() && text[at] == '"') {
        const std::size_t close = text.find('"', at + 1);
        // The name must hold at least one byte, so `""` adds no alias.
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

// Second phase: the names given to similarity calls and hybrid scores. A call
// that is only part of a larger expression (1 - cosine_similarity(...) AS d)
// names a distance, not a similarity, and is not collected.
std::vector<std::string> collect_aliases(const std::string& text, const quote_parity& parity,
                                         const bracket_index& parens)
{
    std::vector<std::string> aliases;
    // Each prefix is searched through the whole text in turn, so aliases come out grouped by kind;
    // the later lookup does not depend on their order.
    for (const auto prefix : {cosine_prefix, bm25_prefix}) {
        for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            // Skips matches inside literals and matches that are the tail of a longer function
            // name.
            if (parity.inside(at) || (at > 0 && is_word_byte(text[at - 1]))) {
                continue;
            }
            std::size_t before = at;
            while (before > 0 && is_space(text[before - 1])) {
                --before;
            }
            // With `1 - cosine_similarity(a, b) AS d` the nearest byte to the left is `-`, so the
            // alias is left out and sorting by `d` stays ascending.
            if (before > 0 && is_operator_byte(text[before - 1])) {
                continue;
            }
            const std::uint32_t close = parens.partner(at + prefix.size() - 1);
            // If the call is never closed, the end of the text is passed instead, and no alias is
            // found there.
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
        // The mark counts only when a parenthesised expression follows it; the alias is then read
        // after the matching closer.
        if (open < text.size() && text[open] == '(') {
            const std::uint32_t close = parens.partner(open);
            collect_similarity_alias(text, close == bracket_index::none ? text.size() : close + 1, aliases);
        }
    }
    return aliases;
}

// The last word of an ORDER BY item: the name inside a final double-quoted
// identifier, or the final run of letters, digits and `_`.
std::string_view last_word(std::string_view item)
{
    if (!item.empty() && item.back() == '"') {
        // A single `"` makes the start position wrap to the largest value, so the search covers
        // the item and finds that quote itself. The size test then turns it away.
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

// Without the size comparison, an alias would also match any shorter name it begins with.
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
            // The call must span the whole item. In `cosine_similarity(a, b) * 2` the parenthesis
            // closes before the last byte, so the item is not treated as a similarity.
            return parens.partner(start + prefix.size() - 1) == end - 1;
        }
    }
    if (item.substr(0, hybrid_mark.size()) == hybrid_mark) {
        const std::size_t open = start + hybrid_mark.size();
        // The bound is checked before the byte is read, since the mark may be the last thing in
        // the item.
        return open < end && text[open] == '(' && parens.partner(open) == end - 1;
    }
    // Aliases are stored unquoted, so a quoted item loses its outer quotes before the comparison,
    // which ignores ASCII case.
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
    // A keyword counts only after whitespace or a comma, so the tail of a dotted name such as
    // `t.offset` does not end the list.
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

// Third phase: ORDER BY items that order by a similarity without a direction
// become descending.
std::string direct_order_by(const std::string& text, const quote_parity& parity, const bracket_index& parens,
                            const std::vector<std::string>& aliases)
{
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t order = ifind(text, "ORDER", search);
        if (order == std::string::npos) {
            break;
        }
        search = order + 5;
        // Rejects ORDER inside a literal or as part of a longer word, such as `ORDER_ID`.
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
        // Copies through BY, so the items that follow can be written one at a time.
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
                // Literals are jumped over whole; otherwise a comma or bracket inside one would
                // split the item or upset the depth.
                if (c == '\'') {
                    end = quoted_literal_end(text, end);
                    continue;
                }
                if (c == '(' || c == '[') {
                    ++depth;
                } else if (c == ')' || c == ']') {
                    // This closer was opened before the list began, as with a subquery or a
                    // window's `OVER (ORDER BY s)`, so the list ends here.
                    if (depth == 0) {
                        break;
                    }
                    --depth;
                } else if (depth == 0 && (c == ',' || (is_letter(c) && ends_order_list(text, end)))) {
                    break;
                }
                ++end;
            }
            // Separates the item from its trailing whitespace, which is written after any DESC.
            // `ORDER BY s LIMIT 3` thus becomes `ORDER BY s DESC LIMIT 3`, with the spacing before
            // LIMIT intact.
            std::size_t core_end = end;
            while (core_end > start && is_space(text[core_end - 1])) {
                --core_end;
            }
            out.append(text, at, core_end - at);
            const std::string_view item(text.data() + start, core_end - start);
            const std::string_view word = last_word(item);
            // NULLS FIRST and NULLS LAST are recognised by their final word and, like ASC and
            // DESC, leave the item untouched.
            const bool directed = iequal(word, "DESC") || iequal(word, "ASC") || iequal(word, "LAST") ||
                                  iequal(word, "FIRST");
            // The emptiness test matters because the similarity check subtracts one from the end
            // of the item.
            if (!directed && core_end > start && orders_by_similarity(text, start, core_end, parens, aliases)) {
                out += " DESC";
            }
            out.append(text, core_end, end - core_end);
            copied = end;
            at = end;
            if (end < text.size() && text[end] == ',') {
                out += ',';
                // Moves both indexes past the comma just written, so the next item starts after it
                // and it is not copied again.
                copied = ++at;
                continue;
            }
            break;
        }
        search = at;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

std::string rewrite_similarity_operator(const std::string& text)
{
    // A query without the operator skips only the first phase; its existing similarity calls and
    // aliases still affect ORDER BY.
    const std::string rewritten = text.find("<#>") == std::string::npos ? text : rewrite_operators(text);
    // Built anew because the first phase shifts positions: the 7 bytes of `a <#> b` grow to the 23
    // of `cosine_similarity(a, b)`. The text and the quote table are locals that outlive the
    // bracket table, which refers to both.
    const quote_parity parity(rewritten);
    const bracket_index parens(rewritten, parity, '(', ')');
    const auto aliases = collect_aliases(rewritten, parity, parens);
    return direct_order_by(rewritten, parity, parens, aliases);
}

} // namespace query_engine
