/*
 * Turns the `<#>` operator into a cosine or BM25 similarity call and then makes ORDER BY items
 * that sort by such a score descending. Each operator site is handed to a callback that finds the
 * left operand by scanning backwards, reads the right operand with its casts, and picks the
 * function from the right operand as written. The quote and bracket tables describe one exact
 * string, so they are built once for the input and again for the rewritten text before aliases are
 * collected and ORDER BY is edited.
 */
#include "query_engine/translate/operand_scan.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/similarity_order.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

struct right_operand {
    // One past the last byte of the operand, casts included.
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
    // The caller must pass a position inside the text, since this byte is read unchecked and
    // decides the kind of operand.
    const char first = text[at];
    std::size_t end = at;
    if (first == '$') {
        end = at + 1;
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
    } else if (first == '\'') {
        end = quoted_literal_end(text, at);
    } else if (first == '(' || first == '[') {
        const std::uint32_t close = (first == '(' ? parens : brackets).partner(at);
        // Without a partner the end of the group is unknown, so the operator cannot be rewritten.
        if (close == bracket_index::none) {
            return false;
        }
        end = close + 1;
    } else if (is_letter(first) || first == '_') {
        while (end < text.size() && (is_word_byte(text[end]) || text[end] == '.')) {
            ++end;
        }
        // A name may carry one call or subscript, as in `embed($1)` or `row[2]`. If its bracket is
        // unmatched, the operand stops at the name.
        if (end < text.size() && (text[end] == '(' || text[end] == '[')) {
            const std::uint32_t close = (text[end] == '(' ? parens : brackets).partner(end);
            if (close != bracket_index::none) {
                end = close + 1;
            }
        }
    } else {
        return false;
    }
    std::string primary = text.substr(at, end - at);
    if (first == '\'' && primary.size() > 1 && primary[1] == '{') {
        // An empty result means no list was produced, and the literal stays as written.
        if (auto list = pg_array_to_list_literal(primary); !list.empty()) {
            primary = std::move(list);
        }
    }
    operand.text = std::move(primary);
    // Casts: `::type`, an optional type modifier such as (3), and [] suffixes.
    while (true) {
        // The look-ahead uses its own index so that, when no cast follows, the operand ends before
        // the whitespace and that whitespace survives in the output.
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
        // Splitting the modifier from the [] suffixes lets `vector` lose its dimension yet keep
        // its suffixes: `$1::vector(3)` becomes `$1::FLOAT[]`, while `$1::varchar(3)[]` is carried
        // over whole.
        const std::size_t modifier_end = cast_end;
        while (cast_end < text.size() && text[cast_end] == '[') {
            const std::uint32_t close = brackets.partner(cast_end);
            if (close == bracket_index::none) {
                break;
            }
            cast_end = close + 1;
        }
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
    operand.written = text.substr(at, end - at);
    return true;
}

// The left operand as the engine gets it: pgvector's `vector` type, the last
// cast of the operand, as a list of floats.
std::string left_operand_text(std::string_view left)
{
    constexpr std::string_view vector_cast = "::vector";
    // The strict size test requires something before the cast. `embedding::vector` gives
    // `embedding::FLOAT[]`.
    if (left.size() > vector_cast.size() && iequals_at(left, left.size() - vector_cast.size(), vector_cast)) {
        return std::string(left.substr(0, left.size() - vector_cast.size())) + "::FLOAT[]";
    }
    return std::string(left);
}

// A text cast is tested first and wins over everything else. After that a quoted literal means
// BM25 unless a numeric or vector cast or a leading `{` marks it as a vector, and any other
// operand means cosine: `'red shoes'` gives BM25, `$1` gives cosine. The returned prefix already
// holds the opening parenthesis.
std::string_view similarity_function(const std::string& r)
{
    if (r.size() > 5 && icontains(r, "::text")) {
        return bm25_prefix;
    }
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
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    const bracket_index brackets(text, parity, '[', ']');
    return rewrite_operator_sites(text, parity, "<#>", [&](const operator_site& site) -> std::optional<site_rewrite> {
        const std::size_t left_end = site.left_end;
        // The backward scan below accepts only word bytes, dots and colons, so it could not find
        // the start of an operand that ends in a parenthesis.
        if (left_end == site.floor || text[left_end - 1] == ')') {
            return std::nullopt;
        }
        std::size_t left = left_end;
        // A cast belongs to the operand: embedding::vector <#> $1.
        while (left > site.floor && (is_word_byte(text[left - 1]) || text[left - 1] == '.' || text[left - 1] == ':')) {
            --left;
        }
        const std::size_t right = site.right;
        right_operand r;
        // The end-of-text test must come before the read, which looks at the byte at `right` at
        // once.
        if (left == left_end || right == text.size() || !read_right_operand(text, right, parens, brackets, r) ||
            icontains(r.written, "morvenic_hybrid_record") || icontains(r.written, "morvenic_bm25_")) {
            return std::nullopt;
        }
        // The replacement covers both operands and the operator: `v::vector <#> $1::vector(3)`
        // becomes `cosine_similarity(v::FLOAT[], $1::FLOAT[])`.
        site_rewrite made{left, r.end, std::string(similarity_function(r.written))};
        made.text += left_operand_text(std::string_view(text).substr(left, left_end - left));
        made.text += ", ";
        made.text += r.text;
        made.text += ')';
        return made;
    });
}

} // namespace

std::string rewrite_similarity_operator(const std::string& text)
{
    // Text without the operator still goes through the later steps, so similarity calls already
    // present in it are ordered too.
    const std::string rewritten = text.find("<#>") == std::string::npos ? text : rewrite_operators(text);
    const quote_parity parity(rewritten);
    const bracket_index parens(rewritten, parity, '(', ')');
    const auto aliases = collect_similarity_aliases(rewritten, parity, parens);
    return direct_order_by(rewritten, parity, parens, aliases);
}

} // namespace query_engine
