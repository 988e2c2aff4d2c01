// Rows written whole instead of one by one: a column of texts with missing
// rows as a dynamic body, and rows of dictionaries held as columns as a
// columnar body. The bytes are checked against the layout built here field
// by field, and read back against the values written.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using texts_model = std::vector<std::optional<std::string>>;

// The format's fields, appended in order.
struct layout {
    nd::byte_vector bytes;

    template <typename T>
    layout& put(T value)
    {
        const auto at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &value, sizeof(T));
        return *this;
    }
    layout& text(std::string_view t)
    {
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    // A bit set: its bit count, then 64-bit words, bit i in word i / 64.
    layout& bits(std::uint64_t count, const std::vector<std::uint64_t>& set)
    {
        std::vector<std::uint64_t> words((count + 63) / 64, 0);
        for (const auto i : set) {
            words[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        put<std::uint64_t>(count);
        for (const auto w : words) {
            put<std::uint64_t>(w);
        }
        return *this;
    }
    // The header of a body that is not flat.
    layout& nested_header(nd::dtype d)
    {
        return put<std::uint32_t>(3).put<std::uint8_t>(1).put<std::uint8_t>(nd::to_code(d)).put<std::uint8_t>(0);
    }
};

nd::array block_of(const texts_model& rows)
{
    nd::text_block_builder builder;
    for (const auto& row : rows) {
        if (row) {
            builder.push(*row);
        } else {
            builder.push_missing();
        }
    }
    return builder.finish(nd::dtype::str);
}

// The dynamic body of rows of texts of no dimensions: no shape, none
// nested, the missing ones null, then each text's bytes.
nd::byte_vector texts_layout(const texts_model& rows)
{
    layout l;
    l.nested_header(nd::dtype::str);
    const auto n = static_cast<std::uint64_t>(rows.size());
    l.put<std::uint64_t>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        l.put<std::uint64_t>(0);
    }
    std::vector<std::uint64_t> nulls;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!rows[i]) {
            nulls.push_back(i);
        }
    }
    l.bits(n, {}).bits(n, nulls).put<std::uint64_t>(n + 1);
    std::uint64_t at = 0;
    for (const auto& row : rows) {
        l.put<std::uint64_t>(at);
        at += row ? row->size() : 0;
    }
    l.put<std::uint64_t>(at);
    for (const auto& row : rows) {
        l.text(row.value_or(""));
    }
    return std::move(l.bytes);
}

void expect_texts(const nd::array& a, const texts_model& rows)
{
    ASSERT_EQ(a.shape()[0], static_cast<std::int64_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const nd::array row = a[i];
        if (!rows[i]) {
            EXPECT_TRUE(row.is_null_value());
            continue;
        }
        const auto data = row.data();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), *rows[i]);
    }
}

TEST(columnar_rows_serialize, a_block_of_texts_is_written_as_its_rows_laid_out)
{
    const std::vector<texts_model> cases = {
        {std::string("ab"), std::nullopt, std::string(), std::string(30, 'q'), std::nullopt},
        {std::nullopt, std::nullopt},
        {std::string("only")},
    };
    for (const auto& rows : cases) {
        SCOPED_TRACE(rows.size());
        nd::byte_vector bytes;
        nd::serialize_array(block_of(rows), bytes);
        ASSERT_EQ(bytes, texts_layout(rows));
        const nd::array back = nd::deserialize_array(base::read_buffer::adopt(std::move(bytes)));
        expect_texts(back, rows);
        // The rows read back are written again as the same bytes.
        nd::byte_vector again;
        nd::serialize_array(back, again);
        EXPECT_EQ(again, texts_layout(rows));
    }
}

TEST(columnar_rows_serialize, a_block_of_many_texts_keeps_every_row_past_the_read_blocks)
{
    texts_model rows;
    for (int i = 0; i < 10000; ++i) {
        rows.push_back(i % 7 == 3 ? std::nullopt : std::optional<std::string>("t" + std::to_string(i)));
    }
    nd::byte_vector bytes;
    nd::serialize_array(block_of(rows), bytes);
    EXPECT_EQ(bytes, texts_layout(rows));
}

nd::array bools_of(const std::vector<std::uint8_t>& flags)
{
    icm::vector<std::uint8_t> bytes(flags.begin(), flags.end());
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype::boolean);
}

