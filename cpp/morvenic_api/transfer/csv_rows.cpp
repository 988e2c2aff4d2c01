/*
 * Checks CSV text one character at a time with a small state machine, keeping counters but none of
 * the text. The state lives in the object, so a field, a quote pair or a row may be split between
 * two `feed` calls. `finish` must follow the last piece, since a final row without a line break is
 * only counted and compared there.
 */
#include "morvenic_api/transfer/csv_rows.hpp"

namespace morvenic_api {

namespace {

bool is_break(char c) noexcept
{
    return c == '\n' || c == '\r';
}

} // namespace

void csv_row_check::end_row()
{
    // Commas count the fields before them, so the last field is added here: "a,b" counts one at
    // the comma and the second at the row's end.
    ++fields_;
    // Zero marks the header as not yet seen; a finished row has at least one field, so the
    // header's count can't be zero.
    if (header_fields_ == 0) {
        header_fields_ = fields_;
    } else if (fields_ != header_fields_) {
        throw csv_ragged_row(row_line_, fields_, header_fields_);
    }
    state_ = state::row_start;
}

void csv_row_check::line_break(bool cr)
{
    ++line_;
    after_cr_ = cr;
}

bool csv_row_check::end_field_or_row(char c)
{
    if (c == ',') {
        ++fields_;
        state_ = state::field_start;
        return true;
    }
    if (is_break(c)) {
        end_row();
        line_break(c == '\r');
        return true;
    }
    return false;
}

void csv_row_check::feed(std::string_view piece)
{
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p != end) {
        const char c = *p++;
        // The flag outlasts a `feed` call, so a "\r\n" cut between two pieces still counts as one
        // line break.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') {
                // The second half of a "\r\n" already counted.
                continue;
            }
        }
        switch (state_) {
        case state::row_start:
            if (is_break(c)) {
                // A blank line holds no row, but the header line must hold
                // the column names.
                if (header_fields_ == 0) {
                    throw csv_empty_header();
                }
                line_break(c == '\r');
                break;
            }
            // The first character of a row is also the first of its first field, so it falls
            // through to be judged as such.
            row_line_ = line_;
            fields_ = 0;
            [[fallthrough]];
        case state::field_start:
            if (c == '"') {
                state_ = state::quoted;
            } else if (!end_field_or_row(c)) {
                state_ = state::unquoted;
            }
            break;
        case state::unquoted:
            if (!end_field_or_row(c)) {
                // A double quote inside a field that did not start with one
                // is text, as in most writers' output.
                while (p != end && *p != ',' && !is_break(*p)) {
                    ++p;
                }
            }
            break;
        case state::quoted:
            if (c == '"') {
                state_ = state::quote_in_quoted;
            } else if (is_break(c)) {
                line_break(c == '\r');
            }
            while (state_ == state::quoted && p != end && *p != '"' && !is_break(*p)) {
                ++p;
            }
            break;
        case state::quote_in_quoted:
            if (c == '"') {
                state_ = state::quoted;
            } else if (!end_field_or_row(c)) {
                throw csv_text_after_quote(line_);
            }
            break;
        }
    }
}

void csv_row_check::finish()
{
    switch (state_) {
    case state::row_start: return;
    case state::quoted: throw csv_unterminated_quote(row_line_);
    // Covers a last row with no line break, including one ending in a comma: "a," has two fields,
    // the second empty.
    default: end_row(); return;
    }
}

} // namespace morvenic_api
