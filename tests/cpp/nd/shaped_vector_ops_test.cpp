// Element storage, rows, ranges and walks of the arrays that own their
// values with a shape: numeric element types by their bytes, strings,
// byte strings and dictionaries by their records.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/f16.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// Bytes of element 1 read at the dtype's width, for every numeric type.
template <typename T>
void expect_numeric_storage(T first, T second)
{
    // The middle element differs from both neighbours, so a read at the wrong offset gives a
    // different value.
    icm::vector<T> values{first, second, first};
    const auto a = nd::impl::make_vector_array_with_shape<T>(std::move(values), icm::shape{3});
    EXPECT_EQ(a.data().size(), 3 * sizeof(T));
    EXPECT_TRUE(a.is_contiguous());
    T read{};
    if constexpr (sizeof(T) == 16) {
        // No 16-byte raw read exists; the value read is the whole element.
        read = a.template value<T>(1);
    } else {
        using U =
            std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        // U is the unsigned integer as wide as T, so the bits arrive without a numeric conversion,
        // and the memcpy below puts them back into a T.
        const U bits = a.template raw<U>(1);
        std::memcpy(static_cast<void*>(&read), &bits, sizeof(T));
    }
    // Comparing bytes needs no equality operator on T and checks the exact bit pattern.
    EXPECT_EQ(std::memcmp(&read, &second, sizeof(T)), 0);
    // Copies share the values.
    const nd::array copy = a;
    // Equal addresses show that both arrays refer to one buffer, not to two equal ones.
    EXPECT_EQ(copy.data().data(), a.data().data());
}

TEST(shaped_vector, numeric_elements_are_stored_at_their_width)
{
    // The second values need the full width of their type or its sign. For example, 65000 does not
    // fit in 8 bits nor in a signed 16-bit integer.
    expect_numeric_storage<bool>(false, true);
    expect_numeric_storage<std::uint8_t>(1, 250);
    expect_numeric_storage<std::uint16_t>(1, 65000);
    expect_numeric_storage<std::uint32_t>(1, 4000000000u);
    expect_numeric_storage<std::uint64_t>(1, 18000000000000000000ull);
    expect_numeric_storage<std::int8_t>(1, -100);
    expect_numeric_storage<std::int16_t>(1, -30000);
    expect_numeric_storage<std::int32_t>(1, -2000000000);
    expect_numeric_storage<std::int64_t>(1, -9000000000000000000ll);
    // A magnitude of 2^100 does not fit in 64 bits, so losing the upper half of the element would
    // show.
    expect_numeric_storage<__int128>(1, -(static_cast<__int128>(1) << 100));
    expect_numeric_storage<base::half>(base::half(1.0f), base::half(-2.5f));
    expect_numeric_storage<base::bfloat16>(base::bfloat16(1.0f), base::bfloat16(-2.5f));
    expect_numeric_storage<double>(1.0, -1e300);
}

// The views point into the strings of owned, so the tests keep that vector in scope for as long as
// they use the array. The 2 by 2 shape needs four strings, laid out row by row.
nd::array texts_2x2(const std::vector<std::string>& owned)
{
    icm::vector<std::string_view> views(owned.begin(), owned.end());
    return nd::impl::make_vector_array_with_shape<std::string_view>(std::move(views), icm::shape{2, 2});
}

// Takes the length from the data and not from a terminator. It expects an array without
// dimensions, whose bytes are the characters of one record.
std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(shaped_vector, string_rows_and_ranges_view_the_records)
{
    const std::vector<std::string> owned = {"alpha", "beta", "gamma", "delta"};
    const auto a = texts_2x2(owned);
    // Row 1 of a 2 by 2 array covers the flat elements 2 and 3, which are gamma and delta.
    const auto row = a[1];
    EXPECT_EQ(row.shape(), icm::shape({2}));
    EXPECT_EQ(row.dtype(), nd::dtype::str);
    EXPECT_EQ(text_of(row[0]), "gamma");
    EXPECT_EQ(text_of(row[1]), "delta");

    // The stop is exclusive. The range 1..1 therefore has no rows, yet its shape keeps the second
    // extent and is {0, 2}.
    const struct {
        std::uint64_t start;
        std::uint64_t stop;
        icm::shape shape;
        std::string first;
    } ranges[] = {
        {0, 2, icm::shape({2, 2}), "alpha"},
        {1, 2, icm::shape({1, 2}), "gamma"},
        {1, 1, icm::shape({0, 2}), ""},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.stop));
        const auto part = nd::range(a, r.start, r.stop);
        EXPECT_EQ(part.shape(), r.shape);
        EXPECT_EQ(part.dtype(), nd::dtype::str);
        // An empty range has no row 0 to look into, and its table entry marks this with an empty
        // text.
        if (!r.first.empty()) {
            EXPECT_EQ(text_of(part[0][0]), r.first);
        }
    }
}

// The records of one row, as texts (dictionaries as their compact JSON).
std::vector<std::string> walked_texts(const nd::array& a)
{
    // Flattens arrays of one or two dimensions in row order. It goes down one level below the
    // iterator at most, so an array with three dimensions has to be taken apart by the caller
    // first.
    std::vector<std::string> out;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        const nd::array row = *it;
        // Walking a one-dimensional array yields the records themselves. They have no rows to
        // index, so they are read directly.
        if (row.ndim() == 0) {
            out.push_back(row.dtype() == nd::dtype::object ? row.value<nd::dict>(0).serialize() : text_of(row));
            continue;
        }
        for (std::uint64_t k = 0; k < row.size(); ++k) {
            const nd::array e = row[k];
            out.push_back(e.dtype() == nd::dtype::object ? e.value<nd::dict>(0).serialize() : text_of(e));
        }
    }
    return out;
}

