#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/casted_column_view.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/resized_column.hpp"
#include "heimdall_common/sliced_column.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::row_elements;
using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using heimdall_common_test::served_request;
using heimdall_common_test::wide_column;
using spec = nd::slice_spec;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

TEST(sliced_column, full_slices_add_no_adapter)
{
    const auto c = wide_column("x", 4, 3);
    EXPECT_EQ(heimdall_common::make_sliced_column(c, {}), c);
    EXPECT_EQ(heimdall_common::make_sliced_column(c, {spec{}}), c);
    EXPECT_EQ(heimdall_common::make_sliced_column(c, {spec{0, std::nullopt, 1}, spec{}}), c);
    EXPECT_NE(heimdall_common::make_sliced_column(c, {spec{1, std::nullopt, 1}}), c);
}

TEST(sliced_column, more_subscripts_than_dimensions_are_refused)
{
    const auto rank_one = wide_column("x", 4, 3);
    EXPECT_EQ(test_support::thrown_text<heimdall_common::invalid_operation>([&] {
                  (void)heimdall_common::make_sliced_column(rank_one, {spec::single_index(0), spec::single_index(0)});
              }),
              "Invalid operation - Column \"x\" can't be indexed by 2 dimensional index, because it has 1 dimension.");
    const auto scalars = scalar_column("s", {1, 2});
    EXPECT_EQ(test_support::thrown_text<heimdall_common::invalid_operation>(
                  [&] { (void)heimdall_common::make_sliced_column(scalars, {spec::single_index(0)}); }),
              "Invalid operation - Column \"s\" can't be indexed by 1 dimensional index, because it has 0 dimensions.");
}

TEST(sliced_column, shapes_are_computed_once_from_the_subscripts)
{
    struct case_t {
        const char* name;
        nd::dimension_selectors subscripts;
        icm::shape expected;
    };
    const std::vector<case_t> cases = {
        {"tail", {spec{2, std::nullopt, 1}}, icm::shape{8, 3}},
        {"stop past the extent", {spec{2, 20, 1}}, icm::shape{8, 3}},
        {"slice and index", {spec{0, 4, 1}, spec::single_index(1)}, icm::shape{4, 1}},
        {"step", {spec{1, 10, 3}}, icm::shape{3, 3}},
        {"row selection", {icm::index_mapping_t<long>::list(icm::vector<long>{1, 1, 1, 1, 1})}, icm::shape{5, 3}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto c = wide_column("x", 2, 30);
        c->set_type(morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{10, 3})));
        c->set_shapes(icm::shape{10, 3}, icm::shape{10, 3});
        const auto sliced = heimdall_common::make_sliced_column(c, test.subscripts);
        EXPECT_EQ(sliced->max_shape(), test.expected);
        EXPECT_EQ(sliced->min_shape(), test.expected);
    }
}

TEST(sliced_column, reads_apply_the_subscripts_to_every_sample)
{
    const auto c = wide_column("x", 10, 4);
    const auto sliced = heimdall_common::make_sliced_column(c, {spec{0, 2, 1}});
    EXPECT_EQ(sliced->size(), 10);
    const nd::array batch = await(sliced->request_range(5, 8, {}, nullptr));
    EXPECT_EQ(c->served(), (std::vector<served_request>{{"range", 5, 8}}));
    EXPECT_EQ(batch.shape()[0], 3);
    EXPECT_EQ(row_elements(batch), (std::vector<std::vector<std::int64_t>>{{50, 51}, {60, 61}, {70, 71}}));
    EXPECT_EQ(heimdall_common_test::elements(await(sliced->request_sample(-1, {}))),
              (std::vector<std::int64_t>{90, 91}));
    EXPECT_EQ(heimdall_common_test::elements(await(sliced->request_sample_shape(3, {}))),
              (std::vector<std::int64_t>{2}));
    const std::int64_t index = 1;
    EXPECT_EQ(await(sliced->request_sample(2, std::span<const std::int64_t>(&index, 1), {})).value<std::int64_t>(0),
              21);
}

