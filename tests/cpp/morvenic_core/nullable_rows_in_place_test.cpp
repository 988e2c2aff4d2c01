// Rows of nullable number columns read in place from stored pairs: the
// values written, None where a row was None, one dense column when no row
// of the batch is None; bodies cut short or with a byte changed raise our
// errors or read as each row reads alone, never read past their bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/exception.hpp"
#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/values/eval.hpp"

namespace {

namespace mc = morvenic_core;

mc::type nullable_number(nd::dtype d)
{
    return mc::nullable_type{std::make_shared<const mc::type>(mc::type::make_generic(nd::type(d, 0)))};
}

// A row as written: its bytes, or nothing for None.
using written_row = std::optional<std::vector<std::uint8_t>>;

template <typename T>
written_row number(T v)
{
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &v, sizeof(T));
    return bytes;
}

// The stored bytes of the rows written to a nullable column: the pairs the
// column writes, serialised as a datafile stores a column of them.
nd::byte_vector stored_bytes(const mc::type& t, nd::dtype d, const std::vector<written_row>& rows)
{
    icm::vector<nd::array> values;
    for (const auto& row : rows) {
        values.push_back(row ? nd::array::inline_value(d, std::span<const std::uint8_t>(*row))
                             : nd::impl::make_none_array(0, d));
    }
    const nd::array stored = mc::convert_batch(t, nd::impl::make_dynamic_array(std::move(values)), nullptr).get();
    nd::byte_vector bytes;
    nd::serialize_array(stored, bytes, true);
    return bytes;
}

nd::array read_back(std::span<const std::uint8_t> bytes)
{
    return nd::deserialize_array(base::read_buffer::copy_of(bytes));
}

// Row `k` of a read equals the row written (None, or the same bytes).
void expect_row(const nd::array& got, const written_row& want, nd::dtype d, std::size_t k)
{
    SCOPED_TRACE(k);
    if (!want) {
        EXPECT_TRUE(got.is_null_value());
        EXPECT_EQ(got.dtype(), d);
        EXPECT_EQ(got.ndim(), 0);
        return;
    }
    ASSERT_FALSE(got.is_null_value());
    ASSERT_EQ(got.dtype(), d);
    ASSERT_EQ(got.ndim(), 0);
    const nd::array value = nd::eval(got);
    const auto data = value.data();
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), *want);
}

struct number_case {
    std::string name;
    nd::dtype dtype;
    std::vector<written_row> rows;
};

std::vector<number_case> number_cases()
{
    const auto none = written_row();
    return {
        {"int64 ends and None first and last",
         nd::dtype::int64,
         {none, number<std::int64_t>(INT64_MIN), number<std::int64_t>(INT64_MAX), none, number<std::int64_t>(-1),
          number<std::int64_t>(0), none}},
        {"int32 run of None",
         nd::dtype::int32,
         {number<std::int32_t>(7), none, none, none, number<std::int32_t>(INT32_MIN), number<std::int32_t>(9)}},
        {"float32 NaN, infinity and negative zero",
         nd::dtype::float32,
         {number<float>(__builtin_nanf("")), none, number<float>(-0.0F), number<float>(__builtin_inff()),
          number<float>(1.5F)}},
        {"float64 of no None",
         nd::dtype::float64,
         {number<double>(-2.25), number<double>(1e300), number<double>(-0.0), number<double>(5)}},
        {"bool", nd::dtype::boolean, {number<bool>(true), none, number<bool>(false), number<bool>(true), none}},
        {"uint8 all None", nd::dtype::uint8, {none, none, none}},
    };
}

// The row ranges a batch takes: all rows, all but the ends, the last row.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(std::uint64_t n)
{
    return {{0, n}, {1, n - 1}, {n - 1, n}, {0, 1}};
}

TEST(nullable_rows_in_place, batches_and_rows_equal_the_values_written)
{
    for (const auto& c : number_cases()) {
        SCOPED_TRACE(c.name);
        const auto t = nullable_number(c.dtype);
        const auto bytes = stored_bytes(t, c.dtype, c.rows);
        const nd::array stored = read_back(bytes);
        for (const auto& [first, end] : ranges_of(c.rows.size())) {
            SCOPED_TRACE(testing::Message() << first << ".." << end);
            const nd::array batch = nd::impl::make_range_array(stored, first, end);
            const std::vector<written_row> want(c.rows.begin() + first, c.rows.begin() + end);
            // The rows are read in place, not each by a task of its own.
            const auto in_place = mc::nullable_rows_in_place(t, batch);
            ASSERT_TRUE(in_place.has_value());
            const nd::array read = mc::decode_batch(t, batch, nullptr).get();
            ASSERT_EQ(read.size(), want.size());
            ASSERT_EQ(in_place->size(), want.size());
            bool any_none = false;
            for (std::size_t k = 0; k < want.size(); ++k) {
                expect_row(read[k], want[k], c.dtype, k);
                expect_row((*in_place)[k], want[k], c.dtype, k);
                any_none = any_none || !want[k];
            }
            // A batch of no None is one dense column of the values.
            EXPECT_EQ(read.is_contiguous(), !any_none);
            if (!any_none) {
                EXPECT_EQ(read.dtype(), c.dtype);
                EXPECT_EQ(read.shape(), (icm::shape{static_cast<std::int64_t>(want.size())}));
            }
        }
    }
}

