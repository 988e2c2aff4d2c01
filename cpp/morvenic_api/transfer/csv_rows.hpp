#pragma once

// The CSV dialect `from_csv` reads, checked before DuckDB sees the file: the
// first line is the header, fields are separated by commas, a field that
// starts with a double quote runs to the next lone double quote (two double
// quotes inside stand for one, line breaks inside are text), and every row
// has as many fields as the header. A blank line holds no row. DuckDB's own
// dialect detection can take a file with a ragged row for one of another
// dialect (one column, no header) and read it without an error, so such a
// file is refused here, naming the line, before anything is imported.

#include <cstdint>
#include <string_view>

#include "morvenic_api/dataset/exceptions.hpp"

namespace morvenic_api {

BASE_EXCEPTION_TEXT(csv_ragged_row, exception, "CSV line {} has {} fields where the header line has {}", std::uint64_t,
                    std::uint64_t, std::uint64_t);
BASE_EXCEPTION_TEXT(csv_text_after_quote, exception,
                    "CSV line {}: a quoted field is followed by text before the next comma or line end", std::uint64_t);
BASE_EXCEPTION_TEXT(csv_unterminated_quote, exception,
                    "CSV line {}: a quoted field is not closed before the end of the file", std::uint64_t);
BASE_EXCEPTION_TEXT(csv_empty_header, exception, "CSV line 1, the header line, is empty");

// Follows a CSV text fed in pieces of any size and throws at the first place
// that leaves the dialect. Lines are counted from 1, ended by "\n", "\r\n" or
// a lone "\r"; a row is named by the line it starts on.
class csv_row_check {
public:
    void feed(std::string_view piece);
    // The end of the text: throws for a quoted field left open.
    void finish();
    // Whether the text held a header line (false for an empty text).
    [[nodiscard]] bool has_header() const noexcept { return header_fields_ != 0; }

private:
    enum class state : std::uint8_t { row_start, field_start, unquoted, quoted, quote_in_quoted };

    void end_row();
    // A line break seen outside a quoted field; `cr` for "\r".
    void line_break(bool cr);
    // Outside a quoted field a comma ends the field and a line break the
    // row; true when `c` was one of them and has been taken so.
    bool end_field_or_row(char c);

    state state_ = state::row_start;
    // A "\r" was the last character, so a "\n" next completes its line break.
    bool after_cr_ = false;
    std::uint64_t line_ = 1;
    std::uint64_t row_line_ = 1;
    std::uint64_t fields_ = 0;
    std::uint64_t header_fields_ = 0;
};

} // namespace morvenic_api
