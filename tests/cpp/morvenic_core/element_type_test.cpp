/*
 * Tests an insertion-ordered field list and the element types built on it. The struct_type helper
 * turns a braced list of names and types into a schema scalar wrapped in a type, and the text and
 * equality tests nest and compare its results. Each test builds its own values, so none depends on
 * another having run.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/schema.hpp"
#include "nd/values/type.hpp"

namespace {

// The result of add is dropped, so a name given twice would keep its first type without a failure
// here.
nd::type struct_type(std::initializer_list<std::pair<std::string, nd::type>> fields)
{
    nd::type_schema schema;
    for (const auto& [name, t] : fields) {
        schema.add(name, t);
    }
    return nd::type(nd::make_schema_scalar(std::move(schema)));
}

TEST(schema, keeps_first_definitions_in_insertion_order)
{
    icm::schema<int> s;
    EXPECT_TRUE(s.add("z", 1));
    EXPECT_TRUE(s.add("a", 2));
    // A repeated name returns false and changes nothing: the size stays 2 and s[0] still holds 1,
    // not 3.
    EXPECT_FALSE(s.add("z", 3));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, "z");
    EXPECT_EQ(s[0].second, 1);
    EXPECT_EQ(s.at("a"), 2);
    EXPECT_EQ(s.find("b"), nullptr);
    // find reports a missing name with a null pointer, at by throwing; callers may rely on the
    // exact message, so it is compared too.
    try {
        (void)s.at("b");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    // Many fields: lookups stay right as the field list grows.
    icm::schema<int> big;
    for (int i = 0; i < 1000; ++i) {
        big.add("f" + std::to_string(i), i);
    }
    // Both lookups run on the copy, so copying has to carry the order as well as the names.
    const icm::schema<int> copy = big;
    EXPECT_EQ(copy.at("f777"), 777);
    EXPECT_EQ(copy[999].first, "f999");
}

TEST(element_type, text_forms)
{
    const nd::type nested =
        struct_type({{"x", struct_type({{"p", nd::type(nd::dtype::int32)}, {"q", nd::type(nd::dtype::boolean)}})}});
    // Pairs of produced and expected text. A dimension of -1 prints as None, an unknown rank as
    // (unknown), and a struct without fields as empty text. Passing true indents by four spaces,
    // the same step that nested fields take.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {nd::to_string(nd::type(nd::dtype::float32)), "float32"},
        {nd::to_string(nd::type(nd::dtype::str)), "text"},
        {nd::to_string(nd::type(nd::dtype::uint8, icm::shape{-1, 3})), "array(dtype=uint8, shape=(None, 3))"},
        {nd::to_string(nd::type(nd::dtype::uint8, icm::shape{5})), "array(dtype=uint8, shape=(5))"},
        {nd::to_string(nd::type(nd::dtype::uint8, icm::shape::dynamic())), "array(dtype=uint8, shape=(unknown))"},
        {nd::to_string(nd::type(nd::dtype::float32), true), "    float32"},
        {nd::to_string(nested), "x:\n    p: int32\n    q: bool"},
        {nd::to_string(
             struct_type({{"b", nd::type(nd::dtype::float32, icm::shape{3})}, {"a", nd::type(nd::dtype::str)}})),
         "b: array(dtype=float32, shape=(3))\na: text"},
        {nd::to_string(struct_type({})), ""},
        {nd::to_string(nd::type(nested.scalar(), icm::shape{2})),
         "array(dtype=x:\n    p: int32\n    q: bool, shape=(2))"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(text, expected);
    }
}

TEST(element_type, equality)
{
    const nd::type ab = struct_type({{"a", nd::type(nd::dtype::int32)}, {"b", nd::type(nd::dtype::str)}});
    const nd::type ab_again = struct_type({{"a", nd::type(nd::dtype::int32)}, {"b", nd::type(nd::dtype::str)}});
    const nd::type ba = struct_type({{"b", nd::type(nd::dtype::str)}, {"a", nd::type(nd::dtype::int32)}});
    const nd::type a64 = struct_type({{"a", nd::type(nd::dtype::int64)}, {"b", nd::type(nd::dtype::str)}});
    EXPECT_TRUE(ab == ab_again);
    // Field order is part of the type: the same two fields swapped compare unequal.
    EXPECT_FALSE(ab == ba);
    EXPECT_FALSE(ab == a64);
    EXPECT_FALSE(ab == nd::type(nd::dtype::object));
    EXPECT_EQ(ab.dtype(), nd::dtype::object);
    // An integer in place of a shape is a count of dimensions of open size, so 2 equals {-1, -1}.
    EXPECT_TRUE(nd::type(nd::dtype::int8, 2) == nd::type(nd::dtype::int8, icm::shape{-1, -1}));
    // Equality is not matching: -1 does not stand for 5.
    EXPECT_FALSE(nd::type(nd::dtype::int8, icm::shape{-1, 3}) == nd::type(nd::dtype::int8, icm::shape{5, 3}));
    EXPECT_FALSE(nd::type(nd::dtype::int8) == nd::type(nd::dtype::int8, 1));
    // Unknown rank differs from having no dimensions.
    EXPECT_FALSE(nd::type(nd::dtype::int8, icm::shape::dynamic()) == nd::type(nd::dtype::int8));
    EXPECT_FALSE(nd::type(nd::dtype::int8) == nd::type(nd::dtype::uint8));
}

} // namespace
