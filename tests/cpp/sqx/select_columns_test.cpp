/*
 * Checks how select_columns turns a query and one table per parameter row into dataset views,
 * mostly by comparing the names of the resulting columns in order. Helpers build small in-memory
 * tables, compile a query text into the stage's input and await the returned promise. The tests
 * then vary the parameters, options and cancel flag of that input before the call. Some checks
 * look at the state right after the call and before the await, because part of the work, and one
 * of the errors, happens inside the call itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async/exception.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/compile_statement.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/select_columns.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

// The two values do not matter to these tests, which look at names and types. The declared type
// has an empty shape because each row is a single int32.
std::shared_ptr<heimdall::column_view> int_column(const std::string& name)
{
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})));
}

std::shared_ptr<heimdall::dataset_view> dataset_of(const std::vector<std::string>& names)
{
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    for (const auto& n : names) {
        columns.push_back(int_column(n));
    }
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// Keeps the view's own column order, so comparing the result with a list checks positions as well
// as membership.
std::vector<std::string> names_of(const heimdall::dataset_view& v)
{
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < v.columns_count(); ++i) {
        out.push_back(v.get_column_view(i)->name());
    }
    return out;
}

// The selection stage's input for a query text, compiled over no columns
// (the stage compiles its items itself, against each row's table).
sqx::impl::selection_input input_of(const std::string& text, sqx::options o = {})
{
    auto statement = sqx::impl::parse_query(text, false);
    sqx::parsing_context ctx;
    ctx.options = o;
    sqx::impl::selection_input in;
    // The parsed statement is dereferenced here, so this must run before it is moved into the
    // input on the next line.
    in.statement = std::make_shared<const query_core::statement>(sqx::impl::compile_statement(*statement, ctx));
    // The input takes over the parsed statement, which therefore lives as long as the input and
    // does not end with this function.
    in.owner = std::move(statement);
    // The options are needed twice: the context above carries them into compiling the statement,
    // and the input carries them into the stage.
    in.options = o;
    return in;
}

// Runs the stage for one table with no parameters set, which has to give exactly one view. The
// count is checked with EXPECT because ASSERT cannot be used in a function that returns a value,
// so the return line guards against calling front() on an empty result.
std::vector<std::string> selected(const std::string& text, const sqx::table& t, sqx::options o = {})
{
    icm::vector<sqx::table> rows;
    rows.push_back(t);
    auto views = await(sqx::impl::select_columns(input_of(text, o), std::move(rows)));
    EXPECT_EQ(views.size(), 1u);
    return views.empty() ? std::vector<std::string>{} : names_of(*views.front());
}

TEST(select_columns, stars_list_every_source_in_alias_order_but_never_the_score_column)
{
    sqx::table two;
    // The alias "b" is filled in before "a", yet the expected names start with a's id and x.
    // Insertion order would give w and y first.
    two.datasets["b"] = dataset_of({"w", "y"});
    two.datasets["a"] = dataset_of({"id", "_order_score_", "x"});
    EXPECT_EQ(selected("SELECT * FROM t", two), (std::vector<std::string>{"id", "x", "w", "y"}));

    icm::vector<sqx::table> rows;
    rows.push_back(two);
    auto views = await(sqx::impl::select_columns(input_of("SELECT * FROM t"), std::move(rows)));
    // Two sources are joined in a multiple_chained_dataset. The cast gives null for another kind
    // of view, hence the ASSERT before the pointer is used.
    const auto* multiple = dynamic_cast<const heimdall_common::multiple_chained_dataset*>(views.at(0).get());
    ASSERT_NE(multiple, nullptr);
    ASSERT_EQ(multiple->sources().size(), 2u);
    // Compares pointers, so the source must be the very dataset put in under "a" and not a rebuilt
    // one, although its score column is hidden from the star.
    EXPECT_EQ(multiple->sources()[0], two.datasets.at("a"));
}

TEST(select_columns, items_take_their_columns_out_of_the_star)
{
    sqx::table one;
    one.datasets[""] = dataset_of({"x", "y", "z"});
    struct row {
        const char* query;
        std::vector<std::string> names;
    };
    // A named column keeps the place it has in the select list, and the star expands to what is
    // left in source order. For "SELECT *, x" the star gives y and z, then x follows, so the
    // result is y, z, x.
    const row cases[] = {
        {"SELECT * FROM t", {"x", "y", "z"}},
        {"SELECT y, * FROM t", {"y", "x", "z"}},
        {"SELECT *, x FROM t", {"y", "z", "x"}},
        {"SELECT z AS z, * FROM t", {"z", "x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(selected(c.query, one), c.names);
    }
    sqx::options off;
    // With this option at 0, selecting y alone still yields x, y and z: the item list no longer
    // narrows the view.
    off.flag_1 = 0;
    EXPECT_EQ(selected("SELECT y FROM t", one, off), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(select_columns, one_view_per_parameter_row_and_none_for_no_rows)
{
    sqx::table one;
    one.datasets[""] = dataset_of({"x"});
    auto in = input_of("SELECT x FROM t");
    // Two values make two parameter rows, so two tables have to be passed below. The query text
    // itself uses neither value.
    in.parameters = nd::impl::make_vector_array(icm::vector<std::int32_t>{7, 8});
    icm::vector<sqx::table> rows;
    rows.push_back(one);
    rows.push_back(one);
    // The input is passed without a move because it is used again below with other parameters.
    const auto views = await(sqx::impl::select_columns(in, std::move(rows)));
    ASSERT_EQ(views.size(), 2u);
    // Both rows hold the same dataset, but each must get a view object of its own.
    EXPECT_NE(views[0], views[1]);
    EXPECT_EQ(names_of(*views[1]), std::vector<std::string>{"x"});

    // Parameters that are set but hold zero rows give no views at all, unlike unset parameters,
    // where one table gives one view.
    in.parameters = nd::impl::make_vector_array(icm::vector<std::int32_t>{});
    EXPECT_TRUE(await(sqx::impl::select_columns(in, {})).empty());
}

TEST(select_columns, fewer_tables_than_parameter_rows_is_an_error_not_a_read_past_the_end)
{
    sqx::table one;
    one.datasets[""] = dataset_of({"x"});
    auto in = input_of("SELECT x FROM t");
    in.parameters = nd::impl::make_vector_array(icm::vector<std::int32_t>{7, 8});
    icm::vector<sqx::table> rows;
    rows.push_back(one);
    // There is no await here: the mismatch of two parameter rows and one table must throw from the
    // call, not fail the promise.
    EXPECT_THROW(sqx::impl::select_columns(in, std::move(rows)), sqx::exception);
}

// A column that counts the looks at its type, which compiling an item over
// it takes, and once `cancel_on_use` is given sets that flag: a cancel of the
// run that lands while a row's items compile.
class flagging_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    std::shared_ptr<std::atomic<bool>> cancel_on_use;
    // Held through a pointer so that type(), which is const, can still count.
    std::shared_ptr<std::atomic<int>> uses = std::make_shared<std::atomic<int>>(0);

    morvenic_core::type type() const override
    {
        ++*uses;
        if (cancel_on_use) {
            cancel_on_use->store(true);
        }
        return memory_column::type();
    }
};

// Each parameter row's items are compiled and their columns started as a
// stage of the run: none once the run is cancelled, the rows already started
// cancelled with the whole.
TEST(select_columns, no_further_row_starts_once_the_run_is_cancelled)
{
    enum class cancel_at { never, before, while_the_first_row_compiles };
    struct row {
        const char* name;
        cancel_at at;
        bool second_compiled;
    };
    for (const row& c :
         {row{"uncancelled", cancel_at::never, true}, row{"cancelled before", cancel_at::before, false},
          row{"cancelled while the first row compiles", cancel_at::while_the_first_row_compiles, false}}) {
        SCOPED_TRACE(c.name);
        const auto column = [] {
            return std::make_shared<flagging_column>(
                "x", nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2}),
                morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})));
        };
        // Each row gets its own column, so the second one's counter tells whether the second row
        // was compiled.
        auto first = column();
        auto second = column();
        auto cancelled = std::make_shared<std::atomic<bool>>(c.at == cancel_at::before);
        if (c.at == cancel_at::while_the_first_row_compiles) {
            // The column and the input share one flag. It is still false when the stage starts, so
            // the first row begins to compile and cancels the run itself.
            first->cancel_on_use = cancelled;
        }
        // The item is computed, so compiling it has to look at the type of x.
        auto in = input_of("SELECT x + 1 AS y FROM t");
        in.parameters = nd::impl::make_vector_array(icm::vector<std::int32_t>{7, 8});
        in.run_cancelled = cancelled;
        icm::vector<sqx::table> rows(2);
        rows[0].datasets[""] =
            std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{first});
        rows[1].datasets[""] =
            std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{second});
        // Taken after the datasets are built, so that looks made while setting up are not counted
        // as compiling.
        const int second_uses_before = second->uses->load();
        auto run = sqx::impl::select_columns(in, std::move(rows));
        // Checked before the await: by the time the call returns, the second row must have been
        // compiled or skipped.
        EXPECT_EQ(second->uses->load() > second_uses_before, c.second_compiled);
        if (c.at == cancel_at::never) {
            const auto views = await(std::move(run));
            ASSERT_EQ(views.size(), 2u);
            EXPECT_EQ(names_of(*views[1]), std::vector<std::string>{"y"});
        } else {
            // The cancel must come out of the promise. An exception from the call above would
            // escape this check and fail the test.
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
        }
    }
}

} // namespace
