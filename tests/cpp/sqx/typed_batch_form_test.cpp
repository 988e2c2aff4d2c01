/*
 * Checks the batch form of query_core::generic_functor: the callable from batch_f() takes a range
 * of rows, a data map and a number, and returns one typed value per row. A functor built from
 * constants uses the number to pick the constant it repeats; one built from a row function calls
 * it per mapped row and passes the number on. The batches are default-constructed, because the
 * functors under test look at row indices and not at column data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "morvenic_core/batch.hpp"
#include "query_core/functor.hpp"

namespace {

using query_core::data_map;

// The range is built from the batch's address, so the batch has to outlive it; each test therefore
// keeps its batch in a local.
morvenic_core::sample_range rows_of(const morvenic_core::batch& batch, icm::vector<long> rows)
{
    return {&batch, icm::index_mapping_t<long>::list(std::move(rows))};
}

template <typename T>
query_core::generic_functor<T> constants_of(std::vector<T> values)
{
    query_core::parameter_constants<T> c;
    c.values.assign(values.begin(), values.end());
    return query_core::generic_functor<T>(std::move(c));
}

TEST(typed_batch_form, constants_repeat_the_parameter_sets_value)
{
    const morvenic_core::batch batch;
    const auto three = rows_of(batch, {0, 1, 2});
    // Index 1 picks 9 from {7, 9}, and the three rows each get it.
    const auto ints = constants_of<int>({7, 9}).batch_f()(three, data_map{}, 1);
    EXPECT_EQ(std::vector<int>(ints.begin(), ints.end()), (std::vector<int>{9, 9, 9}));
    const auto floats = constants_of<float>({0.5f}).batch_f()(three, data_map{}, 0);
    EXPECT_EQ(std::vector<float>(floats.begin(), floats.end()), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    // Row 4 lies past the two constants, yet one value comes back: the range sets only how many
    // values there are, and the last argument picks which.
    const auto doubles = constants_of<double>({1e300, -2.0}).batch_f()(rows_of(batch, {4}), data_map{}, 1);
    EXPECT_EQ(std::vector<double>(doubles.begin(), doubles.end()), (std::vector<double>{-2.0}));

    auto strings = constants_of<std::string>({"abc"}).batch_f()(three, data_map{}, 0);
    ASSERT_EQ(strings.size(), 3u);
    // Appending to one element shows that each row owns its string.
    strings[0] += "!";
    EXPECT_EQ(strings[0], "abc!");
    EXPECT_EQ(strings[1], "abc");
    EXPECT_EQ(strings[2], "abc");

    const auto json =
        constants_of<icm::const_json>({icm::const_json::parse(R"({"a": [1, 2]})")}).batch_f()(three, data_map{}, 0);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[2].dump(), json[0].dump());

    EXPECT_TRUE(constants_of<int>({1}).batch_f()(rows_of(batch, {}), data_map{}, 0).empty());
    const auto batch_form = constants_of<int>({1}).batch_f();
    EXPECT_FALSE(batch_form.column_flag);
    EXPECT_FALSE(batch_form.is_constant);
}

TEST(typed_batch_form, row_functions_run_once_per_row_in_mapping_order)
{
    const morvenic_core::batch batch;
    // The lambda captures the pointer by value, so copies of the row function count into the same
    // counter.
    auto calls = std::make_shared<std::atomic<int>>(0);
    using row_t = query_core::generic_functor<std::string>::row_functor;
    row_t row;
    row.function = [calls](const morvenic_core::sample& s, const data_map&, std::int64_t k) {
        ++*calls;
        return std::to_string(s.row) + "/" + std::to_string(k);
    };
    row.column_flag = true;
    // The optional lets the test destroy the functor at a chosen point.
    std::optional<query_core::generic_functor<std::string>> functor{query_core::generic_functor<std::string>(row)};
    const auto batch_form = functor->batch_f();
    // The batch form keeps working once the functor is gone.
    functor.reset();
    EXPECT_TRUE(batch_form.column_flag);
    EXPECT_FALSE(batch_form.is_constant);

    struct case_type {
        const char* name;
        icm::vector<long> rows;
        std::vector<std::string> values;
    };
    const std::vector<case_type> cases = {
        {"rows in mapping order", {5, 2, 9}, {"5/3", "2/3", "9/3"}},
        {"an empty range calls nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->store(0);
        // Rows {5, 2, 9} are deliberately unsorted: sorting them would put "2/3" first.
        const auto values = batch_form.function(rows_of(batch, c.rows), data_map{}, 3);
        EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), c.values);
        EXPECT_EQ(calls->load(), static_cast<int>(c.values.size()));
    }
}

TEST(typed_batch_form, a_failing_row_or_an_empty_function_fails_the_batch)
{
    const morvenic_core::batch batch;
    query_core::generic_functor<double>::row_functor failing;
    failing.function = [](const morvenic_core::sample& s, const data_map&, std::int64_t) -> double {
        // The failing row stands between two that succeed, so a partial result would be possible;
        // the call has to throw instead.
        if (s.row == 2) {
            throw std::runtime_error("row 2 failed");
        }
        return 1.0;
    };
    const auto failing_form = query_core::generic_functor<double>(failing).batch_f();
    EXPECT_THROW((void)failing_form.function(rows_of(batch, {1, 2, 3}), data_map{}, 0), std::runtime_error);

    const auto empty_form = query_core::generic_functor<int>(query_core::generic_functor<int>::row_functor{}).batch_f();
    // An unset function throws when called, so a single row is enough to fail, while the empty
    // range below makes no call and yields no values.
    EXPECT_THROW((void)empty_form.function(rows_of(batch, {0}), data_map{}, 0), std::bad_function_call);
    EXPECT_TRUE(empty_form.function(rows_of(batch, {}), data_map{}, 0).empty());
}

} // namespace
