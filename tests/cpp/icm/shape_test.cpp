/*
 * Checks how a shape picks its kind from its extents and what follows from that: size, volume,
 * text, equality and who owns the extents. Up to three extents have kinds of their own, and four
 * or more go to a heap vector that copies share. A lone -2 is the marker for an unknown shape,
 * while -1 is an unknown extent printed as None. The main table builds each shape through several
 * constructors and requires equal results.
 */
#include "icm/shape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace {

std::string text_of(const icm::shape& s)
{
    std::ostringstream os;
    os << s;
    return os.str();
}

// ndim is the size() expected, which is 0 for the unknown shape even though one extent was passed
// in.
struct shape_case {
    std::vector<std::int64_t> extents;
    icm::shape::kind_type kind;
    std::size_t ndim;
    std::int64_t volume;
    const char* text;
};

TEST(shape, kinds_volume_and_text_follow_the_extents)
{
    // The volume is the plain product, markers included: {3, -1} gives -3 and {-2, 3} gives -6.
    // Next to another extent, -2 is just a number. The last case multiplies to 2^51, which would
    // not fit a 32-bit product.
    const std::vector<shape_case> cases = {
        {{}, icm::shape::scalar_kind, 0, 1, "()"},
        {{-2}, icm::shape::dynamic_kind, 0, 1, "(unknown)"},
        {{5}, icm::shape::one_kind, 1, 5, "(5)"},
        {{-1}, icm::shape::one_kind, 1, -1, "(None)"},
        {{3, -1}, icm::shape::two_kind, 2, -3, "(3, None)"},
        {{-2, 3}, icm::shape::two_kind, 2, -6, "(-2, 3)"},
        {{2, 3, 4}, icm::shape::three_kind, 3, 24, "(2, 3, 4)"},
        {{2, 3, 4, 5}, icm::shape::heap_kind, 4, 120, "(2, 3, 4, 5)"},
        {{1 << 20, 1 << 20, 1 << 10, 2},
         icm::shape::heap_kind,
         4,
         std::int64_t{1} << 51,
         "(1048576, 1048576, 1024, 2)"},
    };
    for (const auto& c : cases) {
        const icm::shape s(std::span<const std::int64_t>(c.extents));
        SCOPED_TRACE(c.text);
        EXPECT_EQ(s.kind(), c.kind);
        EXPECT_EQ(s.size(), c.ndim);
        EXPECT_EQ(s.volume(), c.volume);
        EXPECT_EQ(text_of(s), c.text);
        EXPECT_EQ(s.to_string(), c.text);
        // Scalar and unknown shapes hold no extents, so data() is null and index 0 still answers
        // 0.
        if (c.ndim == 0) {
            EXPECT_EQ(s.data(), nullptr);
            EXPECT_EQ(s[0], 0);
        } else {
            EXPECT_EQ(std::vector<std::int64_t>(s.begin(), s.end()), c.extents);
        }
        // The other constructors give the same shape.
        EXPECT_EQ(icm::shape::from_extents(c.extents.data(), c.extents.size()), s);
        EXPECT_EQ(icm::shape::from_range(c.extents.data(), c.extents.data() + c.extents.size()), s);
        std::vector<std::int32_t> narrow(c.extents.begin(), c.extents.end());
        // The case of volume 2^51 is left out of the 32-bit comparison; the others all take part.
        if (c.volume < (std::int64_t{1} << 31)) {
            EXPECT_EQ(icm::shape::from_dims(narrow), s);
        }
    }
}

TEST(shape, default_is_scalar_with_volume_one)
{
    const icm::shape s;
    EXPECT_EQ(s.kind(), icm::shape::scalar_kind);
    EXPECT_EQ(s.size(), 0U);
    EXPECT_EQ(s.volume(), 1);
    EXPECT_EQ(s.stride0(), 1);
}

