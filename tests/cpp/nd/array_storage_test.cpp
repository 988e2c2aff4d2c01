/*
 * Checks how an array keeps its contents: nothing at all, a short value or small holder inside the
 * object, or a holder on the heap shared between copies. The kinds defined here cover the range of
 * what a holder may offer, from the bare minimum through the optional members to rows of uneven
 * length. The tests wrap them with make_holder and then go through the array or straight to its
 * holder, since the two can behave differently for the same operation. Exception texts are
 * compared word for word.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace {

// A kind with only the members every kind must define: rows 0..n-1, each an
// int32 scalar equal to its index.
struct counting_kind {
    std::int64_t rows;

    icm::shape shape() const { return icm::shape{rows}; }
    // The element is its own index converted to U, with no bounds check.
    template <typename U>
    U raw(std::uint64_t i) const
    {
        return static_cast<U>(i);
    }
    // Returns an int32 because counting() declares that dtype for the whole array.
    nd::array subscript(std::uint64_t i) const { return nd::array(static_cast<std::int32_t>(i)); }
};

// The same rows, with enough members to need the shared heap storage.
struct wide_counting_kind : counting_kind {
    // Three more int64 values raise the size from 8 to 32 bytes, which is what moves this kind
    // from inline to heap storage.
    std::int64_t padding[3] = {};
};

// A kind defining optional members: each answers something recognisable.
struct full_kind {
    std::uint8_t byte = 7;

    icm::shape shape() const { return icm::shape{1}; }
    // The span points into the kind object itself, so it is valid for as long as the holder that
    // contains this object.
    std::span<const std::uint8_t> data() const { return {&byte, 1}; }
    template <typename U>
    U raw(std::uint64_t) const
    {
        return byte;
    }
    nd::array subscript(std::uint64_t) const { return nd::array(byte); }
    // Answers the distance b - a, which shows that both bounds arrived in the right order:
    // range(2, 5) gives 3.
    nd::array range(std::uint64_t a, std::uint64_t b) const { return nd::array(static_cast<std::uint64_t>(b - a)); }
    nd::array eval() const { return nd::array(1.5); }
    void copy_data(std::span<std::uint8_t> d) const { d[0] = byte; }
    template <typename V>
    nd::array stride(icm::index_mapping_t<V>&&) const
    {
        // Reports the width of the index type, so the caller can tell which instantiation was
        // reached.
        return nd::array(static_cast<std::int64_t>(sizeof(V)));
    }
    // The view refers to the caller's bits, so setting bit 0 here is visible after the call
    // returns.
    void nonzero(icm::bit_vector_view bits) const { bits.set(0); }
    nd::dict dict_at(std::uint64_t) const { return nd::dict(); }
};

nd::array counting(std::int64_t rows)
{
    // The first three arguments are the rank, dtype and flags. The rank of 1 has to agree with the
    // one extent that counting_kind::shape returns.
    return nd::array::make_holder<counting_kind>(1, nd::dtype::int32, 0, counting_kind{rows});
}

// Turns the outcome of a call into a string. A call that does not throw yields a marker text, so a
// comparison with an expected message fails instead of passing unnoticed.
std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(array_storage, default_array_is_null)
{
    const nd::array a;
    EXPECT_EQ(a.mode(), nd::array::storage_mode::null);
    EXPECT_EQ(a.dtype(), nd::dtype::unknown);
    EXPECT_EQ(a.ndim(), 0);
    EXPECT_EQ(a.flags(), 0);
    // Wrapping the calls as functions lets one loop check that they all report the same null-array
    // text.
    const std::function<void()> uses[] = {
        [&] { (void)a.shape(); }, [&] { (void)a.data(); }, [&] { (void)a.begin(); },
        [&] { (void)a[0]; },      [&] { (void)a.size(); },
    };
    for (const auto& use : uses) {
        EXPECT_EQ(message_of(use), "Invalid Operation: Null array");
    }
    const nd::array copy = a;
    EXPECT_TRUE(copy.is_null());
}

TEST(array_storage, inline_values_up_to_23_bytes)
{
    // The lengths cover the empty string and the upper limit of 23 bytes; the 24-byte string after
    // the loop is the first to be refused.
    for (std::size_t length : {0u, 1u, 16u, 23u}) {
        const std::string text(length, 'x');
        const auto a = nd::array::inline_value(nd::dtype::str, text);
        EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_value);
        EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
        // For a str value the volume counts its bytes, not one string.
        EXPECT_EQ(a.volume(), length);
        const nd::array copy = a;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data().data()), copy.data().size()), text);
        // The bytes live inside each array object, so a copy has its own at another address.
        EXPECT_NE(copy.data().data(), a.data().data());
    }
    EXPECT_THROW((void)nd::array::inline_value(nd::dtype::str, std::string(24, 'x')), nd::invalid_operation);
}

TEST(array_storage, inline_scalar)
{
    const nd::array a(2.5f);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_value);
    EXPECT_EQ(a.dtype(), nd::dtype::float32);
    EXPECT_TRUE(a.shape().empty());
    EXPECT_EQ(a.data().size(), 4u);
    EXPECT_EQ(a.volume(), 1u);
    // The float32 is converted on reading; 2.5 is exact in both types, which allows plain
    // equality.
    EXPECT_EQ(a.value<double>(0), 2.5);
    EXPECT_EQ(message_of([&] { (void)a[0]; }), "Invalid Operation: Can't subscript scalar array.");
    EXPECT_EQ(message_of([&] { (void)a.begin(); }), "Invalid Operation: Can't iterate over scalar array.");
    EXPECT_EQ(message_of([&] { (void)a.size(); }), "Invalid Operation: Can't get size of scalar array.");
    const nd::array i128(static_cast<__int128>(5));
    // Sixteen bytes stay within the 23-byte inline limit.
    EXPECT_EQ(i128.data().size(), 16u);
}

TEST(array_storage, small_kinds_live_inline_and_copies_are_independent)
{
    const auto a = counting(4);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    // The holder begins at the address of the array itself. A pointer to it therefore must not be
    // used once that array has been moved from, reassigned or destroyed.
    EXPECT_EQ(reinterpret_cast<const void*>(a.holder()), reinterpret_cast<const void*>(&a));
    const nd::array copy = a;
    EXPECT_EQ(copy.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_NE(copy.holder(), a.holder());
    EXPECT_EQ(copy.size(), 4u);
    EXPECT_EQ(copy[3].value<int>(0), 3);
}

TEST(array_storage, large_kinds_share_one_heap_implementation)
{
    // The inner braces initialise the counting_kind base with 5 rows, and padding keeps its
    // default.
    auto a = nd::array::make_holder<wide_counting_kind>(1, nd::dtype::int32, 0, wide_counting_kind{{5}});
    EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
    auto copy = std::make_unique<nd::array>(a);
    EXPECT_EQ(copy->holder(), a.holder());
    EXPECT_EQ(a.use_count(), 2);
    // Remembered before the original lets go, to check that the implementation stays where it is
    // for the remaining owner.
    const auto* shared = a.holder();
    // Assigning a null array drops one of the two references; the copy then owns the
    // implementation alone.
    a = nd::array();
    EXPECT_EQ(copy->use_count(), 1);
    EXPECT_EQ(copy->holder(), shared);
    EXPECT_EQ(copy->size(), 5u);
    EXPECT_EQ((*copy)[4].value<int>(0), 4);
}

TEST(array_storage, moved_from_arrays_are_null)
{
    // One source for each non-null storage mode: inline value, inline holder and shared holder.
    const nd::array sources[] = {
        nd::array(std::int64_t{9}),
        counting(3),
        nd::array::make_holder<wide_counting_kind>(1, nd::dtype::int32, 0, wide_counting_kind{{3}}),
    };
    for (const auto& source : sources) {
        // Works on a copy, because the source is still needed for the volume comparison after two
        // moves.
        nd::array a = source;
        const auto mode = a.mode();
        nd::array b = std::move(a);
        EXPECT_EQ(b.mode(), mode);
        // Reading the moved-from array is intended here: a move must leave null behind, not merely
        // some unspecified state.
        EXPECT_TRUE(a.is_null());
        EXPECT_EQ(message_of([&] { (void)a.shape(); }), "Invalid Operation: Null array");
        nd::array c;
        c = std::move(b);
        EXPECT_EQ(c.mode(), mode);
        EXPECT_EQ(c.volume(), source.volume());
        // Self-assignment must keep the contents. An assignment that released the old contents
        // before taking the new ones would lose them here.
        c = c;
        EXPECT_EQ(c.mode(), mode);
    }
}

TEST(array_storage, holder_defaults_throw_their_texts)
{
    const auto a = counting(2);
    // Calls through h reach the holder's own members without any fallback that the array may add.
    const auto& h = *a.holder();
    icm::bit_vector bits(8);
    std::uint8_t byte = 0;
    struct default_case {
        std::function<void()> call;
        const char* text;
    };
    const default_case cases[] = {
        {[&] { (void)h.data(); }, "data() method is not implemented for this array."},
        {[&] { (void)a.data(); }, "data() method is not implemented for this array."},
        {[&] { (void)h.dict_at(0); }, "Can't convert array value to dict."},
        {[&] { (void)a.value<nd::dict>(0); }, "Can't convert array value to dict."},
        {[&] { (void)h.begin(); }, "begin() method is not implemented for this array."},
        {[&] { (void)h.end(); }, "end() method is not implemented for this array."},
        {[&] { (void)h.range(0, 1); }, "range() method is not implemented for this array."},
        {[&] { (void)h.eval(); }, "eval() method is not implemented for this array."},
        {[&] {
             h.copy_data({&byte, 1});
         },
         "copy_data(std::span<uint8_t>) method is not implemented for this array."},
        {[&] { (void)h.stride(icm::index_mapping_t<long>::trivial(1)); },
         "stride(icm::index_mapping_t<V>&&) method is not implemented for this array."},
        {[&] { (void)h.stride(icm::index_mapping_t<int>::trivial(1)); },
         "stride(icm::index_mapping_t<V>&&) method is not implemented for this array."},
        {[&] { h.nonzero(icm::bit_vector_view(&bits, 0, 1, 8)); },
         "nonzero(icm::bit_vector_view) method is not implemented for this array."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.text;
        } catch (const nd::invalid_operation& e) {
            // The table holds just the part that differs; the exception type puts the common
            // prefix in front.
            EXPECT_EQ(std::string(e.what()), std::string("Invalid Operation: ") + c.text);
        }
    }
}

TEST(array_storage, members_of_the_kind_replace_the_defaults)
{
    const auto a = nd::array::make_holder<full_kind>(1, nd::dtype::uint8, 0, full_kind{});
    const auto& h = *a.holder();
    EXPECT_EQ(a.data().size(), 1u);
    EXPECT_EQ(h.range(2, 5).value<int>(0), 3);
    EXPECT_EQ(h.eval().value<double>(0), 1.5);
    // Starts at 0, so the 7 found afterwards can only have come from copy_data.
    std::uint8_t byte = 0;
    h.copy_data({&byte, 1});
    EXPECT_EQ(byte, 7);
    // The results 8 and 4 are the sizes of long and int, which shows that the two index types
    // reach separate instantiations of stride.
    EXPECT_EQ(h.stride(icm::index_mapping_t<long>::trivial(1)).value<int>(0), 8);
    EXPECT_EQ(h.stride(icm::index_mapping_t<int>::trivial(1)).value<int>(0), 4);
    icm::bit_vector bits(8);
    h.nonzero(icm::bit_vector_view(&bits, 0, 1, 8));
    EXPECT_TRUE(icm::bit_vector_view(&bits, 0, 1, 8).test(0));
    // The kind answers with a dict that has no holder, where the default would have thrown.
    EXPECT_FALSE(h.dict_at(0).has_holder());
}

TEST(array_storage, iteration_falls_back_to_subscripts)
{
    // counting_kind defines no begin(), so calling it on the holder throws; the array supplies an
    // iterator that uses subscript instead.
    const auto a = counting(3);
    auto it = a.begin();
    const auto end = a.end();
    EXPECT_EQ(it.kind(), nd::iterator::kind_type::heap_holder);
    std::vector<int> seen;
    for (; !(it == end); ++it) {
        seen.push_back((*it).value<int>(0));
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(end - a.begin(), 3);
    const auto other = counting(3);
    // The two arrays have equal contents but separate holders, and iterators over them must not
    // compare equal.
    EXPECT_FALSE(a.begin() == other.begin());
}

// Rows of differing lengths, each a contiguous float32 run.
struct ragged_kind {
    // Shared with the row arrays that subscript returns, so a row keeps the data alive after the
    // outer array is gone.
    std::shared_ptr<const std::vector<std::vector<float>>> rows;

    icm::shape shape() const { return icm::shape{static_cast<std::int64_t>(rows->size())}; }
    template <typename U>
    U raw(std::uint64_t) const
    {
        // Returns a constant, so the correct values in the test below prove that reads go through
        // the rows and not through this method.
        return 0;
    }
    nd::array subscript(std::uint64_t i) const
    {
        const auto& row = (*rows)[i];
        // Passes the owner of the memory, the row's bytes, its shape and its dtype. A float takes
        // 4 bytes, so the row of three spans 12.
        return nd::impl::make_span_array({rows,
                                          {reinterpret_cast<const std::uint8_t*>(row.data()), row.size() * 4},
                                          icm::shape{static_cast<std::int64_t>(row.size())},
                                          nd::dtype::float32});
    }
};

TEST(array_storage, dynamic_shape_volume_and_values_walk_the_rows)
{
    // The empty row in the middle has to be stepped over without consuming an index.
    auto rows =
        std::make_shared<const std::vector<std::vector<float>>>(std::vector<std::vector<float>>{{1, 2}, {}, {3, 4, 5}});
    const auto a =
        nd::array::make_holder<ragged_kind>(1, nd::dtype::float32, nd::array::flag_dynamic_shape, ragged_kind{rows});
    // The volume is the sum of the row lengths, 2 + 0 + 3, although the outer shape states 3 rows.
    EXPECT_EQ(a.volume(), 5u);
    EXPECT_FALSE(a.empty());
    const float expected[] = {1, 2, 3, 4, 5};
    for (std::uint64_t i = 0; i < 5; ++i) {
        // Index 2 passes the two elements of row 0 and the empty row 1, and reads 3 at the start
        // of row 2.
        EXPECT_EQ(a.value<float>(i), expected[i]);
    }
    EXPECT_THROW((void)a.value<float>(5), nd::index_out_of_bounds);
}

TEST(array_storage, element_count_and_emptiness)
{
    EXPECT_EQ(counting(0).volume(), 0u);
    EXPECT_TRUE(counting(0).empty());
    EXPECT_FALSE(counting(2).empty());
    EXPECT_TRUE(nd::array::inline_value(nd::dtype::str, "").empty());
}

TEST(normalize_index, table)
{
    struct row {
        std::int64_t i, n, expected;
    };
    // Negative indices count from the end: -1 with three elements becomes 2, and -3 becomes 0.
    for (const auto& r : {row{0, 3, 0}, row{2, 3, 2}, row{-1, 3, 2}, row{-3, 3, 0}}) {
        EXPECT_EQ(nd::normalize_index(r.i, r.n), r.expected);
    }
    EXPECT_EQ(message_of([] { (void)nd::normalize_index(3, 3); }),
              "Index 3 is out of range. Allowed range is from -3 to 2.");
    EXPECT_EQ(message_of([] { (void)nd::normalize_index(-4, 3); }),
              "Index -4 is out of range. Allowed range is from -3 to 2.");
    // With no elements there is no valid index, so even 0 is refused.
    EXPECT_THROW((void)nd::normalize_index(0, 0), std::out_of_range);
}

} // namespace
