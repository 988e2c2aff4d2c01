#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nd/exceptions.hpp"

namespace {

struct message_case {
    std::function<void()> raise;
    std::string message;
};

TEST(nd_exceptions, messages)
{
    const message_case cases[] = {
        {[] { throw nd::exception("plain"); }, "plain"},
        {[] { throw nd::invalid_type("uint7"); }, "Invalid type: 'uint7'"},
        {[] { throw nd::unknown_dtype(); }, "Dtype is unknown."},
        {[] { throw nd::unknown_dtype("u8"); }, "Unknown dtype: u8"},
        {[] { throw nd::non_numeric_dtype("str"); }, "Dtype str is not numeric."},
        {[] { throw nd::non_comparable_dtype("object"); }, "Dtype object is not comparable."},
        {[] { throw nd::invalid_operation("Null array"); }, "Invalid Operation: Null array"},
        {[] { throw nd::division_by_zero(); }, "Division by zero."},
        {[] { throw nd::cannot_cast_dtype("str", "int8"); }, "Cannot cast from type str to type int8"},
        {[] { throw nd::invalid_dynamic_eval(); }, "Can't eval dynamic shape array."},
        {[] { throw nd::invalid_dynamic_eval_shapes_missmatch(); }, "Can't eval dynamic shape array."},
        {[] { throw nd::shape_dimensions_do_not_match(2, 3); }, "Shape dimensions do not match 2 != 3 "},
        {[] { throw nd::index_out_of_bounds(7, 5); }, "Index 7 is out of bounds [0-5)"},
        {[] { throw nd::non_array_json("{}"); }, "The given json '{}' is not an array."},
        {[] { throw nd::invalid_type_dimensions(2, 3); }, "Data must have 2 dimensions provided 3"},
        {[] { throw nd::invalid_type_dimensions("image", 3, 2); },
         "Data of type image must have '3' dimensions provided '2'"},
        {[] { nd::throw_object_dtype_not_numeric(); }, "Dtype object is not numeric."},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.message;
        } catch (const nd::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(nd_exceptions, refined_classes_are_caught_by_their_bases)
{
    EXPECT_THROW(throw nd::unknown_dtype(), nd::invalid_type);
    EXPECT_THROW(throw nd::unknown_dtype("x"), nd::invalid_type);
    EXPECT_THROW(throw nd::unknown_dtype("x"), base::exception);
    EXPECT_THROW(throw nd::invalid_dynamic_eval_shapes_missmatch(), nd::invalid_dynamic_eval);
    EXPECT_THROW(throw nd::invalid_operation("x"), nd::exception);
    EXPECT_THROW(throw nd::index_out_of_bounds(1, 1), std::exception);
}

} // namespace
