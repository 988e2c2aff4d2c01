#include "sqx/like_pattern.hpp"

#include <cctype>
#include <string>

#include <re2/re2.h>

#include "sqx/exception.hpp"
#include "sqx/predicates.hpp"

namespace sqx::impl {

std::string like_regex(std::string_view pattern, bool case_insensitive)
{
    std::string out;
    out.reserve(pattern.size() + 8);
    for (char c : pattern) {
        if (case_insensitive && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '%' || c == '*')
            out += ".*";
        else if (c == '?')
            out += '.';
        else
            out += c;
    }
    return out;
}

std::shared_ptr<const re2::RE2> compile_like_pattern(std::string_view pattern, bool case_insensitive)
{
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(like_regex(pattern, case_insensitive), options);
    if (!compiled->ok())
        throw parser_error("Like pattern '" + std::string(pattern) + "' is not valid: " + compiled->error());
    return compiled;
}

bool like_matches(const re2::RE2& pattern, std::string_view text, bool case_insensitive)
{
    if (!case_insensitive)
        return re2::RE2::FullMatch(text, pattern);
    std::string lowered(text);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return re2::RE2::FullMatch(lowered, pattern);
}

} // namespace sqx::impl
