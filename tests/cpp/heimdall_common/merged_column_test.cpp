/*
 * Checks the joining of two datasets, and of their columns, end to end. Columns are paired by
 * name; each pair becomes one column in which the first part's rows precede the second's, and a
 * read is split at the seam, with the second part's rows counted from 0 again. Before that, types
 * are reconciled: numeric types through casts, class labels through a table that rewrites the
 * second part's numbers. Pairs that cannot be reconciled are refused with a specific text. The
 * parts are test columns that log their requests, which shows how a read was divided.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "heimdall_common/casted_column_view.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/merged_column.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using heimdall_common_test::served_request;
using heimdall_common_test::test_column;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

std::shared_ptr<heimdall::dataset_view> dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns,
                                                icm::json form = icm::json::object())
{
    return std::make_shared<heimdall_common_test::test_dataset>(std::move(columns), std::move(form));
}

std::shared_ptr<heimdall::column_view> merged_column(const std::shared_ptr<test_column>& a,
                                                     const std::shared_ptr<test_column>& b)
{
    // Pairing is by name, so both columns must bear the same one. The caller keeps its own
    // pointers to the parts and can inspect their logs after reading through the merged column.
    return heimdall_common::merge_datasets(dataset({a}), dataset({b}))->get_column_view(0);
}

TEST(merged_column, rows_of_the_first_part_come_before_the_second)
{
    const auto a = scalar_column("x", {0, 1, 2});
    const auto b = scalar_column("x", {10, 11});
    const auto merged = merged_column(a, b);
    EXPECT_EQ(merged->size(), 5);
    // The first part has 3 rows, so merged row 3 is row 0 of the second part. Row -1 becomes 5 - 1
    // = 4, the second part's row 1.
    EXPECT_EQ(await(merged->request_sample(3, {})).value<std::int64_t>(0), 10);
    EXPECT_EQ(await(merged->request_sample(-1, {})).value<std::int64_t>(0), 11);
    struct case_t {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        values expected;
        std::vector<served_request> first;
        std::vector<served_request> second;
    };
    // The seam lies at row 3. The window 2 to 4 becomes 2 to 3 in the first part and 0 to 1 in the
    // second. An empty list means that part must not be asked at all, which matters for windows
    // that touch the seam from one side.
    const std::vector<case_t> cases = {
        {"across the seam", 2, 4, {2, 10}, {{"range", 2, 3}}, {{"range", 0, 1}}},
        {"second part only", 3, 5, {10, 11}, {}, {{"range", 0, 2}}},
        {"ends at the seam", 1, 3, {1, 2}, {{"range", 1, 3}}, {}},
        {"starts at the seam", 3, 4, {10}, {}, {{"range", 0, 1}}},
        {"whole", 0, 5, {0, 1, 2, 10, 11}, {{"range", 0, 3}}, {{"range", 0, 2}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Both logs grow with each read, so they are cleared before every case.
        a->forget_served();
        b->forget_served();
        EXPECT_EQ(row_values(await(merged->request_range(test.start, test.end, {}, nullptr))), test.expected);
        EXPECT_EQ(a->served(), test.first);
        EXPECT_EQ(b->served(), test.second);
    }
    const nd::array bytes = await(merged->request_range_bytes(2, 4, {}));
    EXPECT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[1][0].value<std::int64_t>(0), 10);
    // An empty window is answered with zero rows instead of being refused.
    EXPECT_EQ(await(merged->request_range(1, 1, {}, nullptr)).size(), 0u);
}

TEST(merged_column, chunks_shapes_and_metadata_join_both_parts)
{
    const auto a = scalar_column("x", {0, 1, 2});
    const auto b = scalar_column("x", {10, 11});
    a->set_chunks({2, 3}, 64);
    b->set_chunks({1, 2}, 32);
    a->set_shapes(icm::shape{4, 5}, icm::shape{4, 5});
    b->set_shapes(icm::shape{3}, icm::shape{6});
    a->set_metadata(nd::dict(icm::const_json::parse(R"({"unit": "m", "scale": 1})")));
    b->set_metadata(nd::dict(icm::const_json::parse(R"({"unit": "cm", "offset": 2})")));
    const auto merged = merged_column(a, b);
    // The first part's boundaries stay as they are and the second's are moved by its 3 rows: {1,
    // 2} becomes {4, 5}.
    EXPECT_EQ(merged->chunk_boundaries(), (std::vector<std::int64_t>{2, 3, 4, 5}));
    // The smaller of the two limits, 64 and 32, applies to the whole.
    EXPECT_EQ(merged->max_chunk_size(), 32);
    EXPECT_TRUE(merged->has_chunk_sizes());
    // Shapes of different rank are compared as if the shorter one were filled up with ones. {4, 5}
    // against {3, 1} gives the minimum {3, 1}, and {4, 5} against {6, 1} gives the maximum {6, 5}.
    EXPECT_EQ(merged->min_shape(), (icm::shape{3, 1}));
    EXPECT_EQ(merged->max_shape(), (icm::shape{6, 5}));
    const nd::dict metadata = merged->metadata();
    EXPECT_EQ(metadata.keys().size(), 3u);
    // Keys of both parts are kept, and where both have one the first part wins, so the unit is
    // "m".
    EXPECT_EQ(nd::dict_to_text(metadata), R"({"offset":2,"scale":1,"unit":"m"})");
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)merged->links_info(); }),
              "Links info is not available for merged columns.");
}

// A label is a position in the class_names list of the JSON text given as names, so equal numbers
// in two columns can mean different classes.
std::shared_ptr<test_column> labels(std::vector<std::int64_t> values, const char* names)
{
    auto column = scalar_column("label", std::move(values));
    column->set_type(morvenic_core::type(morvenic_core::class_label_type{nd::type(nd::dtype::int64, icm::shape())}));
    column->set_metadata(nd::dict(icm::const_json::parse(names)));
    return column;
}

TEST(merged_column, class_labels_of_the_second_part_are_translated)
{
    // Number 0 is cat in the first part and dog in the second. Label 5 has no name in the second
    // part's list, which exercises the untranslatable case.
    const auto a = labels({0, 1}, R"({"class_names": ["cat", "dog"]})");
    const auto b = labels({0, 1, 5}, R"({"class_names": ["dog", "bird"]})");
    const auto merged = merged_column(a, b);
    const auto* column = dynamic_cast<heimdall_common::impl::merged_class_label_column*>(merged.get());
    ASSERT_NE(column, nullptr);
    // The first part's names keep their positions, so its stored labels remain right without
    // rewriting. Only bird is new and is appended at 2.
    EXPECT_EQ(nd::dict_to_text(merged->metadata()), R"({"class_names":["cat","dog","bird"]})");
    struct case_t {
        const char* name;
        std::int64_t row;
        std::int64_t expected;
    };
    // Rows 0 and 1 belong to the first part, so row 2 is the second part's row 0. Its label 0,
    // dog, reads as 1; row 3 holds bird, 1, and reads as 2; row 4 holds 5, which the table does
    // not list, and passes through.
    const std::vector<case_t> cases = {
        {"first part unchanged", 1, 1},
        {"dog moves to 1", 2, 1},
        {"bird is appended", 3, 2},
        {"unknown label unchanged", 4, 5},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const nd::array sample = await(merged->request_sample(test.row, {}));
        EXPECT_EQ(sample.dtype(), nd::dtype::int64);
        EXPECT_EQ(sample.value<std::int64_t>(0), test.expected);
    }
    // A window across the seam must translate only its second half: the first part's 1 stays,
    // while 0, 1, 5 become 1, 2, 5.
    EXPECT_EQ(row_values(await(merged->request_range(1, 5, {}, nullptr))), (values{1, 1, 2, 5}));
    EXPECT_EQ(row_values(await(merged->request_range(2, 4, {}, nullptr))), (values{1, 2}));
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)merged->links_info(); }),
              "Links info is not available for merged class labels columns.");
}

TEST(merge_class_label_info, names_keep_their_places_and_the_table_translates)
{
    struct case_t {
        const char* name;
        const char* x;
        const char* y;
        const char* merged;
        // Maps a label of y to its label in the merged list. It is empty where one side has no
        // names, because no number then has to change.
        heimdall_common::label_table table;
    };
    // With ["a"] and ["b", "a"] the merged list is ["a", "b"], so y's 0 becomes 1 and its 1
    // becomes 0. Other keys follow the first-wins rule, objects are merged level by level, and a
    // first value that is not an object is returned as it is.
    const std::vector<case_t> cases = {
        {"appended",
         R"({"class_names":["cat","dog"]})",
         R"({"class_names":["dog","bird"]})",
         R"({"class_names":["cat","dog","bird"]})",
         {{0, 1}, {1, 2}}},
        {"first empty", "null", R"({"class_names":["a"]})", R"({"class_names":["a"]})", {}},
        {"second empty", R"({"class_names":["a"]})", "{}", R"({"class_names":["a"]})", {}},
        {"other keys: first wins, new ones added",
         R"({"class_names":["a"],"k":1})",
         R"({"class_names":["b","a"],"k":2,"m":3})",
         R"({"class_names":["a","b"],"k":1,"m":3})",
         {{0, 1}, {1, 0}}},
        {"nested objects merge", R"({"o":{"p":1}})", R"({"o":{"q":2}})", R"({"o":{"p":1,"q":2}})", {}},
        {"not objects", "[1]", R"({"a":1})", "[1]", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto [merged, table] =
            heimdall_common::merge_class_label_info(icm::json::parse(test.x), icm::json::parse(test.y));
        // The expected text is parsed and written out again, so its spacing has no part in the
        // comparison.
        EXPECT_EQ(merged.dump(), icm::json::parse(test.merged).dump());
        EXPECT_EQ(table, test.table);
    }
}

TEST(merge_datasets, columns_join_by_name_in_the_first_views_order)
{
    const auto x1 = scalar_column("x", {1, 2});
    const auto y1 = scalar_column("y", {3, 4});
    const auto y2 = scalar_column("y", {5});
    const auto x2 = scalar_column("x", {6});
    const auto first = dataset({x1, y1}, icm::json::object({{"path", "a"}}));
    // The columns are listed in the opposite order here. Pairing by position would put 5 behind
    // the rows of x, where 6 belongs.
    const auto second = dataset({y2, x2}, icm::json::object({{"path", "b"}}));
    const auto merged = heimdall_common::merge_datasets(first, second);
    ASSERT_EQ(merged->columns_count(), 2);
    EXPECT_EQ(merged->get_column_view(0)->name(), "x");
    EXPECT_EQ(row_values(await(merged->get_column_view(0)->request_range(0, 3, {}, nullptr))), (values{1, 2, 6}));
    EXPECT_EQ(row_values(await(merged->get_column_view(1)->request_range(0, 3, {}, nullptr))), (values{3, 4, 5}));
    EXPECT_EQ(merged->size(), 3);
    EXPECT_EQ(merged->to_json().dump(), R"([{"path":"a"},{"path":"b"}])");
    auto& multiple = dynamic_cast<heimdall_common::multiple_chained_dataset&>(*merged);
    // Once a query string is set, it replaces the list of the two parts in the JSON form.
    multiple.set_query_string("q");
    EXPECT_EQ(merged->to_json().dump(), R"([{"query_string":"q"}])");
    EXPECT_EQ(heimdall_common::multiple_chained_dataset({}, {}).to_json().dump(),
              R"({"type":"multiple_chained_dataset"})");
}

TEST(merge_datasets, an_empty_column_is_replaced_by_the_other_unchanged)
{
    const auto empty = scalar_column("x", {});
    const auto text = scalar_column("x", {1});
    text->set_type(morvenic_core::type::make_text());
    // The pointers are compared, so the result must be the very column passed in, with no merging
    // layer around it, whichever side is empty.
    EXPECT_EQ(heimdall_common::merge_datasets(dataset({empty}), dataset({text}))->get_column_view(0), text);
    EXPECT_EQ(heimdall_common::merge_datasets(dataset({text}), dataset({empty}))->get_column_view(0), text);
}

TEST(merge_datasets, numeric_dtypes_are_reconciled_through_casts)
{
    const auto ints = scalar_column("x", {1, 2});
    ints->set_type(morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape())));
    const auto floats = scalar_column("x", {3});
    floats->set_type(morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape())));
    const auto merged = heimdall_common::merge_datasets(dataset({ints}), dataset({floats}))->get_column_view(0);
    const auto* column = dynamic_cast<heimdall_common::impl::merged_column*>(merged.get());
    ASSERT_NE(column, nullptr);
    // Neither input type is the answer: float32 cannot hold every int32 exactly, so both go to
    // float64. That is why both parts, and not just one, are expected behind a cast.
    const nd::dtype promoted = nd::dtype::float64;
    EXPECT_EQ(merged->type().element_type().dtype(), promoted);
    const auto* cast_first = dynamic_cast<heimdall_common::casted_column_view*>(column->first().get());
    const auto* cast_second = dynamic_cast<heimdall_common::casted_column_view*>(column->second().get());
    ASSERT_NE(cast_first, nullptr);
    ASSERT_NE(cast_second, nullptr);
    EXPECT_EQ(cast_first->target(), promoted);
    // The first part has 2 rows, so row 2 comes from the float32 part and shows that the cast
    // reaches the values read, not only the declared type.
    EXPECT_EQ(await(merged->request_sample(2, {})).dtype(), promoted);
}

TEST(merge_datasets, mismatches_are_refused_with_their_texts)
{
    // A one-row column whose declared type is all that varies; the refusals below depend on names,
    // counts and types, not on the rows.
    const auto generic = [](const char* name, nd::dtype d) {
        auto column = scalar_column(name, {1});
        column->set_type(morvenic_core::type::make_generic(nd::type(d, icm::shape())));
        return column;
    };
    const auto text = scalar_column("c", {1});
    text->set_type(morvenic_core::type::make_text());
    // The first two columns match in name and type, so only the count, 2 against 3, can cause this
    // refusal.
    EXPECT_EQ(test_support::thrown_text<heimdall_common::datasets_mismatch_uneven_columns>([&] {
                  (void)heimdall_common::merge_datasets(
                      dataset({generic("a", nd::dtype::int32), generic("b", nd::dtype::int32)}),
                      dataset({generic("a", nd::dtype::int32), generic("b", nd::dtype::int32),
                               generic("c", nd::dtype::int32)}));
              }),
              "Datasets can't be merged, because they have different number of columns - 2 compared to 3.");
    // The counts agree here, which lets the check get as far as the names.
    EXPECT_EQ(test_support::thrown_text<heimdall_common::datasets_mismatch_missing_column>([&] {
                  (void)heimdall_common::merge_datasets(dataset({generic("a", nd::dtype::int32)}),
                                                        dataset({generic("b", nd::dtype::int32)}));
              }),
              "Datasets can't be merged, because column 'a' exists in one of them and missing on another.");
    EXPECT_EQ(test_support::thrown_text<heimdall_common::column_mismatch>([&] {
                  (void)heimdall_common::merge_datasets(dataset({generic("c", nd::dtype::int32)}), dataset({text}));
              }),
              "Columns with name 'c' can't be merged, because they have different htypes - generic compared to text.");
    // Both columns are generic, so the check on kinds passes and the refusal comes from the search
    // for a common dtype, which int32 and str lack.
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] {
                  (void)heimdall_common::merge_datasets(dataset({generic("c", nd::dtype::int32)}),
                                                        dataset({generic("c", nd::dtype::str)}));
              }),
              "Columns with name 'c' can't be merged, because the dtypes are incompatible - int32 str.");
}

} // namespace