TEST(sliced_column, bytes_are_refused_and_chained_defaults_hold)
{
    const auto c = wide_column("x", 4, 4);
    c->set_index(std::make_shared<heimdall_common_test::no_index>());
    const auto sliced = heimdall_common::make_sliced_column(c, {spec{0, 2, 1}});
    EXPECT_FALSE(sliced->is_chunked());
    const auto refused = "Invalid operation - Can't fetch bytes of the sliced column.";
    EXPECT_EQ(
        test_support::thrown_text<heimdall_common::invalid_operation>([&] { (void)sliced->request_bytes(0, {}); }),
        refused);
    EXPECT_EQ(test_support::thrown_text<heimdall_common::invalid_operation>(
                  [&] { (void)sliced->request_range_bytes(0, 1, {}); }),
              refused);
    EXPECT_EQ(
        test_support::thrown_text<heimdall_common::invalid_operation>([&] { (void)sliced->request_all_bytes({}); }),
        refused);
    EXPECT_EQ(sliced->index_holder(), nullptr);
    EXPECT_FALSE(sliced->has_chunk_sizes());
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>(
                  [&] { (void)sliced->request_sample_variant_a(0, true, {}); }),
              "Not implemented");
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>(
                  [&] { (void)sliced->request_sample_variant_b(0, 1, 2, {}); }),
              "Not implemented");
    EXPECT_THROW((void)sliced->request_sample(4, {}), std::out_of_range);
}

TEST(casted_column, samples_take_the_target_dtype_and_descriptions_stay)
{
    struct case_t {
        const char* name;
        nd::dtype target;
    };
    const std::vector<case_t> cases = {
        {"float64", nd::dtype::float64}, {"int32", nd::dtype::int32}, {"same dtype", nd::dtype::int64}};
    const auto c = wide_column("x", 4, 2);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto cast = heimdall_common::casted_column_view::make(c, test.target);
        EXPECT_EQ(cast->type().element_type().dtype(), test.target);
        EXPECT_EQ(cast->type().element_type().shape(), (icm::shape{2}));
        EXPECT_EQ(cast->name(), "x");
        EXPECT_EQ(cast->htype(), c->htype());
        const nd::array sample = await(cast->request_sample(1, {}));
        EXPECT_EQ(sample.dtype(), test.target);
        EXPECT_EQ(sample.value<double>(1), 11.0);
        const nd::array batch = await(cast->request_range(0, 4, {}, nullptr));
        EXPECT_EQ(batch.dtype(), test.target);
        EXPECT_EQ(batch.value<double>(7), 31.0);
        EXPECT_EQ(heimdall_common_test::elements(await(cast->request_sample_shape(0, {}))),
                  (std::vector<std::int64_t>{2}));
        EXPECT_FALSE(cast->is_chunked());
        EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)cast->request_bytes(0, {}); }),
                  "Invalid operation - Can't fetch bytes of the casted column.");
        EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)cast->request_all_bytes({}); }),
                  "Invalid operation - Can't fetch bytes of the casted column.");
    }
}

TEST(chained_column_view, adapters_over_adapters_answer_from_the_innermost_column)
{
    const auto c = wide_column("x", 4, 4);
    c->set_metadata(nd::dict(nd::dict::byte_ordered_map{{"unit", nd::array(std::int64_t{3})}}));
    const auto sliced = heimdall_common::make_sliced_column(c, {spec{0, 2, 1}});
    const auto cast = heimdall_common::casted_column_view::make(sliced, nd::dtype::float32);
    const auto resized = std::make_shared<heimdall_common::resized_column>(cast, 6);
    EXPECT_EQ(heimdall_common::innermost_column(resized.get()), c.get());
    EXPECT_EQ(heimdall_common::innermost_column(c.get()), c.get());
    EXPECT_EQ(resized->name(), "x");
    EXPECT_EQ(resized->htype(), c->htype());
    EXPECT_EQ(resized->metadata().keys().size(), 1u);
    EXPECT_EQ(resized->type().element_type().dtype(), nd::dtype::float32);
    EXPECT_EQ(sliced->type(), c->type());
    EXPECT_EQ(resized->index_holder(), nullptr);
    EXPECT_EQ(heimdall_common_test::elements(await(resized->request_sample(1, {}))),
              (std::vector<std::int64_t>{10, 11}));
}

TEST(casted_column, non_numeric_data_fails_the_read)
{
    const auto c = wide_column("x", 2, 2);
    const auto cast = heimdall_common::casted_column_view::make(c, nd::dtype::str);
    EXPECT_EQ(test_support::failure_text<nd::cannot_cast_dtype>(cast->request_sample(0, {})),
              "Cannot cast from type int64 to type str");
}

