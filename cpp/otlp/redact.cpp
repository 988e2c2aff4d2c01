#include "otlp/redact.hpp"

#include <array>
#include <cstddef>

namespace otlp {

namespace {

char lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alnum(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_char(char c) noexcept
{
    return is_alnum(c) || c == '_' || c == '-' || c == '.';
}

std::string lowered(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) {
        c = lower(c);
    }
    return out;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) noexcept
{
    if (text.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Where a secret value ends: at a blank, a separator of query strings or
// lists, a quote or a closing bracket.
bool ends_value(char c) noexcept
{
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '&':
    case ',':
    case ';':
    case '"':
    case '\'':
    case '}':
    case ']':
    case ')':
    case '>': return true;
    default: return false;
    }
}

std::size_t value_end(std::string_view text, std::size_t from) noexcept
{
    while (from < text.size() && !ends_value(text[from])) {
        ++from;
    }
    return from;
}

// After a secret name at [.., name_end): the start of its value when a "="
// or ":" follows (with quotes and blanks around it), else npos.
std::size_t value_start_after_name(std::string_view text, std::size_t name_end) noexcept
{
    std::size_t i = name_end;
    const auto skip = [&](std::string_view set) {
        while (i < text.size() && set.find(text[i]) != std::string_view::npos) {
            ++i;
        }
    };
    skip("\"'");
    skip(" \t");
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) {
        return std::string_view::npos;
    }
    ++i;
    skip(" \t");
    skip("\"'");
    return i;
}

// The position after a "Bearer " or "Basic " scheme word at `at` and the
// spaces after it; npos when neither starts there.
std::size_t after_auth_scheme(std::string_view text, std::size_t at) noexcept
{
    for (const std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
        if (starts_with_ci(text, at, scheme)) {
            auto start = at + scheme.size();
            while (start < text.size() && text[start] == ' ') {
                ++start;
            }
            return start;
        }
    }
    return std::string_view::npos;
}

} // namespace

bool is_secret_name(std::string_view name) noexcept
{
    static constexpr std::array<std::string_view, 7> contained = {
        "token", "secret", "password", "passwd", "authorization", "credential", "signature",
    };
    static constexpr std::array<std::string_view, 6> joined_keys = {
        "apikey", "accesskey", "secretkey", "privatekey", "accountkey", "sessionkey",
    };
    if (name.empty()) {
        return false;
    }
    const auto l = lowered(name);
    for (const auto word : contained) {
        if (l.find(word) != std::string::npos) {
            return true;
        }
    }
    if (l == "sig" || l == "auth" || l == "key") {
        return true;
    }
    for (const auto word : joined_keys) {
        if (l.size() >= word.size() && l.compare(l.size() - word.size(), word.size(), word) == 0) {
            return true;
        }
    }
    // "api_key", "account-key", "x.key": a key after a separator.
    return l.size() > 3 && l.compare(l.size() - 3, 3, "key") == 0 && !is_alnum(l[l.size() - 4]);
}

std::string redact_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // "Bearer <credential>" and "Basic <credential>".
        if (i == 0 || !is_word_char(text[i - 1])) {
            const auto start = after_auth_scheme(text, i);
            if (start != std::string_view::npos) {
                const auto end = value_end(text, start);
                if (end > start) {
                    out.append(text.substr(i, start - i));
                    out.append(redacted);
                    i = end;
                    goto next;
                }
            }
        }
        // "scheme://user:password@host": the user information goes.
        if (text.compare(i, 3, "://") == 0) {
            std::size_t j = i + 3;
            while (j < text.size() && text[j] != '@' && text[j] != '/' && !ends_value(text[j])) {
                ++j;
            }
            if (j < text.size() && text[j] == '@' && j > i + 3) {
                out.append("://");
                out.append(redacted);
                i = j;
                goto next;
            }
            out.append("://");
            i += 3;
            goto next;
        }
        if (is_word_char(text[i]) && (i == 0 || !is_word_char(text[i - 1]))) {
            std::size_t name_end = i;
            while (name_end < text.size() && is_word_char(text[name_end])) {
                ++name_end;
            }
            const auto name = text.substr(i, name_end - i);
            if (is_secret_name(name)) {
                auto start = value_start_after_name(text, name_end);
                if (start != std::string_view::npos) {
                    // "Authorization: Bearer <credential>": the scheme word stays.
                    if (const auto credential = after_auth_scheme(text, start); credential != std::string_view::npos) {
                        start = credential;
                    }
                    const auto end = value_end(text, start);
                    if (end > start) {
                        out.append(text.substr(i, start - i));
                        out.append(redacted);
                        i = end;
                        goto next;
                    }
                }
            }
            out.append(name);
            i = name_end;
            goto next;
        }
        out.push_back(text[i]);
        ++i;
    next:;
    }
    return out;
}

void redact_attributes(attribute_list& attributes)
{
    for (auto& [key, value] : attributes) {
        value = is_secret_name(key) ? std::string(redacted) : redact_text(value);
    }
}

} // namespace otlp
