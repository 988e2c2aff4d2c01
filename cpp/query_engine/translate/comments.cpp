#include "query_engine/translate/pg_translate.hpp"

namespace query_engine {

std::string strip_comments(const std::string& text)
{
    if (text.find("--") == std::string::npos && text.find("/*") == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    bool in_literal = false;
    bool in_identifier = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // A doubled quote needs no case of its own: the first closes the run and the second opens
        // it again at once.
        if (in_literal || in_identifier) {
            if ((in_literal && c == '\'') || (in_identifier && c == '"')) {
                in_literal = in_identifier = false;
            }
            out += c;
            continue;
        }
        if (c == '-' && next == '-') {
            // To the end of the line; the line break stays.
            const std::size_t end = text.find('\n', i);
            out += ' ';
            if (end == std::string::npos) {
                break;
            }
            // The loop's ++i then lands on the line break, which is copied like other text.
            i = end - 1;
            continue;
        }
        if (c == '/' && next == '*') {
            // Block comments nest, as in PostgreSQL. An unclosed one is left
            // for the engine to report.
            std::size_t depth = 0;
            std::size_t at = i;
            for (; at + 1 < text.size(); ++at) {
                if (text[at] == '/' && text[at + 1] == '*') {
                    ++depth;
                    ++at;
                } else if (text[at] == '*' && text[at + 1] == '/') {
                    ++at;
                    if (--depth == 0) {
                        break;
                    }
                }
            }
            if (depth != 0) {
                out.append(text, i, std::string::npos);
                break;
            }
            out += ' ';
            i = at;
            continue;
        }
        in_literal = c == '\'';
        in_identifier = c == '"';
        out += c;
    }
    return out;
}

} // namespace query_engine