TEST(shape, unsigned_extents_never_make_the_dynamic_marker)
{
    // As a signed 32-bit number these bits are -2, the unknown marker. Widening must keep the
    // value 4294967294 and a shape of one extent.
    const std::vector<std::uint32_t> extents = {0xFFFFFFFEu};
    const icm::shape s{std::span<const std::uint32_t>(extents)};
    EXPECT_EQ(s.kind(), icm::shape::one_kind);
    EXPECT_EQ(s[0], 0xFFFFFFFEll);
}

TEST(shape, equality_needs_same_kind_and_extents)
{
    struct eq_case {
        icm::shape a;
        icm::shape b;
        bool equal;
    };
    // A scalar and the unknown shape both have size 0, so comparing extents alone would call them
    // equal; the kind has to match too.
    const std::vector<eq_case> cases = {
        {icm::shape{}, icm::shape{}, true},
        {icm::shape::dynamic(), icm::shape{-2}, true},
        {icm::shape{}, icm::shape::dynamic(), false},
        {icm::shape{3}, icm::shape{3}, true},
        {icm::shape{3}, icm::shape{4}, false},
        {icm::shape{-1}, icm::shape{-1}, true},
        {icm::shape{-1}, icm::shape{5}, false},
        {icm::shape{2, 3}, icm::shape{2, 3, 1}, false},
        {icm::shape{1, 2, 3, 4}, icm::shape{1, 2, 3, 4}, true},
        {icm::shape{1, 2, 3, 4}, icm::shape{1, 2, 3, 5}, false},
        {icm::shape{1, 2, 3, 4}, icm::shape{1, 2, 3, 4, 5}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
        // Both orders are tried because equality must be symmetric.
        EXPECT_EQ(c.b == c.a, c.equal) << c.b << " vs " << c.a;
    }
}

TEST(shape, from_range_takes_a_run_of_another_shapes_extents)
{
    const icm::shape source{7, -2, -1, 3, 4, 5};
    struct range_case {
        std::size_t first;
        std::size_t last;
        icm::shape expected;
    };
    // The kind comes from the run taken, not from the source: the run 1..2 is a lone -2 and so
    // unknown, while 0..2 keeps the same -2 as an ordinary extent. An empty run is a scalar.
    const std::vector<range_case> cases = {
        {0, 0, icm::shape{}},
        {1, 2, icm::shape::dynamic()},
        {2, 3, icm::shape{-1}},
        {0, 2, icm::shape{7, -2}},
        {1, 4, icm::shape{-2, -1, 3}},
        {1, 5, icm::shape{-2, -1, 3, 4}},
        {0, 6, source},
    };
    for (const auto& c : cases) {
        const auto s = icm::shape::from_range(source.begin() + c.first, source.begin() + c.last);
        EXPECT_EQ(s, c.expected) << c.first << ".." << c.last;
        EXPECT_EQ(s.kind(), c.expected.kind());
    }
    // A heap result owns a vector of its own.
    const auto tail = icm::shape::from_range(source.begin() + 1, source.begin() + 5);
    EXPECT_NE(tail.data(), source.data() + 1);
    // The volume of a run is half open: extents 1 and 2 give -2 * -1 = 2.
    EXPECT_EQ(source.volume(1, 3), 2);
    EXPECT_EQ(source.stride0(), -2 * -1 * 3 * 4 * 5);
}

TEST(shape, heap_extents_are_shared_by_copies_and_taken_by_moves)
{
    icm::shape a{1, 2, 3, 4};
    const icm::shape b = a;
    // Equal pointers show that the copy shares the vector instead of duplicating it.
    EXPECT_EQ(a.data(), b.data());
    icm::shape c = std::move(a);
    EXPECT_EQ(c.data(), b.data());
    // The moved-from shape has to let go of the vector, or two owners would remain where the move
    // should leave one.
    EXPECT_EQ(a.data(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.size(), 0U);      // NOLINT(bugprone-use-after-move)
    icm::shape d{9};
    // d goes from one inline extent to the shared vector and then back to two inline extents.
    // Letting go of its share must leave c and b intact.
    d = c;
    EXPECT_EQ(d, b);
    d = icm::shape{5, 6};
    EXPECT_EQ(d, (icm::shape{5, 6}));
    EXPECT_EQ(c, b);
}

} // namespace
