/*
 * Compares and searches text without regard to ASCII case, and precomputes two tables that let a
 * scanner ask about a position instead of rescanning. The quote table is built first and the
 * bracket table consults it while matching, so brackets inside string literals never pair. The
 * bracket table keeps a view of the text and a reference to the quote table, so both must outlive
 * it.
 */
#include "query_engine/translate/scan_helpers.hpp"

#include <algorithm>

namespace query_engine {

bool iequals_at(std::string_view text, std::size_t position, std::string_view word)
{
    // Testing the position first keeps the subtraction from wrapping below zero.
    if (position > text.size() || word.size() > text.size() - position) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (ascii_lower(text[position + k]) != ascii_lower(word[k])) {
            return false;
        }
    }
    return true;
}

std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from)
{
    // Handled apart because the first byte of the needle is read next.
    if (needle.empty()) {
        return from <= text.size() ? from : std::string_view::npos;
    }
    const char first_lower = ascii_lower(needle[0]);
    const char first_upper = ascii_upper(needle[0]);
    for (std::size_t i = from; i < text.size() && text.size() - i >= needle.size(); ++i) {
        if ((text[i] == first_lower || text[i] == first_upper) && iequals_at(text, i, needle)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The extra slot makes the position just past the text valid. For `a'b'` the table holds 0, 0, 1,
// 1, 0: an opening quote counts as outside and its closing quote as inside.
quote_parity::quote_parity(std::string_view text) : inside_(text.size() + 1)
{
    std::uint8_t odd = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        inside_[i] = odd;
        if (text[i] == '\'') {
            odd ^= 1;
        }
    }
    inside_[text.size()] = odd;
}

bracket_index::bracket_index(std::string_view text, const quote_parity& parity, char open, char close)
    : text_(text)
    , parity_(parity)
    , open_(open)
    , close_(close)
    , partner_(text.size(), none)
{
    // The stack holds positions, so its depth is bounded by the text length
    // and nothing recurses.
    std::vector<std::uint32_t> stack;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c != open && c != close) || parity.inside(i)) {
            continue;
        }
        if (c == open) {
            stack.push_back(static_cast<std::uint32_t>(i));
        } else if (stack.empty()) {
            // Positions arrive in ascending order, which the binary search in enclosing_close
            // relies on.
            unmatched_closers_.push_back(static_cast<std::uint32_t>(i));
        } else {
            partner_[i] = stack.back();
            partner_[stack.back()] = static_cast<std::uint32_t>(i);
            stack.pop_back();
        }
    }
}

std::uint32_t bracket_index::enclosing_close(std::size_t position)
{
    // The sweep keeps the brackets open before `sweep_at_`; the innermost one
    // open before `position` is the one whose closer ends the enclosing group.
    for (; sweep_at_ < position && sweep_at_ < text_.size(); ++sweep_at_) {
        const char c = text_[sweep_at_];
        if ((c != open_ && c != close_) || parity_.inside(sweep_at_)) {
            continue;
        }
        if (c == open_) {
            sweep_stack_.push_back(static_cast<std::uint32_t>(sweep_at_));
        } else if (!sweep_stack_.empty()) {
            sweep_stack_.pop_back();
        }
    }
    // An opener that is never closed yields `none` here.
    if (!sweep_stack_.empty()) {
        return partner_[sweep_stack_.back()];
    }
    const auto next =
        std::lower_bound(unmatched_closers_.begin(), unmatched_closers_.end(), static_cast<std::uint32_t>(position));
    return next == unmatched_closers_.end() ? none : *next;
}

} // namespace query_engine
