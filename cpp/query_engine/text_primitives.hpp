#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Byte-wise text helpers of the dialect translation. Letters compare by ASCII
// case folding in the "C" locale; nothing else of SQL is known here.

namespace query_engine {

// The needle occurs in the text ignoring ASCII case; an empty needle always.
bool icontains(const char* text, std::size_t length, const char* needle);
bool icontains(const std::string& text, const char* needle);

// The keyword stands at `position` ignoring case and is followed by the end
// of the text or a byte that is neither a letter, a digit nor '_'. The byte
// before `position` is not examined.
bool keyword_at(const char* text, std::size_t length, std::size_t position, const char* keyword);

// Without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view text);
std::string trim(const char* text, std::size_t length);

// The comma-separated items outside parentheses, brackets and single-quoted
// runs, untrimmed and in order (an empty text gives one empty item); empty
// when a closing bracket has no opening one or one is left open.
std::vector<std::string> split_top_level(const std::string& text);

} // namespace query_engine
