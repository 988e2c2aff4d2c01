#pragma once

// Byte comparisons of one literal with a block of texts read in place (as
// nd::text_rows gives them), the inner loops of `=`, `<>` and the exact and
// prefix forms of LIKE over a text column. Each loop is chosen once per block
// by the literal's length, so that a literal of up to sixteen bytes is
// compared with fixed-size loads and no call or branch per row; a row whose
// length rules it out is compared with the literal itself, which keeps every
// load within the row's bytes.

#include <cstddef>
#include <string_view>

namespace sqx::impl {

// out[j] = texts[j] == literal, for j in [0, count). A missing row (an empty
// view) is compared as the empty text.
void equal_text_rows(std::string_view literal, const std::string_view* texts, std::size_t count, bool* out) noexcept;

// out[j] = texts[j] begins with literal, for j in [0, count).
void prefix_text_rows(std::string_view literal, const std::string_view* texts, std::size_t count, bool* out) noexcept;

// out[j] = !missing[j] && (out[j] != negate), for j in [0, count): the
// answer of NOT LIKE or <> from that of LIKE or =, where a missing row
// answers false either way.
void answer_present_rows(bool* out, const bool* missing, std::size_t count, bool negate) noexcept;

} // namespace sqx::impl
