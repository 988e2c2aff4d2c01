/*
 * Rewrites JSON arrow chains and three jsonb function calls as plain edits of the query text. Both
 * routes share one shape: for_each_match_outside_literals walks the matches, the text between them
 * is appended from `copied` onwards, and the callback hands back the position where the search
 * resumes, past what it replaced. Arrow chains need one scan, while the function calls take three
 * passes, each over the result of the one before. Text without a match comes back unchanged.
 */
#include "query_engine/translate/patterns.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/regex_loop.hpp"
#include "query_engine/translate/scan_helpers.hpp"

namespace query_engine {

std::string rewrite_json_arrows(const std::string& text)
{
    const auto& chain = patterns().json_arrow_chain;
    const auto& key = patterns().json_arrow_key;
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, chain, [&](const re2::StringPiece* groups, int) {
        if (!replaced) {
            out.reserve(text.size() + 32);
            replaced = true;
        }
        // The groups are views into `text`, so the pointer difference is the offset of the match.
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text, copied, start - copied);
        out.append(groups[1].data(), groups[1].size());
        // A chain always becomes one text extraction along the joined path.
        out += "->>'$.";
        re2::StringPiece arrows = groups[2];
        re2::StringPiece name;
        bool first = true;
        // FindAndConsume moves `arrows` past each key it finds, so the loop ends when none is
        // left. For `d->'a'->'b'` it yields a, then b, giving `d->>'$.a.b'`; the first key takes
        // its dot from the `$.` already written.
        while (re2::RE2::FindAndConsume(&arrows, key, &name)) {
            if (!first) {
                out += '.';
            }
            out.append(name.data(), name.size());
            first = false;
        }
        out += '\'';
        copied = start + groups[0].size();
        return copied;
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string wrap_function_calls(const std::string& text, const re2::RE2& pattern, std::string_view prefix,
                                std::string_view suffix)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, pattern, [&](const re2::StringPiece* groups, int) -> std::size_t {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        // The pattern has to end with `(`, because the last matched byte is looked up as the
        // opening parenthesis of the call.
        const std::size_t open = start + groups[0].size() - 1;
        const std::uint32_t close = parens.partner(open);
        if (close == bracket_index::none) {
            // An unclosed call ends the step: the rest stays as written.
            return text.size() + 1;
        }
        if (!replaced) {
            out.reserve(text.size() + 256);
            replaced = true;
        }
        out.append(text, copied, start - copied);
        out += prefix;
        // The call's own parentheses are dropped here, so prefix and suffix together must supply
        // balanced ones.
        out.append(text, open + 1, close - open - 1);
        out += suffix;
        copied = close + 1;
        return copied;
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string rewrite_jsonb_functions(const std::string& text)
{
    // Type names not listed fall to ELSE and yield 'number'. The quotes inserted here are paired,
    // so the next passes still tell literals from code correctly.
    std::string out = wrap_function_calls(text, patterns().jsonb_typeof_call, "CASE json_type(",
                                          ") WHEN 'OBJECT' THEN 'object' WHEN 'ARRAY' THEN 'array' WHEN 'VARCHAR' "
                                          "THEN 'string' WHEN 'BOOLEAN' THEN 'boolean' WHEN 'NULL' THEN 'null' "
                                          "ELSE 'number' END");
    // Works on the text just produced, for which wrap_function_calls builds new quote and bracket
    // tables; offsets from the previous pass would no longer fit.
    out = wrap_function_calls(out, patterns().jsonb_object_keys_call, "unnest(json_keys(", "))");
    return wrap_function_calls(out, patterns().jsonb_array_elements_call, "unnest(json_extract(", ", '$[*]'))");
}

} // namespace query_engine
