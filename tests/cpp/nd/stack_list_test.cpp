/*
 * Checks stacking a list of arrays along their first axis. The pieces are brought to one dtype,
 * then the result is either a fixed stack, whose pieces share a row shape and can be copied out in
 * one go, or a dynamic one, which is read row by row. Most tests note row addresses before the
 * list is moved into the stack and compare them afterwards, which shows that rows are views of the
 * pieces. Others cover iteration, row ranges, ownership of the list and of the extra handle, and
 * the state left by a failed call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::iota;
using nd::testing::iota_of;
using nd::testing::make;
using nd::testing::values_of;

// The exact flags of a fixed stack. A dynamic stack carries flag_dynamic_shape instead.
constexpr std::uint8_t fixed_flags = nd::array::flag_lazy | nd::array::flag_lazy_copy;

struct piece_spec {
    dtype d;
    icm::shape shape;
};

// A null error means that stacking must succeed. Otherwise the text is the whole expected message,
// and d, shape and fixed are not looked at.
struct list_case {
    const char* name;
    std::vector<piece_spec> pieces;
    dtype d;
    icm::shape shape;
    bool fixed;
    const char* error;
};

// Numbers each piece from ten above the start of the one before, so a value shows which piece it
// came from. A piece of more than ten elements would run into the numbers of the next.
icm::vector<nd::array> build(const std::vector<piece_spec>& specs)
{
    icm::vector<nd::array> pieces;
    int first = 0;
    for (const auto& p : specs) {
        pieces.push_back(iota_of(p.d, p.shape, first));
        first += 10;
    }
    return pieces;
}

class stack_list : public ::testing::TestWithParam<list_case> {};

TEST_P(stack_list, settles_one_dtype_and_chooses_the_kind)
{
    const auto& c = GetParam();
    auto pieces = build(c.pieces);
    if (c.error != nullptr) {
        try {
            nd::stack(std::move(pieces));
            // The base exception type is caught because the cases fail with different kinds of
            // error; the text tells them apart.
            FAIL() << "stacking succeeded";
        } catch (const nd::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    const nd::array s = nd::stack(std::move(pieces));
    // A successful call takes the pieces out of the caller's list.
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(s.dtype(), c.d);
    EXPECT_EQ(s.shape(), c.shape);
    // The rank follows the first piece, also in the dynamic cases where a later piece has another
    // rank.
    EXPECT_EQ(s.ndim(), c.pieces.front().shape.size());
    EXPECT_EQ(s.flags(), c.fixed ? fixed_flags : nd::array::flag_dynamic_shape);
}

const char* different = "Invalid Operation: Can't stack arrays with different dtypes.";

// Integers may widen together, and so may floats, but the two families do not mix. A differing row
// shape or an object piece does not fail but gives a dynamic stack, whose shape is the total row
// count followed by the first piece's row shape: {2, 3} with {2, 4} reports {4, 3}. A scalar is
// refused in any position because it has no rows. The case names become part of the test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, stack_list,
    ::testing::Values(
        list_case{"three_floats",
                  {{dtype::float32, {3, 2}}, {dtype::float32, {4, 2}}, {dtype::float32, {1, 2}}},
                  dtype::float32,
                  {8, 2},
                  true,
                  nullptr},
        list_case{"int32_int64", {{dtype::int32, {2, 3}}, {dtype::int64, {4, 3}}}, dtype::int64, {6, 3}, true, nullptr},
        list_case{"many_widen",
                  {{dtype::uint8, {1}}, {dtype::int8, {2}}, {dtype::int32, {1}}, {dtype::boolean, {1}}},
                  dtype::int32,
                  {5},
                  true,
                  nullptr},
        list_case{"uint64_int8", {{dtype::uint64, {2}}, {dtype::int8, {3}}}, dtype::uint64, {5}, true, nullptr},
        list_case{"floats",
                  {{dtype::float16, {1}}, {dtype::bfloat16, {1}}, {dtype::float64, {2}}},
                  dtype::float64,
                  {4},
                  true,
                  nullptr},
        list_case{"int32_object", {{dtype::int32, {2}}, {dtype::object, {3}}}, dtype::int32, {5}, false, nullptr},
        list_case{
            "ragged", {{dtype::float32, {2, 3}}, {dtype::float32, {2, 4}}}, dtype::float32, {4, 3}, false, nullptr},
        list_case{
            "rank", {{dtype::float32, {2, 3}}, {dtype::float32, {2, 3, 1}}}, dtype::float32, {4, 3}, false, nullptr},
        list_case{
            "empty_pieces", {{dtype::int16, {0, 5}}, {dtype::int16, {0, 5}}}, dtype::int16, {0, 5}, true, nullptr},
        list_case{
            "float_int", {{dtype::float32, {2, 3}}, {dtype::int32, {1, 3}}}, dtype::unknown, {}, false, different},
        list_case{"float_str",
                  {{dtype::float32, {2}}, {dtype::str, {3}}},
                  dtype::unknown,
                  {},
                  false,
                  "Cannot cast from type str to type float32"},
        list_case{"scalar_first",
                  {{dtype::int32, {}}, {dtype::int32, {2}}},
                  dtype::unknown,
                  {},
                  false,
                  "Invalid Operation: Can't get size of scalar array."},
        list_case{"scalar_later",
                  {{dtype::int32, {2}}, {dtype::int32, {}}},
                  dtype::unknown,
                  {},
                  false,
                  "Invalid Operation: Can't get size of scalar array."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(stack_list_layout, offsets_rows_and_element_reads)
{
    icm::vector<nd::array> pieces =
        build({{dtype::float32, {3, 2}}, {dtype::float32, {4, 2}}, {dtype::float32, {1, 2}}});
    // These handles are kept because the list is empty after the move, and the addresses below
    // need the pieces.
    const nd::array second = pieces[1];
    const nd::array third = pieces[2];
    const nd::array s = nd::stack(std::move(pieces));
    using kind = nd::impl::vstacked_list_array<float, nd::impl::piece_list>;
    // The pointer form of the cast gives null for any other kind, which the next check turns into
    // a readable failure.
    const auto* holder = dynamic_cast<const nd::array::concrete_holder_<kind>*>(s.holder());
    ASSERT_NE(holder, nullptr);
    // Each offset is the stack row at which a piece begins. The total of 8 rows is not included.
    EXPECT_EQ(std::vector<std::int64_t>(holder->impl().offsets().begin(), holder->impl().offsets().end()),
              (std::vector<std::int64_t>{0, 3, 7}));
    // One row holds two elements, and this stride splits a flat index into a row and a position.
    EXPECT_EQ(holder->impl().stride0(), 2);
    EXPECT_EQ(s[3].data().data(), second[0].data().data());
    EXPECT_EQ(s[7].data().data(), third[0].data().data());
    // Flat element 9 is element 1 of row 4: row 1 of the second piece.
    const float expected = second[1].value<float>(1);
    // 9 / 2 is row 4 with remainder 1, and row 4 less the piece's offset 3 is its row 1. The read
    // returns the float's bits, so they are copied into a float before comparing.
    const std::uint32_t bits = s.raw_u32(9);
    float read;
    std::memcpy(&read, &bits, 4);
    EXPECT_EQ(read, expected);
}

// The pieces of a fixed stack are handed out with the first row of each;
// a stack of the dynamic kind and a plain array have none to hand out.
TEST(stack_list_layout, pieces_of_a_fixed_stack)
{
    icm::vector<nd::array> pieces = build({{dtype::int64, {3}}, {dtype::int64, {0}}, {dtype::int64, {5}}});
    // Taken before the move, as the list no longer holds the pieces afterwards.
    const std::vector<const std::uint8_t*> starts = {pieces[0].data().data(), pieces[2].data().data()};
    const nd::array s = nd::stack(std::move(pieces));
    const auto found = nd::impl::pieces_of_stack(s);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->pieces.size(), 3u);
    // The empty middle piece keeps its place, so its offset equals that of the piece after it.
    EXPECT_EQ(std::vector<std::int64_t>(found->offsets.begin(), found->offsets.end()),
              (std::vector<std::int64_t>{0, 3, 3}));
    EXPECT_EQ(found->pieces[0].data().data(), starts[0]);
    EXPECT_EQ(found->pieces[2].data().data(), starts[1]);

    // Rows of 3 and 4 elements make this stack dynamic.
    EXPECT_FALSE(
        nd::impl::pieces_of_stack(nd::stack(build({{dtype::int64, {2, 3}}, {dtype::int64, {2, 4}}}))).has_value());
    EXPECT_FALSE(nd::impl::pieces_of_stack(iota<std::int64_t>({4})).has_value());
    EXPECT_FALSE(nd::impl::pieces_of_stack(nd::array(std::int64_t{7})).has_value());
}

TEST(stack_list_layout, iteration_skips_empty_pieces_both_ways)
{
    icm::vector<nd::array> pieces = build({{dtype::int32, {2, 5}}, {dtype::int32, {0, 5}}, {dtype::int32, {3, 5}}});
    // The five rows that exist, in stack order. The middle piece adds none.
    std::vector<const std::uint8_t*> expected = {pieces[0][0].data().data(), pieces[0][1].data().data(),
                                                 pieces[2][0].data().data(), pieces[2][1].data().data(),
                                                 pieces[2][2].data().data()};
    const nd::array s = nd::stack(std::move(pieces));
    std::vector<const std::uint8_t*> forward;
    // Stepping from row 1 to row 2 has to pass over the empty piece, not stop on it.
    for (auto it = s.begin(), last = s.end(); !(it == last); ++it) {
        forward.push_back((*it).data().data());
    }
    EXPECT_EQ(forward, expected);

    std::vector<const std::uint8_t*> backward;
    // Walks down from the end, which is one past the last row, so the iterator is decremented
    // before each read. Inserting at the front restores stack order for the comparison.
    auto it = s.end();
    const auto first = s.begin();
    while (!(it == first)) {
        --it;
        backward.insert(backward.begin(), (*it).data().data());
    }
    EXPECT_EQ(backward, expected);

    auto advanced = s.begin();
    // Jumps of several rows must cross the empty piece as well. Five steps reach the end, and
    // three back land on row 2, the first row of the last piece.
    advanced += 5;
    EXPECT_TRUE(advanced == s.end());
    EXPECT_EQ(s.end() - s.begin(), 5);
    advanced -= 3;
    EXPECT_EQ((*advanced).data().data(), expected[2]);
    EXPECT_EQ(s[2].data().data(), expected[2]);
}

TEST(stack_list_layout, leading_empty_piece)
{
    icm::vector<nd::array> pieces = build({{dtype::int32, {0, 5}}, {dtype::int32, {2, 5}}});
    const auto* row0 = pieces[1][0].data().data();
    const nd::array s = nd::stack(std::move(pieces));
    // begin() has to settle on a piece that has rows, here the second, since it is read without a
    // step.
    EXPECT_EQ((*s.begin()).data().data(), row0);
}

TEST(stack_list_layout, eval_and_copy_data_gather_every_piece)
{
    icm::vector<nd::array> pieces;
    // The pieces differ in form, namely a plain array, a stack of its own and an opaque wrapper,
    // so copying cannot rely on each piece having one ready buffer.
    pieces.push_back(make<std::int16_t>({1, 2}, {2}));
    pieces.push_back(nd::stack(make<std::int16_t>({3}, {1}), make<std::int16_t>({4, 5}, {2})));
    pieces.push_back(nd::testing::opaque(make<std::int16_t>({6, 7}, {2})));
    const nd::array s = nd::stack(std::move(pieces));
    const nd::array e = nd::eval(s);
    // Evaluation yields one contiguous array with no lazy flag left.
    EXPECT_EQ(e.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(e.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(values_of<std::int16_t>(e), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7}));
    std::array<std::int16_t, 7> out{};
    // The destination is exactly the size of the result, seven 16-bit elements or 14 bytes.
    nd::impl::copy_array_data(s, reinterpret_cast<std::uint8_t*>(out.data()), sizeof(out));
    EXPECT_EQ(out, (std::array<std::int16_t, 7>{1, 2, 3, 4, 5, 6, 7}));

    // Every element type gives the same rows.
    for (const dtype d :
         {dtype::boolean, dtype::uint8, dtype::uint16, dtype::uint32, dtype::uint64, dtype::int8, dtype::int16,
          dtype::int32, dtype::int64, dtype::float32, dtype::float64, dtype::bfloat16, dtype::float16, dtype::int128}) {
        icm::vector<nd::array> typed;
        typed.push_back(iota_of(d, {2, 2}));
        // The second piece starts at 4, right after the four elements of the first, so the stack
        // must equal a single {3, 2} array numbered from 0.
        typed.push_back(iota_of(d, {1, 2}, 4));
        const nd::array t = nd::eval(nd::stack(std::move(typed)));
        EXPECT_EQ(t.dtype(), d);
        EXPECT_EQ(values_of<double>(t), values_of<double>(iota_of(d, {3, 2}))) << nd::dtype_name(d);
    }
}

TEST(stack_list_layout, failed_checks_leave_the_list_with_the_caller)
{
    icm::vector<nd::array> pieces = build({{dtype::float32, {2, 3}}, {dtype::int32, {1, 3}}});
    auto owner = std::make_shared<int>(7);
    std::shared_ptr<void> handle = owner;
    // std::move only permits the call to take its arguments. The dtype check fails before anything
    // is taken, so both the list and the handle must still be intact afterwards.
    EXPECT_THROW(nd::stack(std::move(pieces), std::move(handle)), nd::invalid_operation);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].dtype(), dtype::int32);
    EXPECT_NE(handle, nullptr);

    // A cast that succeeds replaces the piece in the list.
    icm::vector<nd::array> widened = build({{dtype::int32, {2}}, {dtype::int64, {1}}, {dtype::str, {1}}});
    // The int32 piece was widened to int64 to match the second before the string piece made the
    // call fail. A caller that reuses the list after a failure must expect such changed dtypes.
    EXPECT_THROW(nd::stack(std::move(widened)), nd::invalid_operation);
    EXPECT_EQ(widened[0].dtype(), dtype::int64);
}

TEST(stack_list_layout, empty_and_single_piece_lists)
{
    icm::vector<nd::array> none;
    auto owner = std::make_shared<int>(1);
    std::shared_ptr<void> handle = owner;
    // With no pieces there is nothing for the handle to keep alive, so it stays with the caller.
    const nd::array empty = nd::stack(std::move(none), std::move(handle));
    EXPECT_TRUE(empty.is_null());
    EXPECT_EQ(empty.dtype(), dtype::unknown);
    EXPECT_NE(handle, nullptr);

    icm::vector<nd::array> one;
    // A lone piece needs no stacking and comes back with its value, which is why a scalar is
    // accepted here though longer lists refuse it.
    one.push_back(nd::array(5));
    const nd::array single = nd::stack(std::move(one));
    EXPECT_EQ(single.value<int>(0), 5);
}

TEST(stack_list_layout, owner_lives_as_long_as_the_result)
{
    auto owner = std::make_shared<int>(3);
    std::weak_ptr<int> watch = owner;
    // Declared outside the block so that it outlives both the list and the local handle.
    nd::array s;
    {
        icm::vector<nd::array> pieces = build({{dtype::uint8, {1}}, {dtype::uint8, {2}}});
        // The only strong reference moves from owner to the handle and then into the stack, which
        // leaves the stack alone in keeping the int alive.
        std::shared_ptr<void> handle = std::move(owner);
        s = nd::stack(std::move(pieces), std::move(handle));
    }
    EXPECT_FALSE(watch.expired());
    // Replacing the array drops the last reference, so the int is released at once.
    s = nd::array();
    EXPECT_TRUE(watch.expired());
}

TEST(stack_list_dynamic, rows_of_ragged_pieces)
{
    icm::vector<nd::array> pieces = build({{dtype::float32, {2, 3}}, {dtype::float32, {4, 5}}});
    const nd::array second = pieces[1];
    const nd::array s = nd::stack(std::move(pieces));
    // Two rows plus four give 6. The 3 is the row length of the first piece, although rows 2 to 5
    // have five elements.
    EXPECT_EQ(s.shape(), (icm::shape{6, 3}));
    EXPECT_EQ(s[1].shape(), (icm::shape{3}));
    EXPECT_EQ(s[2].data().data(), second[0].data().data());
    EXPECT_EQ(s[5].data().data(), second[3].data().data());
    // Flat element 7 through the row volume of the first piece: row 2,
    // position 1.
    EXPECT_EQ(s.raw_u32(7), static_cast<std::uint32_t>(second[0].value<float>(1)));
    // Rows of different lengths do not form one block, so the holder can neither evaluate to one
    // nor expose its data.
    EXPECT_THROW(static_cast<void>(s.holder()->eval()), nd::invalid_operation);
    EXPECT_THROW(static_cast<void>(s.holder()->data()), nd::invalid_operation);
    EXPECT_EQ(s.end() - s.begin(), 6);
}

TEST(stack_list_dynamic, null_and_object_pieces_are_let_in)
{
    icm::vector<nd::array> pieces;
    // A dynamic array whose single row is null. Its uint8 dtype takes no part in choosing the
    // common dtype, which comes from the int64 and int32 pieces.
    pieces.push_back(dynamic_of({nd::impl::make_none_array(0, dtype::uint8)}));
    pieces.push_back(iota<std::int64_t>({2}));
    pieces.push_back(iota<std::int32_t>({1}));
    const nd::array s = nd::stack(std::move(pieces));
    EXPECT_EQ(s.dtype(), dtype::int64);
    EXPECT_TRUE(s.is_dynamic());
    EXPECT_TRUE(s[0].is_null_value());
    // Row 3 comes from the int32 piece and must read as the widened dtype.
    EXPECT_EQ(s[3].dtype(), dtype::int64);
}

TEST(stack_list_dynamic, rows_outside_the_stack_are_refused)
{
    icm::vector<nd::array> pieces = build({{dtype::float32, {1}}, {dtype::float32, {1}}});
    const nd::array s = nd::stack(std::move(pieces));
    // Two rows make 2 the first invalid index.
    EXPECT_THROW(static_cast<void>(s[2]), nd::index_out_of_bounds);
}

} // namespace

namespace {

// Ranges of a stack of pieces of one dtype and row shape, including ranges
// that start or end inside a piece, cover one piece, several, or none but a
// piece's part: each keeps the kind that copies piece by piece and holds the
// rows of the whole stack's range (checked against the pieces' own values).
TEST(stack_list_ranges, ranges_keep_the_stacked_kind_and_the_rows_of_the_stack)
{
    // Row counts of the five pieces, which start at stack rows 0, 3, 4, 8 and 10, for 15 rows in
    // all.
    const std::vector<std::vector<std::int64_t>> piece_rows{{3}, {1}, {4}, {2}, {5}};
    for (const bool matrix : {false, true}) {
        icm::vector<nd::array> pieces;
        std::vector<float> expected;
        int first = 0;
        for (const auto& rows : piece_rows) {
            icm::shape shape = matrix ? icm::shape{rows[0], 3} : icm::shape{rows[0]};
            auto piece = iota_of(dtype::float32, shape, first);
            // The expected values are read from the piece before it is moved away, so they do not
            // depend on the stack being tested.
            const auto own = values_of<float>(piece);
            expected.insert(expected.end(), own.begin(), own.end());
            pieces.push_back(std::move(piece));
            // Steps of 100 keep the numbers of the pieces apart, since the largest has 5 * 3 = 15
            // elements.
            first += 100;
        }
        const nd::array stack = nd::stack(std::move(pieces));
        // The ranges are only meaningful for a fixed stack, so the test stops if this one is not.
        ASSERT_EQ(stack.flags() & fixed_flags, fixed_flags);
        const std::uint64_t rows = stack.size();
        const std::size_t row_width = matrix ? 3 : 1;
        // Tries every pair a <= b, including empty ranges. For example [2, 5) takes the last row
        // of the first piece, the whole second piece and the first row of the third, which for
        // single-element rows is 2, 100, 200.
        for (std::uint64_t a = 0; a <= rows; ++a) {
            for (std::uint64_t b = a; b <= rows; ++b) {
                SCOPED_TRACE(testing::Message() << matrix << " [" << a << ", " << b << ")");
                const nd::array part = nd::range(stack, a, b);
                ASSERT_EQ(part.size(), b - a);
                // Row bounds become element bounds by multiplying with the row width.
                const std::vector<float> want(expected.begin() + static_cast<std::ptrdiff_t>(a * row_width),
                                              expected.begin() + static_cast<std::ptrdiff_t>(b * row_width));
                // For an empty range only the size is checked, as there is no row to read.
                if (a < b) {
                    EXPECT_EQ(part.flags() & fixed_flags, fixed_flags);
                    EXPECT_EQ(values_of<float>(nd::eval(part)), want);
                    EXPECT_EQ(part[0].value<float>(0), want[0]);
                    // The last row begins one row width before the end of the expected values.
                    EXPECT_EQ(part[b - a - 1].value<float>(0), want[want.size() - row_width]);
                }
            }
        }
    }
}

} // namespace
