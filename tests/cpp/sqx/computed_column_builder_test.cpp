/*
 * Exercises build_computed_column, which turns a functor and a list of column references into a
 * computed column. In-memory tables of float32 ones stand in for real datasets, and a small
 * functor answers with its input, a scalar or an error. Each build yields a promise that is
 * awaited, so failures of the build surface at the await. The tests then look at the resulting
 * class, name, length and shape bounds, which depend mainly on how many sources the references
 * resolve to.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "heimdall_common/transformed_column.hpp"
#include "memory_column.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/compile/virtual_columns.hpp"
#include "sqx/functions/transformed_tensor.hpp"
#include "sqx/strategies/computed_column_builder.hpp"
#include "support/await_promise.hpp"

namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;
using range_functor = query_core::generic_functor<nd::array>::range_functor;
using sqx::impl::column_reference;
using sqx::impl::reference_kind;
using test_columns::memory_column;
using test_columns::memory_dataset;
using test_support::await;

// A column of n rows of float32 vectors of `shape`.
std::shared_ptr<memory_column> vectors(std::string name, std::int64_t n, icm::shape shape)
{
    // The row count leads the dimensions and the sample shape follows. For n = 4 and shape {2, 5}
    // this gives dims {4, 2, 5} and a volume of 10, so 40 floats are allocated. The value count
    // and the product of dims must agree, which is why both grow in the same loop.
    std::vector<std::int64_t> dims{n};
    std::int64_t volume = 1;
    for (const auto extent : shape) {
        dims.push_back(extent);
        volume *= extent;
    }
    icm::shape rows{std::span<const std::int64_t>(dims)};
    icm::vector<float> values(static_cast<std::size_t>(n * volume), 1.0f);
    auto column = std::make_shared<memory_column>(
        std::move(name), nd::impl::make_vector_array_with_shape(std::move(values), std::move(rows)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::float32, shape)));
    // Equal minimum and maximum declare a fixed sample shape, matching the data built above.
    column->min = shape;
    column->max = shape;
    return column;
}

// Takes the sources by value so that each column list can be moved into its dataset. The alias
// becomes the dataset's key, and tests with a single unnamed table use the empty string.
sqx::table table_of(std::vector<std::pair<std::string, std::vector<column_ptr>>> sources)
{
    sqx::table t;
    for (auto& [alias, columns] : sources) {
        t.datasets.emplace(alias, std::make_shared<memory_dataset>(std::move(columns)));
    }
    return t;
}

// The functor that answers each row with the first source's row (shape and
// all), or a scalar per row, or fails.
enum class result_form { first_row, scalar, failing };

// The functor declares a float32 scalar whatever the form, even when it really returns whole
// vectors. Bounds such as {3} expected further down therefore cannot come from this declared type;
// they have to come from running it.
query_core::generic_functor<nd::array> functor_of(result_form form)
{
    return range_functor(
        [form](morvenic_core::sample_range r) -> nd::array {
            switch (form) {
            case result_form::first_row: return r.batch->columns.front().data;
            // One int64 per row of the range, so the batch dimension is there but the sample has
            // no dimensions of its own.
            case result_form::scalar: return nd::impl::make_vector_array(icm::vector<std::int64_t>(r.size(), 1));
            case result_form::failing: break;
            }
            throw nd::division_by_zero();
        },
        query_core::expr(), nd::type(nd::dtype::float32, icm::shape{}), morvenic_core::htype::generic, false);
}

// Builds and waits in one step, so an error held by the promise is rethrown here. Tests that
// expect an error call build_computed_column directly and await it themselves.
column_ptr build(const std::vector<column_reference>& references, const std::string& alias, const sqx::table& t,
                 result_form form = result_form::first_row)
{
    return await(sqx::impl::build_computed_column({}, functor_of(form), references, alias, t));
}

// Asks for the plain data unless told otherwise. The first member stays empty, to go with the
// tables that hold their columns under the empty alias.
column_reference ref(std::string name, std::set<reference_kind> kinds = {reference_kind::data})
{
    return column_reference{"", std::move(name), std::move(kinds)};
}

TEST(computed_column_builder, the_number_of_sources_picks_the_class_and_its_name)
{
    // The lengths differ on purpose: a column over "a" alone has 10 rows, while one over both has
    // 7, since a row needs a value from each source.
    const auto t = table_of({{"", {vectors("a", 10, {3}), vectors("b", 7, {3})}}});
    struct build_case {
        std::vector<column_reference> references;
        std::string alias;
        std::string name;
        std::int64_t length;
    };
    const std::vector<build_case> cases = {
        {{ref("a")}, "", "a", 10},
        {{ref("a")}, "twice", "twice", 10},
        {{ref("a"), ref("b")}, "s", "s", 7},
        // The table's row count is its shortest column's.
        {{}, "r", "r", 7},
        // A column without a name stays nameless.
        {{}, "", "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto column = build(c.references, c.alias, t);
        EXPECT_EQ(column->name(), c.name);
        EXPECT_EQ(column->size(), c.length);
        // The three casts are checked together, so a case passes only if the column is of the
        // expected class and of neither other one.
        const bool unary = dynamic_cast<heimdall_common::unary_transformed_column*>(column.get()) != nullptr;
        const bool several = dynamic_cast<sqx::impl::transformed_tensor*>(column.get()) != nullptr;
        const bool nullary = dynamic_cast<heimdall_common::nullary_transformed_column*>(column.get()) != nullptr;
        EXPECT_EQ(unary, c.references.size() == 1);
        EXPECT_EQ(several, c.references.size() == 2);
        EXPECT_EQ(nullary, c.references.empty());
    }
}

TEST(computed_column_builder, several_sources_need_a_name)
{
    const auto t = table_of({{"", {vectors("a", 4, {3}), vectors("b", 4, {3})}}});
    // The call stands outside the checked lambda, so the test also requires that the naming error
    // travels in the promise. An exception thrown directly by the call would escape and fail the
    // test.
    auto failed = sqx::impl::build_computed_column({}, functor_of(result_form::first_row), {ref("a"), ref("b")}, "", t);
    EXPECT_EQ(test_support::thrown_text<sqx::ambiguous_tensor_name>([&] { await(std::move(failed)); }),
              "Can't automatically detect output tensor name. Please use AS 'name' at the end of expression, to "
              "name the output tensor.");
}

// A single reference asking for both kinds counts as two sources, so the result is a
// transformed_tensor and not the unary class. The kinds sit in a std::set, so the order in which
// they are written here has no effect.
TEST(computed_column_builder, one_column_read_two_ways_gives_two_sources_plain_first)
{
    const auto t = table_of({{"", {vectors("a", 4, {3})}}});
    const auto column = build({ref("a", {reference_kind::shape, reference_kind::data})}, "x", t);
    const auto* several = dynamic_cast<sqx::impl::transformed_tensor*>(column.get());
    ASSERT_NE(several, nullptr);
    ASSERT_EQ(several->sources().size(), 2u);
    // Compares pointers: the plain source is the dataset's own column, not a wrapper or a copy.
    EXPECT_EQ(several->sources()[0], t.datasets.at("")->get_column_view(0));
    EXPECT_NE(dynamic_cast<const sqx::impl::shape_tensor*>(several->sources()[1].get()), nullptr);
}

TEST(computed_column_builder, dry_runs_fix_the_shape_bounds_of_several_sources)
{
    // Column "m" has a different rank from the others, which shows that the bounds follow the
    // functor's answer. With "m" first, first_row returns samples of {2, 5}, and the shape of "a"
    // plays no part.
    const auto t = table_of({{"", {vectors("a", 4, {3}), vectors("b", 4, {3}), vectors("m", 4, {2, 5})}}});
    struct shape_case {
        std::vector<column_reference> references;
        result_form form;
        icm::shape bounds;
    };
    const std::vector<shape_case> cases = {
        {{ref("a"), ref("b")}, result_form::first_row, icm::shape{3}},
        {{ref("m"), ref("a")}, result_form::first_row, icm::shape{2, 5}},
        // A scalar per row and a functor that refuses placeholders both fall
        // back to one dimension of one.
        {{ref("a"), ref("b")}, result_form::scalar, icm::shape{1}},
        {{ref("a"), ref("b")}, result_form::failing, icm::shape{1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form));
        const auto column = build(c.references, "s", t, c.form);
        // Minimum and maximum are both compared with the same value, so a build that left a loose
        // range between them would fail.
        EXPECT_EQ(column->min_shape(), c.bounds);
        EXPECT_EQ(column->max_shape(), c.bounds);
    }
    // No source: one dry run, and a failure leaves the shapes empty.
    EXPECT_EQ(build({}, "r", t, result_form::scalar)->max_shape(), icm::shape{});
    // This differs from the case of several sources, where a failing functor gives {1} and not an
    // empty shape.
    EXPECT_EQ(build({}, "r", t, result_form::failing)->min_shape(), icm::shape{});
}

TEST(computed_column_builder, a_nullary_column_spans_the_largest_table)
{
    // The tables count 2 rows for "x", since "b" is shorter than "a", and 9 for "y", so the result
    // is 9. Table "z" has no columns at all and must not disturb the maximum.
    const auto t =
        table_of({{"x", {vectors("a", 4, {3}), vectors("b", 2, {3})}}, {"y", {vectors("c", 9, {3})}}, {"z", {}}});
    EXPECT_EQ(build({}, "r", t, result_form::scalar)->size(), 9);
    // A table counts the rows of its shortest column.
    const auto short_one = table_of({{"x", {vectors("a", 4, {3}), vectors("b", 2, {3})}}});
    EXPECT_EQ(build({}, "r", short_one, result_form::scalar)->size(), 2);
}

TEST(computed_column_builder, builds_fail_with_the_error_of_their_step)
{
    // A column whose dtype is unknown, with one row to match "a". Read together with "a" it takes
    // the path of several sources, where the build fails with unknown_dtype.
    auto unknown =
        std::make_shared<memory_column>("u", nd::impl::make_vector_array(icm::vector<std::int64_t>{1}),
                                        morvenic_core::type::make_generic(nd::type(nd::dtype::unknown, icm::shape{})));
    const auto t = table_of({{"", {vectors("a", 1, {3}), unknown}}});
    auto placeholders =
        sqx::impl::build_computed_column({}, functor_of(result_form::first_row), {ref("a"), ref("u")}, "s", t);
    EXPECT_THROW(await(std::move(placeholders)), nd::unknown_dtype);
    // The alias is given, so a missing name cannot be the cause of the failure; only the lookup of
    // "nothing" can.
    auto missing = sqx::impl::build_computed_column({}, functor_of(result_form::first_row), {ref("nothing")}, "s", t);
    EXPECT_THROW(await(std::move(missing)), sqx::tensor_does_not_exist);
}

} // namespace
