/*
 * Runs the whole translation as a fixed chain of text rewrites, each taking the output of the one
 * before. translate_pg_query checks the size, strips comments, then guards each step with a
 * substring test that may let a step run for nothing. The order matters, because later steps see
 * the text that earlier ones insert. The simplest steps are regular expression replacements
 * defined here, and patterns() supplies their expressions.
 */
#include "query_engine/translate/pg_translate.hpp"

#include <fmt/format.h>

#include "query_engine/translate/patterns.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {

const pg_patterns& patterns()
{
    // A function-local static is built on first use, and the language makes that safe when several
    // threads call at once.
    static const pg_patterns compiled;
    return compiled;
}

pg_query_too_long::pg_query_too_long(std::size_t size)
    : base::exception(fmt::format("morvenic pg dialect: the query text of {} bytes is longer than the {} bytes allowed",
                                  size, max_pg_query_bytes))
{
}

std::string rewrite_jsonb_casts(const std::string& text)
{
    // The inner call handles `::jsonb` first, and its result is then searched for `AS jsonb`.
    return global_replace(global_replace(text, patterns().jsonb_cast, "::JSON"), patterns().as_jsonb, "AS JSON");
}

std::string rewrite_count_star(const std::string& text)
{
    return global_replace(text, patterns().count_star, "count()");
}

std::string rewrite_to_date(const std::string& text)
{
    return global_replace(text, patterns().to_date_call, "strptime(");
}

std::string rewrite_regexp_substr(const std::string& text)
{
    return global_replace(text, patterns().regexp_substr_call, "regexp_extract(");
}

std::string translate_pg_query(const std::string& input)
{
    // Checked before any step copies the text; exactly 1048576 bytes still pass.
    if (input.size() > max_pg_query_bytes) {
        throw pg_query_too_long(input.size());
    }
    // Case-sensitive, which is enough for operators and for the marker, as that is inserted with
    // fixed capitals.
    const auto has = [](const std::string& text, std::string_view needle) {
        return text.find(needle) != std::string::npos;
    };
    std::string text = strip_comments(input);
    if (has(text, "<#>") && icontains(text, "morvenic_hybrid_record")) {
        text = rewrite_hybrid_record(text);
    }
    // The hybrid step may have replaced every `<#>`, so the marker alone must also start this
    // step.
    if (has(text, "<#>") || has(text, "/*MQH*/")) {
        text = rewrite_similarity_operator(text);
    }
    if (has(text, "->")) {
        text = rewrite_json_arrows(text);
    }
    if (icontains(text, "jsonb")) {
        text = rewrite_jsonb_casts(text);
    }
    if (has(text, "::")) {
        text = rewrite_casts(text);
    }
    if (icontains(text, "timestamp")) {
        text = rewrite_epoch_timestamps(text);
    }
    if (icontains(text, "extract")) {
        // The epoch differences are rewritten first, and the field step works on their result. The
        // field pattern does not list EPOCH.
        text = rewrite_extract_fields(rewrite_epoch_differences(text));
    }
    // A list of string literals after IN stays an IN list: the engine pushes
    // `s IN ('a', 'b')` into the scan as a filter (a string-list match),
    // which it would not do for the list containment `s in ['a', 'b']`.
    if (icontains(text, "count")) {
        text = rewrite_count_star(text);
    }
    if (icontains(text, "to_date")) {
        text = rewrite_to_date(text);
    }
    if (icontains(text, "div")) {
        text = rewrite_div(text);
    }
    if (icontains(text, "regexp_substr")) {
        text = rewrite_regexp_substr(text);
    }
    if (icontains(text, "jsonb_")) {
        text = rewrite_jsonb_functions(text);
    }
    if (has(text, "@>")) {
        text = rewrite_containment(text);
    }
    // Tested again because the cast patterns do not list regclass, so such casts can still be
    // present here.
    if (has(text, "::")) {
        text = remove_regclass_casts(text);
    }
    if (has(text, "~")) {
        text = rewrite_regex_match(text);
    }
    if (icontains(text, "where")) {
        text = group_where_terms(text);
    }
    return text;
}

} // namespace query_engine
