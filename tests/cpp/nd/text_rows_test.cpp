/*
 * Reads string rows in bulk through text_rows from lists, stacks and ranges built out of separate
 * row arrays. list_of builds the source from a model of optional strings, read turns the answer
 * back into such a model, and slice cuts the expected rows, so each check is a comparison of two
 * models. When text_rows declines, read returns nothing, which keeps a refusal apart from an empty
 * range.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stacked_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/array.hpp"

namespace {

using texts_model = std::vector<std::optional<std::string>>;

// One row array per text: the text as a str scalar, or the missing value.
nd::array list_of(const texts_model& rows)
{
    icm::vector<nd::array> arrays;
    for (const auto& row : rows) {
        // The missing value is given the str dtype as well, so the rows of a list agree on their
        // dtype.
        arrays.push_back(row ? nd::array::inline_value(nd::dtype::str, std::string_view(*row))
                             : nd::impl::make_none_array(0, nd::dtype::str));
    }
    return nd::impl::make_dynamic_array(std::move(arrays));
}

// The rows [first, first + count) as text_rows reads them, or nothing when
// it declines.
std::optional<texts_model> read(const nd::array& a, std::uint64_t first, std::uint64_t count)
{
    // The views filled in here point at text owned elsewhere, so the rows are copied into strings
    // before returning. The flags use char because vector<bool> offers no contiguous bool storage.
    std::vector<std::string_view> texts(count);
    std::vector<char> missing(count);
    if (!nd::text_rows(a, first, count, texts.data(), reinterpret_cast<bool*>(missing.data()))) {
        return std::nullopt;
    }
    texts_model out;
    for (std::uint64_t k = 0; k < count; ++k) {
        // The flag decides on its own; the text slot of a missing row is not looked at.
        if (missing[k]) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(std::string(texts[k]));
        }
    }
    return out;
}

// The caller must keep first + count within rows, as the iterators are not checked.
texts_model slice(const texts_model& rows, std::size_t first, std::size_t count)
{
    return texts_model(rows.begin() + static_cast<std::ptrdiff_t>(first),
                       rows.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// Neither model has an empty text, because text_rows declines a list range that contains one, as
// the last test shows.
const texts_model head{"alpha", std::nullopt, "caf\xc3\xa9", "b"};
const texts_model tail{"x", "line\nbreak", std::nullopt};

TEST(text_rows, lists_ranges_and_stacks_read_their_rows_in_place)
{
    texts_model all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    // Four rows of head are followed by three of tail, so the seam lies between rows 3 and 4. The
    // range [1, 6) takes three rows from the first list and two from the second, which is
    // slice(all, 1, 5).
    const nd::array stacked = nd::impl::make_dynamic_vstacked_array(list_of(head), list_of(tail));
    const nd::array ranged = nd::impl::make_range_array(stacked, 1, 6);
    const struct {
        const nd::array* array;
        texts_model model;
    } cases[] = {{&stacked, all}, {&ranged, slice(all, 1, 5)}};
    for (const auto& c : cases) {
        const std::size_t n = c.model.size();
        for (std::size_t first = 0; first <= n; ++first) {
            for (std::size_t count = 0; first + count <= n; ++count) {
                const auto got = read(*c.array, first, count);
                ASSERT_TRUE(got.has_value()) << first << " " << count;
                EXPECT_EQ(*got, slice(c.model, first, count)) << first << " " << count;
            }
        }
        // A range that starts inside but runs over the end is declined whole, not shortened to the
        // rows that exist.
        EXPECT_FALSE(read(*c.array, n - 1, 2).has_value());
        EXPECT_FALSE(read(*c.array, n + 1, 1).has_value());
    }
}

TEST(text_rows, rows_it_cannot_read_so_are_declined)
{
    // An empty text that is no missing value, a row with dimensions, and
    // arrays of another dtype or without rows are left to the rows' reads.
    icm::vector<nd::array> with_empty;
    with_empty.push_back(nd::array::inline_value(nd::dtype::str, std::string_view("a")));
    with_empty.push_back(nd::array::inline_value(nd::dtype::str, std::string_view("")));
    const nd::array empty_list = nd::impl::make_dynamic_array(std::move(with_empty));
    // The first row can be read alone, but adding the empty text makes the whole range fail: there
    // is no partial answer.
    EXPECT_TRUE(read(empty_list, 0, 1).has_value());
    EXPECT_FALSE(read(empty_list, 0, 2).has_value());
    icm::vector<nd::array> numbers;
    numbers.emplace_back(std::int64_t{1});
    EXPECT_FALSE(read(nd::impl::make_dynamic_array(std::move(numbers)), 0, 1).has_value());
    EXPECT_FALSE(read(nd::array::inline_value(nd::dtype::str, std::string_view("scalar")), 0, 1).has_value());
    // A scalar has no rows to read, yet asking for zero rows at 0 succeeds, since nothing has to
    // be delivered.
    EXPECT_TRUE(read(nd::array::inline_value(nd::dtype::str, std::string_view("scalar")), 0, 0).has_value());
}

} // namespace
