/*
 * Replaces the matches outside literals with a rewrite template, copying the text between them
 * unchanged. Text without a match is returned as it is.
 */
#include <re2/re2.h>

#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/regex_loop.hpp"

namespace query_engine {

std::string global_replace(const std::string& text, const re2::RE2& pattern, std::string_view rewrite)
{
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, pattern, [&](const re2::StringPiece* groups, int) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        if (!replaced) {
            out.reserve(text.size() + 32);
            replaced = true;
        }
        out.append(text, copied, start - copied);
        // Rewrite appends to out; the extra one counts group 0, the whole match.
        pattern.Rewrite(&out, re2::StringPiece(rewrite.data(), rewrite.size()), groups,
                        pattern.NumberOfCapturingGroups() + 1);
        // Marks where the unchanged text resumes, for the next append and the final tail.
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