nd::array longs_of(const std::vector<std::int64_t>& values)
{
    icm::vector<std::uint8_t> bytes(values.size() * 8);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype::int64);
}

// The columnar body of rows of one {"is_null": bool, "value": int64} each,
// both columns flat.
nd::byte_vector pairs_layout(const std::vector<std::uint8_t>& flags, const std::vector<std::int64_t>& values)
{
    const auto n = static_cast<std::uint64_t>(flags.size());
    layout l;
    l.nested_header(nd::dtype::object).put<std::uint8_t>(1).put<std::uint64_t>(n);
    l.put<std::uint64_t>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        l.put<std::uint64_t>(1);
    }
    l.put<std::uint64_t>(2);
    l.put<std::uint64_t>(7).text("is_null").put<std::uint8_t>(nd::to_code(nd::dtype::boolean));
    l.put<std::uint64_t>(5).text("value").put<std::uint8_t>(nd::to_code(nd::dtype::int64));
    // The two columns, each one flat element of shape (n).
    l.put<std::uint64_t>(2);
    l.put<std::uint64_t>(1).put<std::int64_t>(static_cast<std::int64_t>(n));
    l.put<std::uint64_t>(1).put<std::int64_t>(static_cast<std::int64_t>(n));
    l.bits(2, {}).bits(2, {}).put<std::uint64_t>(3);
    l.put<std::uint64_t>(0).put<std::uint64_t>(n).put<std::uint64_t>(n + 8 * n);
    for (const auto f : flags) {
        l.put<std::uint8_t>(f);
    }
    for (const auto v : values) {
        l.put<std::int64_t>(v);
    }
    return std::move(l.bytes);
}

nd::array pairs_of(const std::vector<std::uint8_t>& flags, const std::vector<std::int64_t>& values)
{
    std::vector<std::pair<std::string, nd::array>> columns;
    columns.emplace_back("is_null", bools_of(flags));
    columns.emplace_back("value", longs_of(values));
    return nd::impl::make_dictionary_rows(std::move(columns), flags.size());
}

void expect_pairs(const nd::array& a, const std::vector<std::uint8_t>& flags, const std::vector<std::int64_t>& values)
{
    ASSERT_EQ(a.dtype(), nd::dtype::object);
    ASSERT_EQ(a.shape()[0], static_cast<std::int64_t>(flags.size()));
    for (std::size_t i = 0; i < flags.size(); ++i) {
        SCOPED_TRACE(i);
        const nd::dict d = nd::element_at(a[i], 0);
        EXPECT_EQ(d.at("is_null").value<bool>(0), flags[i] != 0);
        EXPECT_EQ(d.at("value").value<std::int64_t>(0), values[i]);
    }
}

TEST(columnar_rows_serialize, rows_held_as_columns_read_and_are_written_as_their_columns)
{
    const std::vector<std::uint8_t> flags = {0, 1, 0, 0, 1};
    const std::vector<std::int64_t> values = {5, 0, -7, 1LL << 40, 0};
    const nd::array rows = pairs_of(flags, values);
    expect_pairs(rows, flags, values);

    nd::byte_vector bytes;
    nd::serialize_array(rows, bytes, true);
    ASSERT_EQ(bytes, pairs_layout(flags, values));
    const nd::array back = nd::deserialize_array(base::read_buffer::adopt(std::move(bytes)));
    expect_pairs(back, flags, values);

    // A range of either, the body made here or the one read back, is
    // written as its columns cut to the range.
    for (const nd::array* source : {&rows, &back}) {
        nd::byte_vector cut;
        nd::serialize_array(nd::range(*source, 1, 4), cut, true);
        EXPECT_EQ(cut, pairs_layout({1, 0, 0}, {0, -7, 1LL << 40}));
    }
}

TEST(columnar_rows_serialize, rows_of_columns_of_another_length_are_refused)
{
    std::vector<std::pair<std::string, nd::array>> columns;
    columns.emplace_back("is_null", bools_of({0, 1}));
    columns.emplace_back("value", longs_of({1, 2, 3}));
    EXPECT_THROW(nd::impl::make_dictionary_rows(std::move(columns), 2), nd::invalid_operation);
}

} // namespace