TEST(shaped_vector, records_of_every_rank_are_walked_row_by_row)
{
    const std::vector<std::string> owned = {"a", "bb", "ccc", "dddd"};
    icm::vector<std::string_view> views(owned.begin(), owned.end());
    icm::vector<std::span<const std::uint8_t>> spans;
    icm::vector<nd::dict> dicts;
    for (const auto& t : owned) {
        spans.push_back({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
        // The added quotes make each text a JSON string, and serialising it gives the quotes back.
        // That is why the object cases expect the quoted list. The texts hold no character that
        // would need escaping.
        dicts.push_back(nd::dict(icm::const_json::parse("\"" + t + "\"")));
    }
    const std::vector<std::string> quoted = {"\"a\"", "\"bb\"", "\"ccc\"", "\"dddd\""};
    // Each case builds its array from a fresh copy of the vector, because views, spans and dicts
    // are used again by the next case of the same type.
    const struct {
        const char* name;
        nd::array a;
        std::int64_t rows;
        std::vector<std::string> expected;
    } cases[] = {
        {"str of one dimension",
         nd::impl::make_vector_array_with_shape(icm::vector<std::string_view>(views), icm::shape{4}), 4, owned},
        {"str of two dimensions",
         nd::impl::make_vector_array_with_shape(icm::vector<std::string_view>(views), icm::shape{2, 2}), 2, owned},
        {"bytes of one dimension",
         nd::impl::make_vector_array_with_shape(icm::vector<std::span<const std::uint8_t>>(spans), icm::shape{4}), 4,
         owned},
        {"bytes of three dimensions",
         nd::impl::make_vector_array_with_shape(icm::vector<std::span<const std::uint8_t>>(spans), icm::shape{2, 1, 2}),
         2, owned},
        {"object of one dimension", nd::impl::make_vector_array_with_shape(icm::vector<nd::dict>(dicts), icm::shape{4}),
         4, quoted},
        {"object of two dimensions",
         nd::impl::make_vector_array_with_shape(icm::vector<nd::dict>(dicts), icm::shape{2, 2}), 2, quoted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance between the iterators counts rows of the first dimension and not records:
        // shape {2, 1, 2} holds four records but gives 2.
        EXPECT_EQ(c.a.end() - c.a.begin(), c.rows);
        if (c.a.ndim() > 2) {
            // Rows of rows: walk one level down.
            std::vector<std::string> flat;
            // For shape {2, 1, 2}, each outer row has shape {1, 2} and adds two texts, so flat
            // receives a and bb, then ccc and dddd.
            for (auto it = c.a.begin(), end = c.a.end(); !(it == end); ++it) {
                for (const auto& t : walked_texts(*it)) {
                    flat.push_back(t);
                }
            }
            EXPECT_EQ(flat, c.expected);
        } else {
            EXPECT_EQ(walked_texts(c.a), c.expected);
        }
    }
}

TEST(shaped_vector, walks_and_rows_keep_the_values_alive)
{
    const std::vector<std::string> owned = {"x", "y", "z", "w"};
    auto a = texts_2x2(owned);
    // The iterator is moved to row 1 while row refers to row 0, so the two checks below read
    // different parts of the values.
    auto it = a.begin();
    ++it;
    auto row = a[0];
    // This drops the test's own handle on the array. From here on only the iterator and the row
    // can keep the values alive.
    a = nd::array();
    EXPECT_EQ(text_of((*it)[1]), "w");
    EXPECT_EQ(text_of(row[0]), "x");

    const auto handle = nd::dict(icm::const_json::parse(R"({"k": 1})"));
    // The count is measured and not assumed to be 1, since only differences from it matter below.
    const long alone = handle.use_count();
    {
        icm::vector<nd::dict> dicts{handle, handle, handle};
        auto objects = nd::impl::make_vector_array_with_shape(std::move(dicts), icm::shape{3});
        // The temporaries of the initialiser list are gone by now, so the three extra uses are the
        // elements owned by the array.
        EXPECT_EQ(handle.use_count(), alone + 3);
        auto walk = objects.begin();
        objects = nd::array();
        // The walk keeps the handles; they go with it, each once.
        EXPECT_EQ(handle.use_count(), alone + 3);
    }
    // The scope has ended and destroyed the walk. A handle that was not released would leave the
    // count above the starting value, and one released twice would leave it below.
    EXPECT_EQ(handle.use_count(), alone);
}

TEST(shaped_vector, rows_and_ranges_past_the_first_extent_are_refused)
{
    const std::vector<std::string> owned = {"a", "b", "c", "d"};
    icm::vector<double> numbers{1, 2, 3, 4};
    const struct {
        const char* name;
        nd::array a;
    } arrays[] = {
        {"str", texts_2x2(owned)},
        {"float64", nd::impl::make_vector_array_with_shape(std::move(numbers), icm::shape{2, 2})},
    };
    for (const auto& c : arrays) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW((void)c.a[1]);
        // The first extent is 2, so 1 is the last valid row and 2 is the first refused.
        EXPECT_THROW((void)c.a[2], nd::index_out_of_bounds);
        // The stop is exclusive and may equal the extent, so 0..2 is the whole array.
        EXPECT_NO_THROW((void)c.a.holder()->range(0, 2));
        EXPECT_THROW((void)c.a.holder()->range(0, 3), nd::index_out_of_bounds);
        // Both ends lie within the extent here, but a start after the stop is refused as well.
        EXPECT_THROW((void)c.a.holder()->range(2, 1), nd::index_out_of_bounds);
        // A row of a row is checked against the row's extent.
        EXPECT_THROW((void)c.a[1][2], nd::index_out_of_bounds);
    }
}

} // namespace