TEST(resized_column, rows_past_the_end_are_placeholders)
{
    const auto c = wide_column("x", 5, 2);
    c->set_shapes(icm::shape{224, 224}, icm::shape{224, 224});
    const auto resized = std::make_shared<heimdall_common::resized_column>(c, 8);
    EXPECT_EQ(resized->size(), 8);
    const nd::array placeholder = await(resized->request_sample(6, {}));
    EXPECT_TRUE(placeholder.is_null_value());
    EXPECT_EQ(placeholder.shape(), (icm::shape{0, 0}));
    EXPECT_EQ(placeholder.dtype(), nd::dtype::int64);
    EXPECT_EQ(resized->sequence_length(6), 0);
    EXPECT_EQ(resized->sequence_length(2), 2);
    EXPECT_TRUE(await(resized->request_bytes(7, {})).is_null_value());
    EXPECT_TRUE(c->served().empty());
    EXPECT_EQ(heimdall_common_test::elements(await(resized->request_sample(4, {}))),
              (std::vector<std::int64_t>{40, 41}));
}

TEST(resized_column, ranges_are_padded_cut_or_passed_on)
{
    const auto c = wide_column("x", 5, 2);
    const auto resized = std::make_shared<heimdall_common::resized_column>(c, 8);
    struct case_t {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        std::vector<served_request> served;
        std::size_t rows;
        std::size_t fetched;
    };
    const std::vector<case_t> cases = {
        {"across the end", 3, 8, {{"range", 3, 5}}, 5, 2},
        {"past the end", 6, 8, {}, 2, 0},
        {"within", 1, 4, {{"range", 1, 4}}, 3, 3},
        {"up to the end", 2, 5, {{"range", 2, 5}}, 3, 3},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->forget_served();
        const nd::array rows = await(resized->request_range(test.start, test.end, {}, nullptr));
        EXPECT_EQ(c->served(), test.served);
        EXPECT_EQ(rows.shape()[0], static_cast<std::int64_t>(test.rows));
        if (test.rows > test.fetched) {
            // Placeholders leave the rows unalike: never dense numbers that
            // are not there.
            EXPECT_TRUE(rows.is_dynamic());
            EXPECT_THROW((void)nd::eval(rows), nd::invalid_dynamic_eval);
        }
        for (std::size_t i = 0; i < test.rows; ++i) {
            const nd::array row = rows[i];
            if (i < test.fetched) {
                EXPECT_EQ(row.value<std::int64_t>(0), (test.start + static_cast<std::int64_t>(i)) * 10);
            } else {
                EXPECT_TRUE(row.is_null_value());
                EXPECT_EQ(row.ndim(), 1);
            }
        }
    }
    const auto cut = std::make_shared<heimdall_common::resized_column>(c, 3);
    EXPECT_EQ(cut->size(), 3);
    EXPECT_THROW((void)cut->request_sample(3, {}), std::out_of_range);
    EXPECT_EQ(await(cut->request_range(0, 3, {}, nullptr)).size(), 3u);
    EXPECT_EQ(await(resized->request_range_bytes(4, 6, {})).size(), 2u);
    EXPECT_EQ(await(resized->request_range_shape(4, 6, {})).size(), 2u);
}

// The rows padded when the column was made stay placeholders after the
// wrapped column grows (as a dataset's column does under a join's padding);
// rows it loses read as placeholders too.
TEST(resized_column, padding_stays_padding_when_the_wrapped_column_changes_length)
{
    struct case_t {
        const char* name;
        std::int64_t shown_later;
        // The rows of the wrapped column read as they are.
        std::int64_t real;
    };
    const std::vector<case_t> cases = {
        {"grown", 7, 5},
        {"shrunk", 4, 4},
    };
    const auto c = wide_column("x", 7, 2);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->set_rows(5);
        const auto resized = std::make_shared<heimdall_common::resized_column>(c, 8);
        c->set_rows(test.shown_later);
        c->forget_served();
        const nd::array rows = await(resized->request_range(0, 8, {}, nullptr));
        EXPECT_EQ(c->served(), (std::vector<served_request>{{"range", 0, test.real}}));
        ASSERT_EQ(rows.shape()[0], 8);
        for (std::int64_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            const auto row = static_cast<std::uint64_t>(i);
            if (i < test.real) {
                EXPECT_EQ(rows[row].value<std::int64_t>(0), i * 10);
                EXPECT_EQ(heimdall_common_test::elements(await(resized->request_sample(i, {}))),
                          (std::vector<std::int64_t>{i * 10, i * 10 + 1}));
            } else {
                EXPECT_TRUE(rows[row].is_null_value());
                EXPECT_TRUE(await(resized->request_sample(i, {})).is_null_value());
                EXPECT_TRUE(await(resized->request_sample_shape(i, {})).is_null_value());
                EXPECT_TRUE(await(resized->request_bytes(i, {})).is_null_value());
                EXPECT_EQ(resized->sequence_length(i), 0);
            }
        }
        EXPECT_EQ(await(resized->request_range_bytes(test.real - 1, 8, {})).size(),
                  static_cast<std::size_t>(9 - test.real));
        EXPECT_EQ(await(resized->request_range_shape(test.real - 1, 8, {})).size(),
                  static_cast<std::size_t>(9 - test.real));
        EXPECT_EQ(await(resized->request_range(5, 8, {}, nullptr)).size(), 3u);
    }
}

