#include "query_engine/translate/text_primitives.hpp"

#include "query_engine/translate/scan_helpers.hpp"

namespace query_engine {

bool icontains(std::string_view text, std::string_view needle)
{
    if (needle.empty()) {
        return true;
    }
    if (needle.size() > text.size()) {
        return false;
    }
    // Every query is searched for a dozen trigger words: a position is only
    // compared further when it holds the needle's first letter in either
    // case, so most positions cost two comparisons and no case folding.
    // Needles are short, so the scan is linear in the text.
    const char lower = ascii_lower(needle.front());
    const char upper = ascii_upper(needle.front());
    const std::size_t last = text.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (text[i] != lower && text[i] != upper) {
            continue;
        }
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(text[i + k]) == ascii_lower(needle[k])) {
            ++k;
        }
        if (k == needle.size()) {
            return true;
        }
    }
    return false;
}

bool icontains(const char* text, std::size_t length, const char* needle)
{
    return icontains(std::string_view(text, length), std::string_view(needle));
}

bool keyword_at(std::string_view text, std::size_t position, std::string_view keyword)
{
    if (position > text.size() || keyword.size() > text.size() - position) {
        return false;
    }
    for (std::size_t k = 0; k < keyword.size(); ++k) {
        if (ascii_lower(text[position + k]) != ascii_lower(keyword[k])) {
            return false;
        }
    }
    const std::size_t after = position + keyword.size();
    return after == text.size() || !is_word_byte(text[after]);
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_top_level(std::string_view text)
{
    std::vector<std::string> items;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            // A doubled quote closes and reopens the run: the same as skipping
            // to the next quote each time.
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                break;
            }
            i = close;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            if (depth == 0) {
                return {};
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            items.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (depth != 0) {
        return {};
    }
    items.emplace_back(text.substr(start));
    return items;
}

} // namespace query_engine
