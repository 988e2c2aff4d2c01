/*
 * Checks arrays laid out over one block of bytes, the range wrapper that works over other arrays,
 * and the iterators that walk them. Many tests note the address of the first byte before moving a
 * buffer or vector into an array, then compare the offset and length of later views with it, so a
 * hidden copy shows up as a wrong address. Others check how raw bit reads differ from converted
 * values, how shapes follow from byte counts and ranges, and which requests are refused. Expected
 * numbers mostly come from fill patterns in which a value reveals its own position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// Each byte equals its own offset, so a value read back tells where it was read from; past 255 the
// uint8_t counter wraps to 0.
base::read_buffer counting_bytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return base::read_buffer::adopt(std::move(bytes));
}

// Turns a shape into a plain vector, which gtest can compare and print extent by extent.
std::vector<std::int64_t> extents(const icm::shape& s)
{
    return {s.begin(), s.end()};
}

// Where a view's bytes lie inside the bytes they were cut from.
struct span_at {
    std::ptrdiff_t offset;
    std::size_t length;
};

// The subtraction has a meaning only when both pointers lie in the same block, so base must be the
// start of the bytes the view was cut from.
span_at locate(const nd::array& view, const std::uint8_t* base)
{
    const auto d = view.data();
    return {d.data() - base, d.size()};
}

TEST(buffer_array, shape_follows_the_byte_count)
{
    struct row {
        std::size_t bytes;
        nd::dtype d;
        std::int64_t elements;
    };
    // The element count is the byte count divided by the element size, rounded down: 10 bytes of
    // int32 give 2 elements with 2 bytes left over, and 3 bytes are too few for one int128. For
    // bytes and str each byte counts as one element.
    for (const auto& r : {row{10, nd::dtype::int32, 2}, row{5, nd::dtype::bytes, 5}, row{16, nd::dtype::float64, 2},
                          row{7, nd::dtype::str, 7}, row{3, nd::dtype::int128, 0}}) {
        const auto a = nd::make_buffer_array(counting_bytes(r.bytes), r.d);
        EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
        EXPECT_EQ(a.ndim(), 1);
        EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
        EXPECT_EQ(extents(a.shape()), std::vector<std::int64_t>{r.elements}) << nd::dtype_name(r.d);
    }
    EXPECT_THROW((void)nd::make_buffer_array(counting_bytes(4), nd::dtype::unknown), nd::unknown_dtype);
}

TEST(buffer_array, subscripts_are_views_of_the_same_bytes)
{
    auto buffer = counting_bytes(10);
    // Taken before the move, as the buffer is given up to the array on the next line.
    const auto* base = buffer.data();
    const auto ints = nd::make_buffer_array(std::move(buffer), nd::dtype::int32);
    const auto one = ints[1];
    EXPECT_EQ(one.ndim(), 0);
    EXPECT_EQ(locate(one, base).offset, 4);
    EXPECT_EQ(locate(one, base).length, 4u);
    // Element 1 covers bytes 4 to 7, which hold 4, 5, 6 and 7; read with the lowest byte first
    // they make 0x07060504.
    EXPECT_EQ(one.value<std::uint32_t>(0), 0x07060504u);

    auto five = counting_bytes(5);
    const auto* five_base = five.data();
    const auto bytes = nd::make_buffer_array(std::move(five), nd::dtype::bytes);
    const auto third = bytes[3];
    EXPECT_EQ(third.dtype(), nd::dtype::bytes);
    EXPECT_EQ(locate(third, five_base).offset, 3);
    EXPECT_EQ(locate(third, five_base).length, 1u);
}

TEST(buffer_array, raw_reads_are_bit_patterns_not_conversions)
{
    const double values[] = {1.0, -2.0};
    auto a = nd::make_buffer_array(
        base::read_buffer::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(values), sizeof(values))),
        nd::dtype::float64);
    std::uint64_t bits;
    std::memcpy(&bits, &values[0], 8);
    // The index of a raw read counts units of the width being read, not elements of the array.
    // Unit 1 of 32 bits is therefore the upper half of the first double, while unit 1 of 64 bits
    // is the whole second double. Only value() takes the dtype into account and converts -2.0 to
    // -2.
    EXPECT_EQ(a.raw_u32(1), static_cast<std::uint32_t>(bits >> 32));
    EXPECT_EQ(a.raw_u64(1), std::bit_cast<std::uint64_t>(-2.0));
    EXPECT_EQ(a.value<int>(1), -2);
}

TEST(adapt_buffer, shaped_views_sub_arrays_and_ranges)
{
    auto buffer = counting_bytes(12);
    const auto* base = buffer.data();
    // The 12 bytes are exactly 2 * 3 elements of 2 bytes.
    const auto a = nd::adapt_buffer(std::move(buffer), icm::shape{2, 3}, nd::dtype::uint16);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(a.ndim(), 2);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(a.data().data(), base);

    struct view_case {
        nd::array view;
        std::ptrdiff_t offset;
        std::size_t length;
        std::vector<std::int64_t> shape;
    };
    // A row takes 3 * 2 = 6 bytes, so a[1] starts at 6 and a[1][2] at 6 + 2 * 2 = 10. A subscript
    // drops the leading axis while a range keeps it: a[0] and range(0, 1) cover the same bytes but
    // have shapes {3} and {1, 3}. The empty range(1, 1) still keeps its offset and its row length.
    const view_case views[] = {
        {a[0], 0, 6, {3}},
        {a[1], 6, 6, {3}},
        {a.holder()->range(0, 1), 0, 6, {1, 3}},
        {a.holder()->range(0, 2), 0, 12, {2, 3}},
        {a.holder()->range(1, 1), 6, 0, {0, 3}},
        {a[1][2], 10, 2, {}},
        {a.holder()->range(1, 2)[0], 6, 6, {3}},
    };
    for (std::size_t k = 0; k < std::size(views); ++k) {
        SCOPED_TRACE(k);
        const auto& v = views[k];
        EXPECT_EQ(v.view.dtype(), nd::dtype::uint16);
        EXPECT_EQ(v.view.mode(), nd::array::storage_mode::shared_holder);
        EXPECT_EQ(locate(v.view, base).offset, v.offset);
        EXPECT_EQ(locate(v.view, base).length, v.length);
        EXPECT_EQ(extents(v.view.shape()), v.shape);
    }
    // The last element is made of bytes 10 and 11, that is 0x0A and 0x0B, with the lower byte
    // first.
    EXPECT_EQ(a[1][2].value<std::uint16_t>(0), 0x0B0A);
}

TEST(adapt_buffer, float32_volume_and_object_dtype)
{
    const float values[] = {1, 2, 3, 4};
    auto buffer = base::read_buffer::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(values), 16));
    const auto* base = buffer.data();
    const auto a = nd::adapt_buffer(std::move(buffer), icm::shape{2, 2}, nd::dtype::float32);
    EXPECT_EQ(a.volume(), 4u);
    EXPECT_EQ(a.data().data(), base);
    EXPECT_EQ(a.value<float>(3), 4.0f);

    // With no bytes at all an object array still reports the two dimensions asked for, and it is
    // held inline instead of through a shared holder.
    const auto none = nd::adapt_buffer(base::read_buffer(), icm::shape{2, 3}, nd::dtype::object);
    EXPECT_EQ(none.ndim(), 2);
    EXPECT_EQ(none.dtype(), nd::dtype::object);
    EXPECT_EQ(none.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(none.flags(), 0x22);

    // JSON text becomes one scalar object, so the shape {5} passed in does not survive. The keys
    // come back in the order of the text, b before a, not sorted.
    const auto scalar = nd::adapt_buffer(base::read_buffer::copy_of(std::string_view(R"({"b":1,"a":2})")),
                                         icm::shape{5}, nd::dtype::object);
    EXPECT_EQ(scalar.ndim(), 0);
    EXPECT_EQ(scalar.dtype(), nd::dtype::object);
    EXPECT_EQ(scalar.flags(), nd::array::flag_contiguous);
    const auto keys = scalar.value<nd::dict>(0).keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), (std::vector<std::string>{"b", "a"}));
}

TEST(span_arrays, views_outlive_their_source)
{
    nd::array row;
    const std::uint8_t* base = nullptr;
    {
        auto buffer = counting_bytes(8);
        base = buffer.data();
        const auto a = nd::adapt_buffer(std::move(buffer), icm::shape{2, 4}, nd::dtype::uint8);
        // When the block ends the source array is gone, so this row alone has to keep the bytes
        // alive. It covers bytes 4 to 7, which is why its last value is 7.
        row = a[1];
    }
    EXPECT_EQ(row.data().data(), base + 4);
    EXPECT_EQ(row.value<int>(3), 7);
}

TEST(span_arrays, row_access)
{
    const std::int16_t values[] = {1, 2, 3, 4, 5, 6};
    const auto* base = reinterpret_cast<const std::uint8_t*>(values);
    // The array points straight at the local values, so these must outlive it and every view cut
    // from it.
    const auto span = nd::impl::make_span_array({nullptr, {base, 12}, icm::shape{3, 2}, nd::dtype::int16});
    EXPECT_EQ(span.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(span.ndim(), 2);
    const auto one = span[1];
    EXPECT_EQ(locate(one, base).offset, 4);
    EXPECT_EQ(locate(one, base).length, 4u);
    EXPECT_EQ(extents(one.shape()), std::vector<std::int64_t>{2});
    // The end of a range is excluded: rows 1 and 2 are covered, 2 * 4 = 8 bytes from offset 4,
    // holding 3, 4, 5, 6.
    const auto rows = span.holder()->range(1, 3);
    EXPECT_EQ(locate(rows, base).offset, 4);
    EXPECT_EQ(locate(rows, base).length, 8u);
    EXPECT_EQ(extents(rows.shape()), (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(rows.value<int>(3), 6);
}

TEST(span_arrays, iteration_walks_the_bytes_without_copying)
{
    auto buffer = counting_bytes(24);
    const auto* base = buffer.data();
    const auto a = nd::adapt_buffer(std::move(buffer), icm::shape{3, 2}, nd::dtype::int32);
    auto it = a.begin();
    const auto end = a.end();
    // A contiguous array is walked by a fixed step in bytes, here one row of 2 * 4 = 8, which
    // gives the offsets 0, 8 and 16.
    EXPECT_EQ(it.kind(), nd::iterator::kind_type::strided);
    std::vector<std::ptrdiff_t> offsets;
    for (; !(it == end); ++it) {
        const auto element = *it;
        EXPECT_EQ(extents(element.shape()), std::vector<std::int64_t>{2});
        EXPECT_EQ(element.data().size(), 8u);
        offsets.push_back(element.data().data() - base);
    }
    EXPECT_EQ(offsets, (std::vector<std::ptrdiff_t>{0, 8, 16}));
}

TEST(vector_array_with_shape, views_share_the_values)
{
    icm::vector<double> values{0, 1, 2, 3, 4, 5};
    // Noted before the move so that the checks below can tell a vector that was taken over from
    // one that was copied.
    const auto* base = reinterpret_cast<const std::uint8_t*>(values.data());
    const auto a = nd::impl::make_vector_array_with_shape(std::move(values), icm::shape{2, 3});
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(a.ndim(), 2);
    EXPECT_EQ(a.dtype(), nd::dtype::float64);
    EXPECT_EQ(a.data().data(), base);
    EXPECT_EQ(a.data().size(), 48u);
    EXPECT_EQ(locate(a[1], base).offset, 24);
    EXPECT_EQ(locate(a[1], base).length, 24u);
    EXPECT_EQ(locate(a.holder()->range(0, 2), base).length, 48u);
    // A range may start at the row count itself; it is then empty but keeps the row length of 3.
    EXPECT_EQ(extents(a.holder()->range(2, 2).shape()), (std::vector<std::int64_t>{0, 3}));
    auto it = a.begin();
    ++it;
    EXPECT_EQ((*it).data().data(), base + 24);
    // Copying the array shares the values, so the copy reports the same address.
    const nd::array copy = a;
    EXPECT_EQ(copy.data().data(), base);

    nd::array kept;
    {
        icm::vector<float> scalars{7.5f};
        // An empty shape means a scalar, which holds one element and has no axis to subscript. The
        // result is used after the vector it came from has gone out of scope.
        kept = nd::impl::make_vector_array_with_shape(std::move(scalars), icm::shape());
    }
    EXPECT_EQ(kept.ndim(), 0);
    EXPECT_EQ(kept.value<float>(0), 7.5f);
    EXPECT_THROW((void)kept[0], nd::invalid_operation);
}

TEST(vector_array_with_shape, rows_without_elements_are_still_iterated)
{
    // Rows of zero elements take zero bytes, so addresses alone cannot tell the first row from the
    // end. The walk must still visit three rows.
    const auto a = nd::impl::make_vector_array_with_shape(icm::vector<float>(), icm::shape{3, 0});
    int rows = 0;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        EXPECT_EQ(extents((*it).shape()), std::vector<std::int64_t>{0});
        ++rows;
    }
    EXPECT_EQ(rows, 3);
}

TEST(vector_array_with_shape, string_records_hand_out_their_text)
{
    const std::string texts[] = {"alpha", "a much longer text than twenty-three bytes"};
    // The views only point into texts, so that array must stay alive as long as the elements are
    // read.
    icm::vector<std::string_view> views{texts[0], texts[1]};
    const auto a = nd::impl::make_vector_array_with_shape(std::move(views), icm::shape{2});
    EXPECT_EQ(a.dtype(), nd::dtype::str);
    for (std::uint64_t i = 0; i < 2; ++i) {
        // An element is the text itself and not its record: its data starts at the first character
        // of the original string, and its volume is the length of the text.
        const auto element = a[i];
        EXPECT_EQ(element.dtype(), nd::dtype::str);
        EXPECT_EQ(reinterpret_cast<const char*>(element.data().data()), texts[i].data());
        EXPECT_EQ(element.volume(), texts[i].size());
    }
}

// The 16-byte records of str, bytes and object vectors, as the raw reads
// see them: two 8-byte words per element, never the texts or bytes behind.
template <typename T>
void expect_record_words(const std::vector<T>& records)
{
    icm::vector<T> values(records.begin(), records.end());
    const nd::array a = nd::impl::make_vector_array_with_shape(std::move(values),
                                                               icm::shape{static_cast<std::int64_t>(records.size())});
    // The index arithmetic below assumes 16-byte records, so any other size ends the helper here.
    ASSERT_EQ(sizeof(T), 16u);
    EXPECT_EQ(a.data().size(), 16 * records.size());
    for (std::uint64_t k = 0; k < records.size(); ++k) {
        std::uint64_t words[2];
        std::memcpy(words, &records[k], sizeof words);
        // Record k fills 64-bit words 2k and 2k + 1, starts at 32-bit unit 4k and at byte 16k. For
        // k = 1 these are words 2 and 3, unit 4 and byte 16. The narrower reads see the low part
        // of the first word, as the lowest byte comes first.
        EXPECT_EQ(a.raw_u64(2 * k), words[0]) << k;
        EXPECT_EQ(a.raw_u64(2 * k + 1), words[1]) << k;
        EXPECT_EQ(a.raw_u32(4 * k), static_cast<std::uint32_t>(words[0])) << k;
        EXPECT_EQ(a.raw_u8(16 * k), static_cast<std::uint8_t>(words[0])) << k;
    }
    const nd::array copy = a;
    EXPECT_EQ(copy.data().data(), a.data().data());
    // Raw reads of a record are allowed, but asking for it as a number is refused.
    EXPECT_THROW(static_cast<void>(a.value<int>(0)), nd::non_numeric_dtype);
}

TEST(vector_array_with_shape, record_vectors_read_their_records_as_raw_words)
{
    const std::string texts[] = {"ab", "a text longer than the twenty-three inline bytes"};
    // The default string_view adds the case of a null pointer with length zero.
    expect_record_words<std::string_view>({texts[0], texts[1], std::string_view()});
    static const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
    expect_record_words<std::span<const std::uint8_t>>({{bytes, 5}, {bytes + 1, 2}});
    expect_record_words<nd::dict>({nd::dict(), nd::dict()});
    const nd::array none = nd::impl::make_vector_array_with_shape(icm::vector<std::string_view>(), icm::shape{0});
    EXPECT_EQ(none.data().size(), 0u);
    try {
        static_cast<void>(nd::impl::make_vector_array_with_shape(icm::vector<std::string_view>{texts[0]}, icm::shape{1})
                              .value<double>(0));
        ADD_FAILURE() << "read a text as a number";
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype str is not numeric.");
    }
}

TEST(vector_array, shape_as_array)
{
    struct row {
        std::vector<std::int64_t> shape;
    };
    for (const auto& r : {row{{3, 4, 5}}, row{{}}, row{{1, 2, 3, 4, 5, 6}}}) {
        // One byte is enough even for a shape such as {3, 4, 5}, because the test only asks for
        // the extents and reads no element of the source.
        icm::vector<std::uint8_t> one{0};
        const auto source = nd::impl::make_vector_array_with_shape(
            std::move(one), icm::shape::from_extents(r.shape.data(), r.shape.size()));
        const auto extents_array = nd::shape_as_array(source);
        EXPECT_EQ(extents_array.dtype(), nd::dtype::uint32);
        EXPECT_EQ(extents_array.ndim(), 1);
        EXPECT_EQ(extents_array.mode(), nd::array::storage_mode::inline_holder);
        // There is one entry per dimension, so a scalar source gives an array of length zero and
        // the loop below does not run.
        EXPECT_EQ(extents(extents_array.shape()), std::vector<std::int64_t>{static_cast<std::int64_t>(r.shape.size())});
        for (std::size_t k = 0; k < r.shape.size(); ++k) {
            EXPECT_EQ(extents_array.value<std::int64_t>(k), r.shape[k]);
        }
    }
    EXPECT_THROW((void)nd::shape_as_array(nd::array()), nd::invalid_operation);
}

TEST(vector_array, containers_are_taken_over)
{
    std::vector<std::int32_t> values{1, 2, 3};
    const auto* base = reinterpret_cast<const std::uint8_t*>(values.data());
    const auto a = nd::impl::make_vector_array(std::move(values));
    EXPECT_EQ(a.dtype(), nd::dtype::int32);
    // The same address shows that the heap block of the std::vector was taken over and not copied.
    EXPECT_EQ(a.data().data(), base);
    EXPECT_EQ(locate(a[2], base).offset, 8);
    EXPECT_EQ(a[2].value<int>(0), 3);
}

// The element in row r and column c holds r * columns + c + 0.75. The fraction makes a converted
// read, which drops it, easy to tell from a read of the float's bits.
nd::array grid(std::int64_t rows, std::int64_t columns)
{
    icm::vector<float> values;
    for (std::int64_t k = 0; k < rows * columns; ++k) {
        values.push_back(static_cast<float>(k) + 0.75f);
    }
    return nd::impl::make_vector_array_with_shape(std::move(values), icm::shape{rows, columns});
}

// Offers only a shape, raw reads and subscripts. Having no range of its own, it makes nd::range
// fall back on the wrapper, and its begin() gives a heap_holder iterator.
struct no_range_kind {
    nd::array inner;
    icm::shape shape() const { return inner.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const
    {
        return inner.raw<U>(i);
    }
    nd::array subscript(std::uint64_t i) const { return inner[i]; }
};

TEST(range_array, rows_of_another_array)
{
    const auto inner = grid(10, 4);
    const auto r = nd::impl::make_range_array(inner, 2, 5);
    EXPECT_EQ(r.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(r.ndim(), 2);
    EXPECT_EQ(r.dtype(), nd::dtype::float32);
    EXPECT_EQ(extents(r.shape()), (std::vector<std::int64_t>{3, 4}));
    // Element 5 of the range is its row 1, column 1. The range starts at inner row 2, so this is
    // inner row 3, column 1, element 13, whose value 13.75 converts to 13 on the next line.
    EXPECT_EQ(r.raw_u32(5), inner.raw_u32(3 * 4 + 1));
    EXPECT_EQ(r.value<std::uint32_t>(5), 13u);
    EXPECT_EQ(r[0].data().data(), inner[2].data().data());
    auto it = r.begin();
    EXPECT_EQ((*it).data().data(), inner[2].data().data());
    EXPECT_EQ(r.end() - r.begin(), 3);
    // The wrapper gives out no bytes of its own even though the inner array is contiguous, and its
    // holder cannot cut a further range.
    EXPECT_THROW((void)r.data(), nd::invalid_operation);
    EXPECT_THROW((void)r.holder()->range(0, 1), nd::invalid_operation);

    icm::vector<std::int64_t> line{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto flat =
        nd::impl::make_range_array(nd::impl::make_vector_array_with_shape(std::move(line), icm::shape{10}), 2, 6);
    EXPECT_EQ(extents(flat.shape()), std::vector<std::int64_t>{4});
    EXPECT_EQ(flat[0].value<int>(0), 2);
    EXPECT_EQ(flat.value<int>(3), 5);
}

TEST(range_array, rows_and_elements_outside_the_range_are_refused)
{
    const auto inner = grid(10, 4);
    struct bad_range {
        std::int64_t start;
        std::int64_t end;
    };
    // The inner array has 10 rows. The last pair is empty but starts beyond the end, so it is
    // refused, whereas 10..10 at the end of this test is accepted.
    for (const auto& c : {bad_range{-1, 3}, bad_range{5, 4}, bad_range{0, 11}, bad_range{11, 11}}) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        EXPECT_THROW((void)nd::impl::make_range_array(inner, c.start, c.end), nd::index_out_of_bounds);
    }
    const auto r = nd::impl::make_range_array(inner, 2, 5);
    EXPECT_THROW((void)r[3], nd::index_out_of_bounds);
    // The range has 3 * 4 = 12 elements, so 12 is the first bad index. The inner array does have
    // an element there, 2 * 4 + 12 = 20, so the range must check its own bounds instead of relying
    // on the inner ones.
    EXPECT_THROW((void)r.raw_u32(12), nd::index_out_of_bounds);
    EXPECT_EQ(r.raw_u32(11), inner.raw_u32(4 * 4 + 3));
    EXPECT_EQ(nd::impl::make_range_array(inner, 10, 10).shape()[0], 0);
}

TEST(range_array, range_uses_the_holder_or_wraps)
{
    const auto inner = grid(4, 2);
    const auto own = nd::range(inner, 1, 3);
    // A contiguous array cuts the range itself, so the result still has bytes to show, starting at
    // row 1.
    EXPECT_EQ(own.data().data(), inner[1].data().data());

    const auto plain = nd::array::make_holder<no_range_kind>(2, nd::dtype::float32, 0, no_range_kind{inner});
    const auto wrapped = nd::range(plain, 1, 3);
    EXPECT_EQ(extents(wrapped.shape()), (std::vector<std::int64_t>{2, 2}));
    // Row 1 of a two-column grid begins at element 2, which holds 2.75.
    EXPECT_EQ(wrapped.value<float>(0), 2.75f);
    // Ranges of wrapped ranges add up: row 1 of the wrapper is inner row 2, and its second element
    // is 2 * 2 + 1 = 5, holding 5.75.
    const auto twice = nd::range(wrapped, 1, 2);
    EXPECT_EQ(twice.value<float>(1), 5.75f);
}

TEST(iterator, strided_distance_movement_and_kinds)
{
    auto buffer = counting_bytes(40);
    const auto a = nd::make_buffer_array(std::move(buffer), nd::dtype::int32);
    auto first = a.begin();
    auto later = a.begin();
    // 40 bytes make 10 elements of int32, so ten steps land exactly on the end.
    later += 10;
    EXPECT_TRUE(later == a.end());
    EXPECT_EQ(later - first, 10);
    EXPECT_EQ(first - later, -10);
    auto moved = a.begin();
    moved += 3;
    moved -= 3;
    EXPECT_TRUE(moved == first);
    later += -1;
    EXPECT_EQ(later - first, 9);
    --later;
    // Going back from 10 by one and one again leaves index 8, whose bytes 32 to 35 hold 0x20 to
    // 0x23.
    EXPECT_EQ((*later).value<std::uint32_t>(0), 0x23222120u);

    const auto fallback = nd::array::make_holder<no_range_kind>(1, nd::dtype::int32, 0, no_range_kind{a});
    const auto heap = fallback.begin();
    EXPECT_EQ(heap.kind(), nd::iterator::kind_type::heap_holder);
    // Iterators of different kinds cannot be compared or subtracted; the attempt throws instead of
    // answering false.
    EXPECT_THROW((void)(first == heap), std::bad_variant_access);
    EXPECT_THROW((void)(first - heap), std::bad_variant_access);

    // A default iterator yields a null array when read, and it is not equal even to another
    // default one, so it cannot serve as the end of a loop.
    const nd::iterator empty;
    EXPECT_TRUE((*empty).is_null());
    EXPECT_EQ((*empty).dtype(), nd::dtype::unknown);
    EXPECT_FALSE(empty == nd::iterator());

    // Moving leaves the source in the empty kind, so from here on first no longer points into the
    // buffer.
    nd::iterator taken = std::move(first);
    EXPECT_EQ(first.kind(), nd::iterator::kind_type::empty);
    EXPECT_EQ(taken.kind(), nd::iterator::kind_type::strided);
}

TEST(iterator, over_a_sequence_of_arrays)
{
    const nd::array arrays[] = {nd::array(1), nd::array(2), nd::array(3)};
    // Only a pointer is passed and no length, so the caller has to supply the matching end and
    // keep the arrays alive. Distances count whole arrays.
    auto it = nd::iterator::over_arrays(arrays);
    const auto end = nd::iterator::over_arrays(arrays + 3);
    EXPECT_EQ(end - it, 3);
    ++it;
    EXPECT_EQ((*it).value<int>(0), 2);
    it += 2;
    EXPECT_TRUE(it == end);
}

} // namespace
