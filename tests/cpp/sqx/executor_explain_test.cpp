/*
 * Checks the plan that an executor reports for a statement, both as indented text and as JSON. A
 * case parses its text, builds an executor over a small two-column dataset or over the source its
 * FROM names, and waits for explain to settle. The expected strings pin the exact wording and the
 * order of statements joined by set operations. Failing cases check that an unresolved source or
 * function makes explain fail instead of giving a partial plan.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using test_support::await;

// Goes before a child line in the text form only; the JSON form nests the same line under
// "children".
const std::string last = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";

std::shared_ptr<heimdall::dataset_view> numbers()
{
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    for (const char* name : {"a", "b"}) {
        columns.push_back(std::make_shared<test_columns::memory_column>(
            name, nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2, 3}),
            morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    }
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// An executor over `view` (flag_0 off: statements read the view) or, with
// no view, over the sources its FROM names.
std::shared_ptr<sqx::executor> prepared(const std::string& text, std::shared_ptr<heimdall::dataset_view> view)
{
    auto statement = sqx::impl::parse_query(text, true);
    // Taken before the statement is moved: inside the call below, the move could be carried out
    // first and leave nothing to point at.
    const auto* root = statement.get();
    sqx::options o;
    // Has to read `view` before the call below moves it away.
    o.flag_0 = view ? 0 : 1;
    return sqx::executor::make(root, std::move(statement), text, std::move(view), o, {});
}

class executor_explain : public ::testing::Test {
    test_support::process_queues queues_;
};

TEST_F(executor_explain, plans_every_statement_in_walk_order_without_running)
{
    struct row {
        const char* query;
        std::string text;
        std::string json;
    };
    // One statement gives a plain JSON object, several give an array in the order of the text. The
    // raw strings need the j delimiter because the plans contain a parenthesis followed by a
    // quote, which would end an undelimited one.
    const std::vector<row> cases = {
        {"SELECT * FROM t WHERE a > 1", "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n",
         R"j({"Plan":"Seq Scan on dataset","children":[{"Plan":"Filter: (a > 1)"}]})j"},
        {"SELECT * FROM t ORDER BY b DESC", "Order By Scan on dataset\n" + last + "Sort by: b DESC\n",
         R"j({"Plan":"Order By Scan on dataset","children":[{"Plan":"Sort by: b DESC"}]})j"},
        {"SELECT * FROM t WHERE a > 1 UNION SELECT * FROM t WHERE b = 2 EXCEPT SELECT * FROM t",
         "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" + "Seq Scan on dataset\n" + last + "Filter: (b = 2)\n" +
             "Seq Scan on dataset\n",
         R"j([{"Plan":"Seq Scan on dataset","children":[{"Plan":"Filter: (a > 1)"}]},)j"
         R"j({"Plan":"Seq Scan on dataset","children":[{"Plan":"Filter: (b = 2)"}]},)j"
         R"j({"Plan":"Seq Scan on dataset"}])j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto e = prepared(c.query, numbers());
        const auto r = await(e->explain());
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.json.dump(), c.json);
    }
    // Explaining leaves the executor as it was: it still runs.
    const auto e = prepared("SELECT * FROM t WHERE a > 1", numbers());
    (void)await(e->explain());
    // Column a holds 1, 2 and 3, so a > 1 keeps two rows.
    EXPECT_EQ(await(e->run())->size(), 2);
}

TEST_F(executor_explain, a_missing_source_or_an_unknown_function_fails_the_whole_explain)
{
    struct row {
        const char* query;
        std::shared_ptr<heimdall::dataset_view> view;
        const char* message;
    };
    // The null view makes `prepared` resolve the FROM name, so the source is what fails. The
    // second case has a view, which leaves the function as the only thing to miss.
    const std::vector<row> cases = {
        {"SELECT * FROM \"nowhere://x\"", nullptr, "The query source - 'nowhere://x', is not found or not supported."},
        {"SELECT * FROM t WHERE NOPE(a) > 1", numbers(), "Function 'NOPE' is not found in external function sources."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The executor is a temporary that lives until the whole expression ends, so it outlasts
        // the wait. Building it inside the lambda also catches an error thrown before explain is
        // reached.
        const std::string text =
            test_support::thrown_text<base::exception>([&] { (void)await(prepared(c.query, c.view)->explain()); });
        // Compares only the leading part, so the error may carry further text after the message.
        EXPECT_EQ(text.substr(0, std::string(c.message).size()), c.message);
    }
}

} // namespace
