// Row and column requests of the writable dataset: what each records, that
// it reaches the data container, and the errors of the column requests.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heimdall/exceptions.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "nd/values/json_conversion.hpp"
#include "recorder_fixture.hpp"

namespace recorder_test {
namespace {

using test_support::thrown_text;

// Adds two readers to the recorder fixture, one for the container's state and one for the
// recorder's. Each test makes its requests through facade_ and then checks both sides, so a
// request that is recorded but not carried out, or the reverse, is caught.
class row_operations : public recorder_fixture {
protected:
    // The values of a column, in row order, as JSON text.
    std::string values_of(std::int32_t column)
    {
        // The row count is read on each call, so the range still covers the whole column after
        // rows were deleted.
        const auto rows = facade_->size();
        auto values = await(facade_->get_column(column)->request_range(0, rows, {}, nullptr));
        return nd::to_json(values).dump();
    }

    // Flattens each record to its operation, a space and its arguments, so that one vector
    // comparison checks the number, the order and the content of the records. The arguments are
    // compared as dumped text, which makes key order significant.
    std::vector<std::string> operations_and_args()
    {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            out.push_back(std::string(r.json["operation"].get_string()) + " " + r.json["args"].dump());
        }
        return out;
    }
};

TEST_F(row_operations, each_request_records_its_arguments_then_reaches_the_container)
{
    // Both columns are added before logging starts, so the expected list begins with append_rows.
    facade_->add_column("a", int_type());
    facade_->add_column("b", int_type());
    facade_->start_logging();

    await(facade_->append_rows({{"a", int_values({1, 2, 3})}, {"b", int_values({4, 5, 6})}}));
    // Records made in the same microsecond share a path, so the clock moves on between requests to
    // give each record its own.
    next_microsecond();
    // The end row is exclusive: rows 0 and 1 become 10 and 20, and row 2 keeps 3 until the next
    // request.
    await(facade_->update_rows(0, 2, "a", int_values({10, 20})));
    next_microsecond();
    await(facade_->update_row(2, {{"b", int_value(60)}, {"a", int_value(30)}}));
    next_microsecond();
    // The overload taking a map records "new_values", where the single-column one above records
    // "column_name" and "new_value".
    await(facade_->update_rows(0, 1, {{"b", int_values({40})}}));
    // Column a goes from 1,2,3 to 10,20,3 and then 10,20,30; column b goes from 4,5,6 to 4,5,60
    // and then 40,5,60.
    EXPECT_EQ(values_of(0), "[10,20,30]");
    EXPECT_EQ(values_of(1), "[40,5,60]");
    next_microsecond();
    // Removes row 1 alone, leaving 10 and 30 in column a; deleting row 0 next leaves just 30.
    facade_->delete_rows(1, 2);
    next_microsecond();
    facade_->delete_row(0);
    EXPECT_EQ(facade_->size(), 1);
    EXPECT_EQ(values_of(0), "[30]");
    next_microsecond();
    facade_->add_column("c", int_type(), int_value(9));
    next_microsecond();
    facade_->remove_column("b");
    next_microsecond();
    // The default value given to "c" must survive the rename, which the schema lookup of "d" below
    // checks.
    facade_->rename_column("c", "d");
    facade_->stop_logging();

    // Fatal on a mismatch, because the next lines index columns 0 and 1.
    ASSERT_EQ(facade_->columns_count(), 2);
    EXPECT_EQ(facade_->get_column(0)->name(), "a");
    EXPECT_EQ(facade_->get_column(1)->name(), "d");
    ASSERT_TRUE(facade_->schema()->find("d").default_value.has_value());

    // Adds the JSON quotes, since the expected arguments are built as raw text.
    const auto b64 = [](const nd::array& v) { return "\"" + base64_of(v) + "\""; };
    const std::vector<std::string> expected = {
        "append_rows {\"rows\":{\"a\":" + b64(int_values({1, 2, 3})) + ",\"b\":" + b64(int_values({4, 5, 6})) + "}}",
        "update_rows {\"start_row_id\":0,\"end_row_id\":2,\"column_name\":\"a\",\"new_value\":" +
            b64(int_values({10, 20})) + "}",
        // Row values in key order, whatever the order of the call.
        "update_row {\"row_id\":2,\"new_values\":{\"a\":" + b64(int_value(30)) + ",\"b\":" + b64(int_value(60)) + "}}",
        "update_rows {\"start_row_id\":0,\"end_row_id\":1,\"new_values\":{\"b\":" + b64(int_values({40})) + "}}",
        "delete_rows {\"start_row_id\":1,\"end_row_id\":2}",
        "delete_row {\"row_id\":0}",
        "add_column {\"name\":\"c\",\"type\":" + morvenic_core::type_to_json(int_type()).dump() +
            ",\"default_value\":" + b64(int_value(9)) + "}",
        "remove_column {\"name\":\"b\"}",
        "rename_column {\"name\":\"c\",\"new_name\":\"d\"}",
    };
    // One record per request: the updates the columns carry out are not
    // recorded a second time by the columns.
    EXPECT_EQ(operations_and_args(), expected);
}

// An empty name to add is refused before anything is recorded. The other five calls are recorded
// first and refused afterwards, so their records stay although the dataset does not change.
TEST_F(row_operations, column_requests_refuse_empty_and_unknown_names_with_the_record_rules)
{
    facade_->add_column("a", int_type());
    facade_->start_logging();

    struct refusal {
        const char* what;
        std::function<std::string()> call;
        std::string message;
        // The record left behind, or empty when nothing is recorded.
        std::string record;
    };
    // The cases run in this order against one dataset, and their records are expected in the same
    // order. None of them may change the columns, or a later case would meet a different state.
    const std::vector<refusal> cases = {
        {"empty name to add",
         [&] {
             return thrown_text<morvenic_api::empty_column_name_exception>(
                 [&] { facade_->add_column("", int_type()); });
         },
         "Column name cannot be empty.", ""},
        {"empty new name",
         [&] {
             return thrown_text<morvenic_api::empty_column_name_exception>([&] { facade_->rename_column("a", ""); });
         },
         "Column name cannot be empty.", "rename_column {\"name\":\"a\",\"new_name\":\"\"}"},
        {"unknown column to remove",
         [&] { return thrown_text<heimdall::column_does_not_exist>([&] { facade_->remove_column("zz"); }); },
         "Column 'zz' does not exist", "remove_column {\"name\":\"zz\"}"},
        {"empty name to remove",
         [&] { return thrown_text<heimdall::column_does_not_exist>([&] { facade_->remove_column(""); }); },
         "Column '' does not exist", "remove_column {\"name\":\"\"}"},
        {"unknown column to rename",
         [&] { return thrown_text<heimdall::column_does_not_exist>([&] { facade_->rename_column("zz", "y"); }); },
         "Column 'zz' does not exist", "rename_column {\"name\":\"zz\",\"new_name\":\"y\"}"},
        {"existing column to add",
         [&] { return thrown_text<morvenic::column_already_exists>([&] { facade_->add_column("a", int_type()); }); },
         "Column 'a' already exists",
         "add_column {\"name\":\"a\",\"type\":" + morvenic_core::type_to_json(int_type()).dump() + "}"},
    };
    const std::string span_start = "0 morvenic: Adding column... START";
    const std::string span_done = "0 morvenic: Adding column... DONE in ";
    const std::string span_failed = "0 morvenic: Adding column... FAILED in ";
    // Counted before the cases run, so that spans logged earlier, such as that of adding "a", do
    // not enter the comparison; only the differences are checked.
    const auto starts_before = log_->count_starting(span_start);
    const auto dones_before = log_->count_starting(span_done);
    const auto failures_before = log_->count_starting(span_failed);
    std::vector<std::string> expected_records;
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.message) << c.what;
        // The first case contributes nothing here, so six calls leave five expected records.
        if (!c.record.empty()) {
            expected_records.push_back(c.record);
        }
        // Refused calls leave records too, so the clock must also move on after a failure.
        next_microsecond();
    }
    facade_->stop_logging();
    EXPECT_EQ(operations_and_args(), expected_records);
    ASSERT_EQ(facade_->columns_count(), 1);
    EXPECT_EQ(facade_->get_column(0)->name(), "a");
    // Both refused add_column calls opened their span and closed it as failed.
    EXPECT_EQ(log_->count_starting(span_start), starts_before + 2);
    EXPECT_EQ(log_->count_starting(span_failed), failures_before + 2);
    EXPECT_EQ(log_->count_starting(span_done), dones_before);
}

} // namespace
} // namespace recorder_test
