/*
 * Pins down the errors that callers see when an array operation is refused: the exception class
 * and the exact message text. Small int32 arrays are built by the helpers, and a table pairs each
 * refused operation with a class check and its message; one loop runs them all. A second test
 * checks the inheritance between exception classes, on which handlers for a base class depend.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// The vector dies when the function returns, so the array is built over a copy of its bytes. The
// byte count is 4 per element: {2, 3} gives 8 bytes and the shape [2].
nd::array int32_vector(std::vector<std::int32_t> values)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(values.data());
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(data, values.size() * 4)),
                            icm::shape{static_cast<std::int64_t>(values.size())}, nd::dtype::int32);
}

// The empty shape makes this a rank 0 array, unlike int32_vector({7}), which has one axis and can
// be subscripted.
nd::array int32_scalar(std::int32_t value)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(&value);
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(data, 4)), icm::shape{},
                            nd::dtype::int32);
}

// The rows have lengths 1 and 2. The number of rows, 2, is the upper bound quoted in the
// out-of-bounds message.
nd::array two_rows()
{
    icm::vector<nd::array> rows;
    rows.push_back(int32_vector({1}));
    rows.push_back(int32_vector({2, 3}));
    return nd::impl::make_dynamic_array(std::move(rows));
}

// What operations on arrays refuse, with the class and the text a caller
// sees.
TEST(nd_exceptions, refused_operations_raise_their_class_and_message)
{
    struct refusal {
        const char* name;
        // Kernel calls in the table are wrapped in eval, so a case passes whether the refusal
        // comes while building the array or while evaluating it.
        std::function<void()> run;
        // The checks use dynamic_cast, so a class derived from the expected one is accepted too.
        std::function<bool(const nd::exception&)> is_expected_class;
        std::string message;
    };
    const auto invalid_operation = [](const nd::exception& e) {
        return dynamic_cast<const nd::invalid_operation*>(&e) != nullptr;
    };
    // Messages are compared in full, prefix and punctuation included, so rewording an exception
    // means updating its row here.
    const refusal refusals[] = {
        {"subscript of a null array", [] { (void)nd::array()[0]; }, invalid_operation, "Invalid Operation: Null array"},
        {"iterating a scalar", [] { (void)int32_scalar(7).begin(); }, invalid_operation,
         "Invalid Operation: Can't iterate over scalar array."},
        {"subscript of a scalar", [] { (void)int32_scalar(7)[0]; }, invalid_operation,
         "Invalid Operation: Can't subscript scalar array."},
        {"size of a scalar", [] { (void)int32_scalar(7).size(); }, invalid_operation,
         "Invalid Operation: Can't get size of scalar array."},
        {"row past the end", [] { (void)two_rows()[5]; },
         [](const nd::exception& e) { return dynamic_cast<const nd::index_out_of_bounds*>(&e) != nullptr; },
         "Index 5 is out of bounds [0-2)"},
        {"text cast to int8", [] { (void)nd::eval(nd::cast(nd::make_string_array("x"), nd::dtype::int8)); },
         [](const nd::exception& e) { return dynamic_cast<const nd::cannot_cast_dtype*>(&e) != nullptr; },
         "Cannot cast from type str to type int8"},
        {"adding texts", [] { (void)nd::eval(nd::add(nd::make_string_array("a"), nd::make_string_array("b"))); },
         [](const nd::exception& e) { return dynamic_cast<const nd::non_numeric_dtype*>(&e) != nullptr; },
         "Dtype str is not numeric."},
        {"ordering texts", [] { (void)nd::eval(nd::less(nd::make_string_array("a"), nd::make_string_array("b"))); },
         [](const nd::exception& e) { return dynamic_cast<const nd::non_numeric_dtype*>(&e) != nullptr; },
         "Dtype str is not numeric."},
        {"a number equal to a text", [] { (void)nd::eval(nd::equal(int32_scalar(1), nd::make_string_array("1"))); },
         [](const nd::exception& e) { return dynamic_cast<const nd::non_comparable_dtype*>(&e) != nullptr; },
         "Dtype int32 is not comparable."},
    };
    for (const auto& r : refusals) {
        // Adds the case name to any failure reported in this iteration, since all cases share the
        // same assertions.
        SCOPED_TRACE(r.name);
        try {
            r.run();
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const nd::exception& e) {
            // The dynamic type name is printed on a mismatch, because the caught reference shows
            // only the base class.
            EXPECT_TRUE(r.is_expected_class(e)) << typeid(e).name();
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

TEST(nd_exceptions, refined_classes_are_caught_by_their_bases)
{
    // EXPECT_THROW accepts derived classes, so each line passes only while the thrown class still
    // inherits from the one named second. The checks reach up to base::exception and
    // std::exception, which generic handlers may catch.
    EXPECT_THROW(throw nd::unknown_dtype(), nd::invalid_type);
    EXPECT_THROW(throw nd::unknown_dtype("x"), nd::invalid_type);
    EXPECT_THROW(throw nd::unknown_dtype("x"), base::exception);
    EXPECT_THROW(throw nd::invalid_dynamic_eval_shapes_missmatch(), nd::invalid_dynamic_eval);
    EXPECT_THROW(throw nd::invalid_operation("x"), nd::exception);
    EXPECT_THROW(throw nd::index_out_of_bounds(1, 1), std::exception);
}

} // namespace