TEST(nullable_rows_in_place, other_columns_and_stored_forms_are_left_to_the_rows)
{
    const std::vector<written_row> rows = {number<std::int32_t>(1), written_row(), number<std::int32_t>(3)};
    const auto t = nullable_number(nd::dtype::int32);
    const nd::array stored = read_back(stored_bytes(t, nd::dtype::int32, rows));
    // Another inner dtype than the stored one, a column that is not
    // nullable, and rows not read from a stored body.
    EXPECT_FALSE(mc::nullable_rows_in_place(nullable_number(nd::dtype::int64), stored).has_value());
    EXPECT_FALSE(mc::nullable_rows_in_place(mc::type::make_generic(nd::type(nd::dtype::int32, 0)), stored));
    icm::vector<nd::array> pending;
    for (std::uint64_t k = 0; k < stored.size(); ++k) {
        pending.push_back(stored[k]);
    }
    EXPECT_FALSE(mc::nullable_rows_in_place(t, nd::impl::make_dynamic_array(std::move(pending))).has_value());
    // The row-by-row reading of another inner dtype casts each value.
    const nd::array wider = mc::decode_batch(nullable_number(nd::dtype::int64), stored, nullptr).get();
    ASSERT_EQ(wider.size(), 3u);
    expect_row(wider[0], number<std::int64_t>(1), nd::dtype::int64, 0);
    expect_row(wider[1], written_row(), nd::dtype::int64, 1);
    expect_row(wider[2], number<std::int64_t>(3), nd::dtype::int64, 2);
}

// Reads every range of `stored` in place and by the row-by-row reading: an
// in-place read holds, row by row, what each row reads as alone, and fails
// where that reading fails; nothing reads past the bytes. The row-by-row
// reading of a pair whose keys were changed fails as a dictionary lookup
// does, with a standard error.
void read_changed(const mc::type& t, std::span<const std::uint8_t> bytes)
{
    nd::array stored;
    try {
        stored = read_back(bytes);
    } catch (const base::exception&) {
        return;
    }
    if (stored.ndim() != 1 || stored.size() < 2) {
        return;
    }
    for (const auto& [first, end] : ranges_of(stored.size())) {
        const nd::array batch = nd::impl::make_range_array(stored, first, end);
        std::optional<nd::array> in_place;
        try {
            in_place = mc::nullable_rows_in_place(t, batch);
        } catch (const base::exception&) {
            continue;
        }
        if (!in_place) {
            try {
                (void)mc::decode_batch(t, batch, nullptr).get();
            } catch (const std::exception&) {
            }
            continue;
        }
        ASSERT_EQ(in_place->size(), end - first);
        for (std::uint64_t k = 0; k < end - first; ++k) {
            nd::array alone;
            try {
                alone = mc::decode_sample(t, batch[k], nullptr).get();
            } catch (const std::exception& e) {
                FAIL() << "row " << k << " of " << first << ".." << end << " read alone fails: " << e.what();
            }
            const nd::array got = (*in_place)[k];
            ASSERT_EQ(got.is_null_value(), alone.is_null_value()) << k;
            ASSERT_EQ(got.dtype(), alone.dtype()) << k;
            if (!alone.is_null_value()) {
                const nd::array a = nd::eval(alone);
                const nd::array g = nd::eval(got);
                ASSERT_EQ(std::vector<std::uint8_t>(g.data().begin(), g.data().end()),
                          std::vector<std::uint8_t>(a.data().begin(), a.data().end()))
                    << k;
            }
        }
    }
}

TEST(nullable_rows_in_place, bodies_cut_short_or_changed_raise_or_read_as_each_row_alone)
{
    std::vector<std::pair<number_case, mc::type>> cases;
    for (auto& c : number_cases()) {
        auto t = nullable_number(c.dtype);
        cases.emplace_back(std::move(c), std::move(t));
    }
    // Texts are read in place from the same pairs.
    const auto text = [](std::string_view s) { return written_row(std::vector<std::uint8_t>(s.begin(), s.end())); };
    cases.emplace_back(
        number_case{"text", nd::dtype::str, {written_row(), text("ab"), text(""), written_row(), text("xyz")}},
        mc::nullable_type{std::make_shared<const mc::type>(mc::type::make_text())});
    for (const auto& [c, t] : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = stored_bytes(t, c.dtype, c.rows);
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "cut at " << cut);
            read_changed(t, std::span<const std::uint8_t>(bytes.data(), cut));
        }
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            for (const std::uint8_t change : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x01},
                                              std::uint8_t(bytes[at] ^ 0x01U), std::uint8_t(bytes[at] ^ 0x80U)}) {
                if (change == bytes[at]) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "byte " << at << " set to " << int(change));
                std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
                changed[at] = change;
                read_changed(t, changed);
            }
        }
    }
}

} // namespace
