/*
 * Checks the views that sit on top of a dataset: row selections with a query text, the walks down
 * to the sources, the wrapper around a pg query result, columns held in memory, and the error
 * types. Most tests build an in-memory dataset with stored(), wrap it with query(), and compare
 * the JSON form as dumped text, so the order of keys and entries counts as much as their content.
 * Reads return promises, which await resolves before the values are compared. Sources are compared
 * by pointer, because a view must lead back to the same object and not to an equal one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/snapshot_origin.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "heimdall_common/pg_query_view.hpp"
#include "heimdall_common/scalar_column.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using heimdall_common_test::test_dataset;
using mapping = icm::index_mapping_t<long>;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

// Builds a source with one int64 column "x". The form is passed in separately from the rows, so a
// test can pair the same data with a null, empty, array or scalar form.
std::shared_ptr<heimdall::dataset_view> stored(icm::json form, std::vector<std::int64_t> rows = {1, 2, 3})
{
    return std::make_shared<test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{scalar_column("x", std::move(rows))}, std::move(form));
}

icm::json stored_form()
{
    return icm::json::object({{"storage", "mem://a"}, {"branch", "main"}});
}

// Wraps the source in a chained view and then sets the text on it, since the text is not an
// argument of make_chained_dataset. The default selection shows a single row, which is enough for
// tests that look only at the JSON form. The cast is to a reference, so a view of another type
// throws std::bad_cast here instead of giving a null pointer.
std::shared_ptr<heimdall::dataset_view> query(const std::shared_ptr<heimdall::dataset_view>& source, std::string text,
                                              mapping rows = mapping::trivial(1))
{
    auto view = heimdall_common::make_chained_dataset(source, rows);
    dynamic_cast<heimdall_common::chained_dataset_view&>(*view).set_query_string(std::move(text));
    return view;
}

TEST(chained_dataset, every_column_is_filtered_by_the_selection)
{
    // Two columns with different values are needed to tell a selection applied to both from one
    // applied to the first alone.
    const auto source = std::make_shared<test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{scalar_column("x", {1, 2, 3}),
                                                            scalar_column("y", {4, 5, 6})},
        stored_form());
    // The list is out of order on purpose. Column y holds {4, 5, 6}, so rows 2 and 0 must read as
    // {6, 4}; a selection that got sorted on the way would give {4, 6}.
    const auto view = heimdall_common::make_chained_dataset(source, mapping::list(icm::vector<long>{2, 0}));
    ASSERT_EQ(view->columns_count(), 2);
    EXPECT_EQ(view->size(), 2);
    EXPECT_EQ(row_values(await(view->get_column_view(1)->request_range(0, 2, {}, nullptr))), (values{6, 4}));
    EXPECT_EQ(view->schema()->size(), 2u);
    EXPECT_EQ(dynamic_cast<heimdall_common::chained_dataset_view&>(*view).source(), source);

    // The size comes from the columns the view was given and not from its source: with no columns
    // it is 0 although the source has three rows.
    const auto empty = std::make_shared<heimdall_common::chained_dataset>(source, heimdall_common::column_list{});
    EXPECT_EQ(empty->size(), 0);
    EXPECT_EQ(empty->schema()->size(), 0u);
    // Columns of different lengths are accepted, and the longest decides: 1 and 3 rows give a size
    // of 3.
    const auto uneven = std::make_shared<heimdall_common::chained_dataset>(
        source, heimdall_common::column_list{scalar_column("a", {1}), scalar_column("b", {1, 2, 3})});
    EXPECT_EQ(uneven->size(), 3);
}

TEST(chained_dataset, the_json_form_is_the_flat_chain_of_queries)
{
    const auto q = icm::json::object({{"query_string", "SELECT * WHERE x > 1"}, {"type", "chained_dataset_view"}});
    const auto a = icm::json::object({{"query_string", "a"}, {"type", "chained_dataset_view"}});
    const auto b = icm::json::object({{"query_string", "b"}, {"type", "chained_dataset_view"}});
    struct case_t {
        const char* name;
        std::shared_ptr<heimdall::dataset_view> view;
        icm::json expected;
    };
    const auto base = stored(stored_form());
    // The rules behind the table: a source form that is not an array becomes the first entry, an
    // array form is spliced in flat, and a view adds an entry only when its text is not empty.
    // Null, {} and [] count as blank and are left out, so [null, {}, [], form] becomes [form]. A
    // null source form under a silent view stays null and does not turn into an empty array.
    const std::vector<case_t> cases = {
        {"one query", query(base, "SELECT * WHERE x > 1"), icm::json::array({stored_form(), q})},
        {"no query text", query(base, ""), icm::json::array({stored_form()})},
        {"query over a query", query(query(base, "a"), "b"), icm::json::array({stored_form(), a, b})},
        {"silent view in between", query(query(query(base, "a"), ""), "b"), icm::json::array({stored_form(), a, b})},
        {"source without a form", query(stored(icm::json()), ""), icm::json()},
        {"source with an empty form", query(stored(icm::json::object()), "a"), icm::json::array({a})},
        {"blank entries dropped",
         query(stored(icm::json::array({icm::json(), icm::json::object(), icm::json::array(), stored_form()})), ""),
         icm::json::array({stored_form()})},
        {"scalar form kept", query(stored(icm::json("x")), ""), icm::json::array({icm::json("x")})},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.view->to_json().dump(), test.expected.dump());
    }
    // The keys come in this order, which the restoring code relies on.
    EXPECT_EQ(query(base, "q")->to_json().at(1).dump(), R"({"query_string":"q","type":"chained_dataset_view"})");
}

// What one query took a shared source for: its own stored form.
class query_form final : public heimdall::snapshot_origin {
public:
    // Takes shared ownership of the source along with the form that one query should report for
    // it.
    query_form(std::shared_ptr<heimdall::dataset_view> source, icm::json form)
        : source_(std::move(source))
        , form_(std::move(form))
    {
    }

    // The answer is the stored form, whatever the dataset itself would report.
    icm::json to_json() const override { return form_; }

private:
    // Not read by any method here. Holding it keeps the shared dataset alive for as long as the
    // origin lives, which matters because with_origin is handed the dataset by reference.
    std::shared_ptr<heimdall::dataset_view> source_;
    icm::json form_;
};

TEST(chained_dataset, a_query_over_a_shared_source_names_the_origin_its_pointer_carries)
{
    const auto shared = stored(stored_form());
    // The forms differ only in the handle, so a mix-up between two origins shows up in the dumped
    // text.
    const auto form_of = [](const char* handle) {
        return icm::json::object({{"storage", "mem://a"}, {"handle", handle}});
    };
    // Each call gives a pointer to the one shared dataset with an origin of its own. The origin
    // belongs to the pointer and not to the dataset, so several queries can hold different origins
    // at once.
    const auto taken = [&](const char* handle) {
        return heimdall::with_origin(*shared, std::make_shared<const query_form>(shared, form_of(handle)));
    };
    const auto q = icm::json::object({{"query_string", "q"}, {"type", "chained_dataset_view"}});
    // Both views are built before either form is checked. If the origin were written into the
    // shared dataset, the second would replace the first and "one" would report the handle "two".
    const auto one = query(taken("one"), "q");
    const auto two = query(taken("two"), "q");
    EXPECT_EQ(one->to_json().dump(), icm::json::array({form_of("one"), q}).dump());
    EXPECT_EQ(two->to_json().dump(), icm::json::array({form_of("two"), q}).dump());
    // Both read the one source.
    EXPECT_EQ(heimdall_common::original_dataset_view_over_chain(one).front().get(), shared.get());
    // The sources of a multiple dataset name theirs too.
    const auto merged = heimdall_common::merge_datasets(taken("left"), taken("right"));
    // The dumped text is searched for both forms, so the test does not depend on where a merged
    // dataset places them.
    const auto forms = merged->to_json();
    EXPECT_NE(forms.dump().find(form_of("left").dump()), std::string::npos) << forms.dump();
    EXPECT_NE(forms.dump().find(form_of("right").dump()), std::string::npos) << forms.dump();
}

TEST(chained_dataset, the_walks_find_the_views_at_the_bottom)
{
    const auto first = stored(stored_form());
    const auto second = stored(icm::json::object({{"storage", "mem://b"}}));
    using views = std::vector<std::shared_ptr<heimdall::dataset_view>>;
    // Copies what the walk found into a plain vector, so the results can be compared by pointer
    // and in order.
    const auto walk = [](const std::shared_ptr<heimdall::dataset_view>& v) {
        const auto found = heimdall_common::original_dataset_view_over_chain(v);
        return views(found.begin(), found.end());
    };
    // A view with nothing beneath it is its own bottom, so the walk returns the view it was given.
    EXPECT_EQ(walk(first), (views{first}));
    EXPECT_EQ(walk(query(query(first, "a"), "b")), (views{first}));
    // Merging two queries makes the walk branch. It goes through the query on each side and lists
    // the left source before the right one.
    const auto merged = heimdall_common::merge_datasets(query(first, "a"), query(second, "b"));
    EXPECT_EQ(walk(merged), (views{first, second}));
    // A chained view over a multiple dataset stops at the multiple dataset.
    const auto over = query(merged, "c");
    EXPECT_EQ(walk(over), (views{merged}));
    const auto found = heimdall_common::original_dataset_objects_over_chain<test_dataset>(merged);
    EXPECT_EQ(found.size(), 2u);
    // The starting view is itself a multiple_chained_dataset, yet it is not reported: the walk
    // passes through it to the sources and tests their type.
    EXPECT_TRUE(heimdall_common::original_dataset_objects_over_chain<heimdall_common::multiple_chained_dataset>(merged)
                    .empty());
}

TEST(pg_query_view, the_bridge_result_is_tagged_and_pickled_like_a_query_result)
{
    // The source has five rows while the result below has two, so the size checked later shows
    // which of them the view takes its rows from.
    const auto source = stored(stored_form(), {1, 2, 3, 4, 5});
    // The result has an empty form, so what the view reports as JSON has to come from the source
    // and the query text. Its columns have 2 and 1 rows, and the longer one gives the size 2.
    const auto result = std::make_shared<test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{scalar_column("n", {7, 8}), scalar_column("m", {9})},
        icm::json::object());
    const auto view = await(heimdall_common::make_pg_query_view(
        source, "SELECT count(*) FROM ds",
        async::make_fulfilled_promise(std::shared_ptr<heimdall::dataset_view>(result))));
    const auto& chained = dynamic_cast<const heimdall_common::chained_dataset_view&>(*view);
    EXPECT_EQ(chained.query_string(), "SELECT count(*) FROM ds");
    EXPECT_EQ(chained.dialect(), "pg");
    EXPECT_EQ(chained.query_source(), "morvenic");
    EXPECT_EQ(chained.source(), source);
    EXPECT_EQ(view->columns_count(), 2);
    EXPECT_EQ(view->size(), 2);
    EXPECT_EQ(view->get_column_view(0)->name(), "n");
    EXPECT_EQ(view->to_json().dump(),
              icm::json::array({stored_form(), icm::json::object({{"query_string", "SELECT count(*) FROM ds"},
                                                                  {"type", "chained_dataset_view"}})})
                  .dump());
    // An ordinary chained query with the same text gives the same bytes, so the dialect and query
    // source set above leave no trace in the JSON form.
    EXPECT_EQ(view->to_json().dump(), query(source, "SELECT count(*) FROM ds")->to_json().dump());

    // A failed result must come out of the wrapper with its original type and text, so the reader
    // sees the engine's own error.
    auto failed =
        heimdall_common::make_pg_query_view(source, "SELECT",
                                            async::make_error_promise<std::shared_ptr<heimdall::dataset_view>>(
                                                std::make_exception_ptr(std::runtime_error("engine failed"))));
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(std::move(failed)), "engine failed");
}

TEST(scalar_column, values_are_served_from_memory)
{
    const auto frames = heimdall_common::make_scalar_column("frame_number", icm::vector<long>{7, 8, 9, 10, 11});
    EXPECT_EQ(frames->size(), 5);
    // Five int64 values of 8 bytes make 40 bytes. They form a single chunk, so the one boundary is
    // the row count, 5.
    EXPECT_EQ(frames->max_chunk_size(), 40);
    EXPECT_EQ(frames->chunk_boundaries(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(frames->type().element_type().dtype(), nd::dtype::int64);
    // Negative positions count from the end, so -1 is row 4 with the value 11. A single sample has
    // no dimensions.
    const nd::array last = await(frames->request_sample(-1, {}));
    EXPECT_EQ(last.ndim(), 0);
    EXPECT_EQ(last.value<std::int64_t>(0), 11);
    // The end of a range is exclusive: 1 to 3 covers rows 1 and 2, which hold 8 and 9 and take 16
    // bytes.
    const nd::array range = await(frames->request_range(1, 3, {}, nullptr));
    EXPECT_EQ(range.dtype(), nd::dtype::int64);
    EXPECT_EQ(row_values(range), (values{8, 9}));
    EXPECT_EQ(await(frames->request_range_bytes(1, 3, {})).size(), 16u);
    EXPECT_EQ(await(frames->request_range_shape(0, 2, {})).shape(), (icm::shape{2, 1}));
    // The calls that make no sense for a scalar column throw at once. The lambda drops the result
    // without waiting on it, so an error delivered through a promise would not be caught here.
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)frames->sequence_length(0); }),
              "sequence_length is not applicable to non-sequence column.");
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)frames->links_info(); }),
              "Links info is not available for scalar column.");
    EXPECT_THROW((void)frames->request_sample(5, {}), std::out_of_range);
    // No read reaches past the values, whichever form it takes.
    const std::vector<std::function<void()>> past_the_end = {
        [&] { (void)frames->request_sample(-6, {}); },
        [&] { (void)frames->request_range(2, 7, {}, nullptr); },
        [&] { (void)frames->request_range(-7, 2, {}, nullptr); },
        [&] { (void)frames->request_bytes(5, {}); },
        [&] { (void)frames->request_range_bytes(0, 7, {}); },
        [&] { (void)frames->request_sample_shape(5, {}); },
        [&] { (void)frames->request_range_shape(0, 7, {}); },
    };
    for (std::size_t i = 0; i < past_the_end.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(past_the_end[i](), std::out_of_range);
    }

    // The element type follows the vector: float gives float32 and 4 bytes a sample. Both scores
    // are exact in binary, so they can be compared with plain equality.
    const auto scores = heimdall_common::make_scalar_column("_order_score_", icm::vector<float>{0.5f, 0.25f});
    EXPECT_EQ(scores->type().element_type().dtype(), nd::dtype::float32);
    EXPECT_EQ(await(scores->request_bytes(0, {})).size(), 4u);
    EXPECT_EQ(await(scores->request_range(0, 2, {}, nullptr)).value<float>(1), 0.25f);

    // A range read keeps the values alive after the column is gone.
    nd::array kept;
    {
        auto column = heimdall_common::make_scalar_column("f", icm::vector<long>{1, 2, 3});
        kept = await(column->request_range(0, 3, {}, nullptr));
    }
    EXPECT_EQ(kept.value<std::int64_t>(2), 3);

    // The columns have 5 and 2 rows, and the dataset takes the longer count. It has no stored
    // source to name, so its form is an empty object.
    const auto with_columns = heimdall_common::make_dataset_with_columns({frames, scores});
    EXPECT_EQ(with_columns->columns_count(), 2);
    EXPECT_EQ(with_columns->size(), 5);
    EXPECT_EQ(with_columns->to_json().dump(), "{}");
}

TEST(adapter_errors, messages_and_family)
{
    // This type puts a prefix before the message it is given, while column_mismatch below passes
    // its text on unchanged.
    EXPECT_STREQ(heimdall_common::invalid_operation("The column is not chunked.").what(),
                 "Invalid operation - The column is not chunked.");
    // Catching by the common base proves the inheritance: if column_mismatch did not derive from
    // it, the exception would leave the test body and fail it.
    try {
        throw heimdall_common::column_mismatch("m");
    } catch (const heimdall_common::exception& e) {
        EXPECT_STREQ(e.what(), "m");
    }
    EXPECT_THROW(throw heimdall_common::datasets_mismatch_missing_column("x"), base::exception);
    EXPECT_THROW(throw heimdall_common::datasets_mismatch_uneven_columns("x"), std::exception);
}

} // namespace
