#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Byte-wise text helpers shared by the rewrite steps of the PostgreSQL-dialect
// translation. Letters compare by ASCII case folding; nothing here knows SQL
// beyond what each function states.
namespace query_engine {

// Whether `needle` occurs in `text`, ignoring ASCII case. An empty needle is
// found in every text.
bool icontains(std::string_view text, std::string_view needle);
bool icontains(const char* text, std::size_t length, const char* needle);

// Whether `keyword` stands at `position` of `text`, ignoring ASCII case, and
// ends at the end of the text or before a byte that is neither a letter, a
// digit nor `_`. The byte before `position` is not examined.
bool keyword_at(std::string_view text, std::size_t position, std::string_view keyword);

// `text` without leading and trailing space, tab, newline, vertical tab,
// form feed and carriage return.
std::string trim(std::string_view text);

// The items of `text` between the commas that stand outside parentheses,
// brackets and single-quoted runs, untrimmed and in order (an empty text is
// one empty item). Unbalanced brackets give an empty vector.
std::vector<std::string> split_top_level(std::string_view text);

} // namespace query_engine
