/*
 * Runs one set of row reads over three kinds of scalar column: computed from row positions,
 * computed from a source column, and held in memory. Each case builds its column and gives the
 * values expected in row 2 and in the last row. The extra arguments vary between calls while the
 * expected value stays the same, which shows that they have no effect on scalar rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "heimdall_common/scalar_column.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "nd/kinds/vector_array.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using test_support::await;

// Each row's number times 3.
heimdall_common::range_functor tripled_row()
{
    // The data map and the last argument are ignored; the values depend on position alone, so row
    // 2 gives 6 and row 3, the last of four, gives 9.
    return heimdall_common::range_functor(
        [](morvenic_core::sample_range r, const query_core::data_map&, std::int64_t) {
            icm::vector<std::int64_t> values;
            for (std::size_t k = 0; k < r.size(); ++k) {
                values.push_back(3 * r.position(k));
            }
            return nd::impl::make_vector_array(std::move(values));
        },
        query_core::expr(), nd::type(nd::dtype::int64, icm::shape()), morvenic_core::htype::generic, false);
}

// The source's values minus one.
heimdall_common::range_functor less_one()
{
    return heimdall_common::range_functor(
        [](morvenic_core::sample_range r) {
            icm::vector<std::int64_t> values;
            const nd::array& rows = r.batch->columns[0].data;
            for (std::size_t k = 0; k < r.size(); ++k) {
                // The fetched batch is indexed by row(k): source row 2 holds 30 and gives 29, the
                // last holds 40 and gives 39.
                values.push_back(rows[static_cast<std::uint64_t>(r.row(k))].value<std::int64_t>(0) - 1);
            }
            return nd::impl::make_vector_array(std::move(values));
        },
        query_core::expr(query_core::function_expr{"ABS", nullptr}), nd::type(nd::dtype::int64, icm::shape()),
        morvenic_core::htype::generic, false);
}

// Columns whose rows are single values: the subscripted read and the two
// extended reads of a row answer the whole row, whatever the extra
// arguments say. Row 2 (and row -1, the last) hold the values given.
TEST(whole_row_variants, every_variant_reads_the_whole_row)
{
    struct case_t {
        const char* name;
        // A factory rather than a column, so each case is built inside the loop, under its own
        // trace.
        std::function<std::shared_ptr<heimdall::column_view>()> make;
        std::int64_t row_two;
        std::int64_t last_row;
    };
    const std::vector<case_t> cases = {
        {"computed from row numbers",
         [] {
             return std::make_shared<heimdall_common::nullary_transformed_column>(tripled_row(), query_core::data_map{},
                                                                                  "t", 4, icm::shape(), icm::shape());
         },
         6, 9},
        {"computed from a source",
         [] {
             return std::make_shared<heimdall_common::unary_transformed_column>(
                 less_one(), query_core::data_map{}, "m", heimdall_common_test::scalar_column("x", {10, 20, 30, 40}));
         },
         29, 39},
        {"numbers held in memory",
         [] {
             // Nothing is computed here: row 2 is the third number, 9, and row -1 the fifth, 11.
             return heimdall_common::make_scalar_column("frame_number", icm::vector<long>{7, 8, 9, 10, 11});
         },
         9, 11},
    };
    // A scalar row has no element 5, so a column that applied the subscript could not answer with
    // the row's value. The span only refers to `index`, which must outlive it.
    const std::int64_t index = 5;
    const std::span<const std::int64_t> indices(&index, 1);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto column = test.make();
        EXPECT_EQ(await(column->request_sample(2, indices, {})).value<std::int64_t>(0), test.row_two);
        EXPECT_EQ(await(column->request_sample_variant_a(2, true, {})).value<std::int64_t>(0), test.row_two);
        EXPECT_EQ(await(column->request_sample_variant_b(2, 1, 3, {})).value<std::int64_t>(0), test.row_two);
        EXPECT_EQ(await(column->request_sample(-1, indices, {})).value<std::int64_t>(0), test.last_row);
        // The flag is now false where row 2 was read with true, so both settings are covered.
        EXPECT_EQ(await(column->request_sample_variant_a(-1, false, {})).value<std::int64_t>(0), test.last_row);
        EXPECT_EQ(await(column->request_sample_variant_b(-1, 0, 0, {})).value<std::int64_t>(0), test.last_row);
        // size() is the first row past the end. The promise is not awaited, so the range check has
        // to throw from the call itself.
        EXPECT_THROW((void)column->request_sample_variant_a(column->size(), true, {}), std::out_of_range);
    }
}

} // namespace
