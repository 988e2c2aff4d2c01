#pragma once

#include <cstdint>
#include <string_view>
#include <typeinfo>

#include "nd/values/array.hpp"

namespace nd {

// The texts of rows [first, first + count) of a column of texts, viewed in
// place: texts[k] is the text of row first + k, or empty with missing[k] set
// where that row reads as a missing value (the null array or a null value).
// The views stay valid while `a` lives. False, with the outputs unspecified,
// when the array cannot answer so (it is not such a column, a row is not a
// text of no dimensions, or its kind has no reader); the caller then reads
// the rows as arrays. Ranges, stacks and lists of rows are read through the
// arrays they hold; other kinds through the reader added for them.
[[nodiscard]] bool text_rows(const array& a, std::uint64_t first, std::uint64_t count, std::string_view* texts,
                             bool* missing);

// Reads rows [first, first + count) of `a` in place, blocks of at most
// `text_block_rows` rows at a time, and calls `visit(row, texts, count)`
// for each block (row: the block's first row) while none of its rows is
// missing. False as soon as a block cannot be read so or holds a missing
// row (its rows are not visited); the blocks before it were.
inline constexpr std::uint64_t text_block_rows = 256;

template <typename Visit>
[[nodiscard]] bool for_each_present_text_block(const array& a, std::uint64_t first, std::uint64_t count, Visit&& visit)
{
    std::string_view texts[text_block_rows];
    bool missing[text_block_rows];
    for (std::uint64_t done = 0; done < count;) {
        const auto rows = count - done < text_block_rows ? count - done : text_block_rows;
        if (!text_rows(a, first + done, rows, texts, missing)) {
            return false;
        }
        for (std::uint64_t k = 0; k < rows; ++k) {
            if (missing[k]) {
                return false;
            }
        }
        visit(first + done, static_cast<const std::string_view*>(texts), rows);
        done += rows;
    }
    return true;
}

// Reads rows of an array whose holder is of one kind, as text_rows does.
using text_rows_reader = bool (*)(const array& a, std::uint64_t first, std::uint64_t count, std::string_view* texts,
                                  bool* missing);

// Makes `reader` the one text_rows uses for arrays whose holder's dynamic
// type is `kind`. Only while static objects are initialised (the list is
// read without a lock afterwards); use text_rows_registration.
void add_text_rows_reader(const std::type_info& kind, text_rows_reader reader);

// Adds the reader of the holder kind of Impl when constructed: one static
// object in the source that defines the kind. Without a reader given, the
// kind's own member `bool text_rows(first, count, texts, missing) const`.
template <typename Impl>
struct text_rows_registration {
    explicit text_rows_registration(text_rows_reader reader)
    {
        add_text_rows_reader(typeid(array::concrete_holder_<Impl>), reader);
    }
    text_rows_registration()
        : text_rows_registration(
              [](const array& a, std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing) {
                  return static_cast<const array::concrete_holder_<Impl>&>(*a.holder())
                      .impl()
                      .text_rows(first, count, texts, missing);
              })
    {
    }
};

} // namespace nd