// An outer join's side padded at its marker: the row at the marker and any
// past a column's end are placeholders, whatever the columns' lengths now.
TEST(resized_column, a_side_padded_at_its_marker_shows_no_row_there)
{
    struct case_t {
        const char* name;
        std::int64_t marker;
        // The wrapped column's length after the padding was made.
        std::int64_t rows_later;
    };
    const std::vector<case_t> cases = {
        {"unchanged", 5, 5}, {"grown past the marker", 5, 7}, {"already past the marker", 3, 7}, {"shrunk", 5, 4},
        {"no rows", 0, 7},
    };
    const auto c = wide_column("x", 7, 2);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        c->set_rows(test.marker == 3 ? 7 : test.marker);
        const auto view = std::make_shared<heimdall_common_test::test_dataset>(
            std::vector<std::shared_ptr<heimdall::column_view>>{c}, icm::json::object());
        const auto padded = heimdall_common::make_marker_padded_dataset(view, test.marker);
        c->set_rows(test.rows_later);
        ASSERT_EQ(padded->columns_count(), 1);
        const auto column = padded->get_column_view(0);
        ASSERT_EQ(column->size(), test.marker + 1);
        const std::int64_t real = std::min(test.marker, test.rows_later);
        const nd::array rows = await(column->request_range(0, test.marker + 1, {}, nullptr));
        ASSERT_EQ(rows.shape()[0], test.marker + 1);
        for (std::int64_t i = 0; i <= test.marker; ++i) {
            SCOPED_TRACE(i);
            if (i < real) {
                EXPECT_EQ(rows[static_cast<std::uint64_t>(i)].value<std::int64_t>(0), i * 10);
                EXPECT_EQ(heimdall_common_test::elements(await(column->request_sample(i, {}))),
                          (std::vector<std::int64_t>{i * 10, i * 10 + 1}));
            } else {
                EXPECT_TRUE(rows[static_cast<std::uint64_t>(i)].is_null_value());
                EXPECT_TRUE(await(column->request_sample(i, {})).is_null_value());
                EXPECT_TRUE(await(column->request_sample_shape(i, {})).is_null_value());
            }
        }
    }
}

// A column already as long as asked for is kept; another is resized from
// the one length read that decided it.
TEST(resized_column, a_resized_dataset_keeps_only_columns_of_the_length)
{
    const auto a = wide_column("a", 9, 1);
    a->set_rows(4);
    const auto b = wide_column("b", 9, 1);
    b->set_rows(6);
    const auto view = std::make_shared<heimdall_common_test::test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{a, b}, icm::json::object());
    const auto resized = heimdall_common::make_resized_dataset(view, 6);
    EXPECT_EQ(resized->get_column_view(1), b);
    const auto column = resized->get_column_view(0);
    ASSERT_NE(column, a);
    a->set_rows(9);
    const nd::array rows = await(column->request_range(0, 6, {}, nullptr));
    ASSERT_EQ(rows.shape()[0], 6);
    for (std::int64_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        if (i < 4) {
            EXPECT_EQ(rows[static_cast<std::uint64_t>(i)].value<std::int64_t>(0), i * 10);
        } else {
            EXPECT_TRUE(rows[static_cast<std::uint64_t>(i)].is_null_value());
        }
    }
}

TEST(resized_column, datasets_are_equalized_to_their_longest_column)
{
    const auto a = scalar_column("a", {1, 2, 3, 4});
    const auto b = scalar_column("b", {1, 2, 3, 4, 5, 6, 7});
    const auto c = scalar_column("c", {1, 2, 3, 4, 5, 6, 7});
    const auto view = std::make_shared<heimdall_common_test::test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{a, b, c}, icm::json::object());
    const auto equal = heimdall_common::equalize_column_lengths(view);
    ASSERT_EQ(equal->columns_count(), 3);
    EXPECT_NE(equal->get_column_view(0), a);
    EXPECT_EQ(equal->get_column_view(0)->size(), 7);
    EXPECT_EQ(equal->get_column_view(1), b);
    EXPECT_EQ(equal->get_column_view(2), c);
    const auto empty = std::make_shared<heimdall_common_test::test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{}, icm::json::object());
    EXPECT_EQ(heimdall_common::equalize_column_lengths(empty), empty);
}

} // namespace
