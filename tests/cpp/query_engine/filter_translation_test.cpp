// The pushed filters of a scan turned into index searches, string-list
// matches and the residual filter, in the forms DuckDB 1.4.1 hands them over
// (a range or a dense integer IN as an AND of comparisons, a non-dense IN
// and the top-n bound wrapped as optional). Searches are run and their rows
// compared with the values written.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/dynamic_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/null_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "recording_index.hpp"
#include "scan_test_support.hpp"
#include "sqx/index_holder_double.hpp"
#include "support/await_promise.hpp"

namespace {

using duckdb::ExpressionType;
using duckdb::Value;
using test_support::await;
using op_t = query_core::relational_operator;
using filter_ptr = duckdb::unique_ptr<duckdb::TableFilter>;
using rows = std::vector<std::uint64_t>;

const std::vector<std::optional<std::int64_t>> numbers = {5, 11, std::nullopt, 2, 30, 11, 1, 3};
const std::vector<std::optional<std::string>> texts = {"a", "b", "", std::nullopt, "A", "a ", "b", "c"};

nd::array number_rows(const std::vector<std::optional<std::int64_t>>& values)
{
    icm::vector<nd::array> out;
    for (const auto& v : values) {
        out.push_back(v ? nd::array(*v) : nd::impl::make_none_array(0, nd::dtype::int64));
    }
    return nd::impl::make_dynamic_array(std::move(out));
}

nd::array text_rows(const std::vector<std::optional<std::string>>& values)
{
    icm::vector<nd::array> out;
    for (const auto& v : values) {
        out.push_back(v ? nd::make_string_array(*v) : nd::impl::make_none_array(0, nd::dtype::str));
    }
    return nd::impl::make_dynamic_array(std::move(out));
}

morvenic_core::type int_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// Columns: 0 "x" int64 indexed, 1 "t" text without index, 2 "e" text with a
// whole-text index, 3 "j" JSON, 4 "y" int64 without index.
class filter_translation : public ::testing::Test {
protected:
    filter_translation()
    {
        std::vector<std::shared_ptr<heimdall::column_view>> columns;
        columns.push_back(std::make_shared<test_index::indexed_column>("x", number_rows(numbers), int_type(), x_index));
        columns.push_back(
            std::make_shared<test_columns::memory_column>("t", text_rows(texts), morvenic_core::type::make_text()));
        columns.push_back(std::make_shared<test_index::indexed_column>("e", text_rows(texts),
                                                                       morvenic_core::type::make_text(), e_index));
        columns.push_back(std::make_shared<test_columns::memory_column>(
            "j", text_rows(texts), morvenic_core::type::make_generic(nd::type(nd::dtype::object, icm::shape{}))));
        columns.push_back(std::make_shared<test_columns::memory_column>("y", number_rows(numbers), int_type()));
        source = scan_test::make_source(std::move(columns));
        bind.source = source.get();
        for (int i = 0; i < source->column_count(); ++i) {
            bind.column_types.push_back(source->column_engine_type(i));
        }
    }

    // Translates `filters` (keyed by position in `column_ids`) into a fresh state.
    std::unique_ptr<morvenic_scan_global_state> translate(std::vector<duckdb::column_t> column_ids,
                                                          duckdb::TableFilterSet* filters)
    {
        auto state = std::make_unique<morvenic_scan_global_state>();
        state->column_ids = column_ids;
        const duckdb::vector<duckdb::idx_t> projection;
        duckdb::TableFunctionInitInput input(
            &bind, duckdb::vector<duckdb::column_t>(column_ids.begin(), column_ids.end()), projection, filters);
        query_engine::translate_pushed_filters(*connection.context, *state, bind, input);
        return state;
    }

    // The rows every search of the state admits.
    static rows searched_rows(morvenic_scan_global_state& state)
    {
        std::optional<icm::roaring> all;
        for (auto& search : state.index_searches) {
            const auto sets = await(search());
            EXPECT_EQ(sets.size(), 1u);
            icm::roaring found = sets.empty() ? icm::roaring() : sets.front();
            if (all) {
                *all &= found;
            } else {
                all = found;
            }
        }
        rows out;
        if (all) {
            for (const auto row : *all) {
                out.push_back(row);
            }
        }
        return out;
    }

    static std::string residual(const morvenic_scan_global_state& state)
    {
        return state.filter_expression ? state.filter_expression->ToString() : "";
    }

    duckdb::DuckDB database{nullptr};
    duckdb::Connection connection{database};
    std::shared_ptr<scan_test::recording_index> x_index = std::make_shared<scan_test::recording_index>(numbers);
    std::shared_ptr<scan_test::recording_index> e_index = std::make_shared<scan_test::recording_index>(texts);
    std::unique_ptr<query_engine::dataset_view_scan_source> source;
    morvenic_scan_bind_data bind;
};

filter_ptr compare(ExpressionType type, Value constant)
{
    return duckdb::make_uniq<duckdb::ConstantFilter>(type, std::move(constant));
}

filter_ptr both(filter_ptr a, filter_ptr b)
{
    auto all = duckdb::make_uniq<duckdb::ConjunctionAndFilter>();
    all->child_filters.push_back(std::move(a));
    all->child_filters.push_back(std::move(b));
    return all;
}

filter_ptr in(duckdb::vector<Value> values)
{
    return duckdb::make_uniq<duckdb::InFilter>(std::move(values));
}

filter_ptr optional(filter_ptr child)
{
    return duckdb::make_uniq<duckdb::OptionalFilter>(std::move(child));
}

TEST_F(filter_translation, each_filter_becomes_a_search_a_string_match_or_the_residual)
{
    struct case_t {
        const char* name;
        duckdb::column_t column;
        std::function<filter_ptr()> filter;
        std::size_t searches;
        rows selected;
        std::string residual;
    };
    const std::vector<case_t> cases = {
        {"x > 10 asks the index",
         0,
         [] { return compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(10)); },
         1,
         {1, 4, 5},
         ""},
        {"a range (1.4.1: an AND) is two searches",
         0,
         [] {
             return both(compare(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::BIGINT(2)),
                         compare(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(11)));
         },
         2,
         {0, 3, 7},
         ""},
        {"a non-dense IN (1.4.1: optional) asks the index",
         0,
         [] {
             return optional(in({Value::BIGINT(1), Value::BIGINT(5), Value::BIGINT(30)}));
         },
         1,
         {0, 4, 6},
         ""},
        {"x <> 5 stays with the scan",
         0,
         [] { return compare(ExpressionType::COMPARE_NOTEQUAL, Value::BIGINT(5)); },
         0,
         {},
         "(#0 != 5)"},
        {"IS NULL stays with the scan",
         0,
         [] { return duckdb::make_uniq<duckdb::IsNullFilter>(); },
         0,
         {},
         "(#0 IS NULL)"},
        {"the top-n bound removes nothing the engine does not",
         0,
         [] { return optional(duckdb::make_uniq<duckdb::DynamicFilter>()); },
         0,
         {},
         ""},
        {"text equality without an index is a string match",
         1,
         [] { return compare(ExpressionType::COMPARE_EQUAL, Value("a")); },
         1,
         {0},
         ""},
        {"'' matches the empty row, not the null one",
         1,
         [] { return compare(ExpressionType::COMPARE_EQUAL, Value("")); },
         1,
         {2},
         ""},
        {"a text IN (1.4.1: optional) is a string match",
         1,
         [] {
             return optional(in({Value("b"), Value("A")}));
         },
         1,
         {1, 4, 6},
         ""},
        {"text inequality stays with the scan",
         1,
         [] { return compare(ExpressionType::COMPARE_NOTEQUAL, Value("a")); },
         0,
         {},
         "(#0 != 'a')"},
        {"text order stays with the scan",
         1,
         [] { return compare(ExpressionType::COMPARE_GREATERTHAN, Value("a")); },
         0,
         {},
         "(#0 > 'a')"},
        {"text equality with a whole-text index asks the index",
         2,
         [] { return compare(ExpressionType::COMPARE_EQUAL, Value("b")); },
         1,
         {1, 6},
         ""},
        {"a text IN asks the whole-text index",
         2,
         [] {
             return optional(in({Value("c"), Value("a")}));
         },
         1,
         {0, 7},
         ""},
        {"a JSON column is never string-matched",
         3,
         [] { return compare(ExpressionType::COMPARE_EQUAL, Value("a")); },
         0,
         {},
         ""},
        {"an unindexed number stays with the scan",
         4,
         [] { return compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(10)); },
         0,
         {},
         "(#0 > 10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        duckdb::TableFilterSet filters;
        filters.filters.emplace(0, c.filter());
        auto state = translate({c.column}, &filters);
        EXPECT_EQ(state->index_searches.size(), c.searches);
        EXPECT_EQ(searched_rows(*state), c.selected);
        if (c.column == 3) {
            // The JSON comparison's text depends on the engine's cast of the
            // alias; what matters is that the scan keeps it.
            EXPECT_NE(residual(*state), "");
        } else {
            EXPECT_EQ(residual(*state), c.residual);
        }
        EXPECT_EQ(state->filter_positions.empty(), residual(*state).empty());
    }
}

TEST_F(filter_translation, searches_carry_the_column_the_operator_and_the_values)
{
    duckdb::TableFilterSet filters;
    filters.filters.emplace(0, compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(10)));
    filters.filters.emplace(1, in({Value::BIGINT(1), Value::BIGINT(2), Value::BIGINT(3)}));
    filters.filters.emplace(2, compare(ExpressionType::COMPARE_EQUAL, Value("b")));
    auto state = translate({0, 0, 2}, &filters);
    ASSERT_EQ(state->index_searches.size(), 3u);
    EXPECT_EQ(searched_rows(*state), rows{});

    const auto values = x_index->value_searches();
    ASSERT_EQ(values.size(), 2u);
    struct expected_t {
        op_t op;
        std::vector<std::int64_t> values;
    };
    const std::vector<expected_t> expected = {{op_t::greater, {10}}, {op_t::equal, {1, 2, 3}}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(values[i].column_name, "x");
        EXPECT_EQ(values[i].json_path, "");
        EXPECT_EQ(values[i].op, expected[i].op);
        ASSERT_EQ(values[i].values.size(), 1u);
        std::vector<std::int64_t> listed;
        for (std::uint64_t k = 0; k < values[i].values.front().size(); ++k) {
            listed.push_back(values[i].values.front()[k].value<std::int64_t>(0));
        }
        EXPECT_EQ(listed, expected[i].values);
    }
    const auto text = e_index->text_searches();
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text.front().column_name, "e");
    EXPECT_EQ(text.front().mode, query_core::text_search_info::whole_value_mode);
    EXPECT_EQ(text.front().query_texts, (icm::vector<std::vector<std::string>>{{"b"}}));
}

TEST_F(filter_translation, an_index_that_refuses_leaves_the_filter_to_the_scan)
{
    x_index->answers_values = false;
    e_index->answers_texts = false;
    duckdb::TableFilterSet filters;
    filters.filters.emplace(0, compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(10)));
    filters.filters.emplace(1, optional(in({Value::BIGINT(1), Value::BIGINT(5)})));
    filters.filters.emplace(2, compare(ExpressionType::COMPARE_EQUAL, Value("b")));
    auto state = translate({0, 0, 2}, &filters);
    // The refused text lookup falls back to matching the stored strings; the
    // refused optional IN is the engine's to apply.
    ASSERT_EQ(state->index_searches.size(), 1u);
    EXPECT_EQ(searched_rows(*state), (rows{1, 6}));
    EXPECT_TRUE(x_index->value_searches().empty());
    EXPECT_TRUE(e_index->text_searches().empty());
    EXPECT_EQ(residual(*state), "(#0 > 10)");
    EXPECT_EQ(state->filter_positions, (std::unordered_set<std::int32_t>{0}));
}

TEST_F(filter_translation, an_index_that_throws_at_a_question_leaves_the_filter_to_the_scan)
{
    x_index->questions_throw = true;
    e_index->questions_throw = true;
    duckdb::TableFilterSet filters;
    filters.filters.emplace(0, compare(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(3)));
    filters.filters.emplace(1, compare(ExpressionType::COMPARE_EQUAL, Value("c")));
    auto state = translate({0, 2}, &filters);
    ASSERT_EQ(state->index_searches.size(), 1u);
    EXPECT_EQ(searched_rows(*state), (rows{7}));
    EXPECT_EQ(residual(*state), "(#0 < 3)");
    EXPECT_TRUE(x_index->value_searches().empty());
    EXPECT_TRUE(e_index->text_searches().empty());
}

TEST_F(filter_translation, constants_an_index_cannot_compare_stay_with_the_scan)
{
    // The index would be asked (it answers every value question) but NaN,
    // which the engine orders above every number, matches no index key.
    struct case_t {
        const char* name;
        Value constant;
        std::size_t searches;
    };
    const std::vector<case_t> cases = {
        {"a number", Value::DOUBLE(1.5), 1},
        {"NaN", Value::DOUBLE(std::nan("")), 0},
        {"a decimal", Value::DECIMAL(int64_t{15}, 4, 1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        duckdb::TableFilterSet filters;
        filters.filters.emplace(0, compare(ExpressionType::COMPARE_GREATERTHAN, c.constant));
        auto state = translate({0}, &filters);
        EXPECT_EQ(state->index_searches.size(), c.searches);
        EXPECT_EQ(residual(*state).empty(), c.searches == 1);
    }
}

TEST_F(filter_translation, residual_parts_read_positions_in_key_order)
{
    duckdb::TableFilterSet filters;
    // Position 1 holds column y, position 2 column t.
    filters.filters.emplace(2, compare(ExpressionType::COMPARE_NOTEQUAL, Value("a")));
    filters.filters.emplace(1, both(compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(1)),
                                    compare(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(11))));
    auto state = translate({0, 4, 1}, &filters);
    EXPECT_TRUE(state->index_searches.empty());
    EXPECT_EQ(residual(*state), "((#1 > 1) AND (#1 < 11) AND (#2 != 'a'))");
    EXPECT_EQ(state->filter_positions, (std::unordered_set<std::int32_t>{1, 2}));
}

TEST_F(filter_translation, a_filter_key_beyond_the_projection_fails_the_initialisation)
{
    duckdb::TableFilterSet filters;
    filters.filters.emplace(3, compare(ExpressionType::COMPARE_EQUAL, Value::BIGINT(1)));
    EXPECT_THROW(translate({0, 1}, &filters), duckdb::InternalException);
}

TEST_F(filter_translation, the_complex_filter_runs_in_the_scan_only_without_searches)
{
    // (y > 3) over source column 4.
    const auto complex = [] {
        return duckdb::make_uniq<duckdb::BoundComparisonExpression>(
            ExpressionType::COMPARE_GREATERTHAN,
            duckdb::make_uniq<duckdb::BoundReferenceExpression>(duckdb::LogicalType::BIGINT, duckdb::storage_t{4}),
            duckdb::make_uniq<duckdb::BoundConstantExpression>(Value::BIGINT(3)));
    };
    bind.complex_filter = complex();
    {
        SCOPED_TRACE("folded in at the position of its column");
        duckdb::TableFilterSet filters;
        filters.filters.emplace(1, compare(ExpressionType::COMPARE_NOTEQUAL, Value("a")));
        auto state = translate({0, 1, 4}, &filters);
        EXPECT_EQ(residual(*state), "((#1 != 'a') AND (#2 > 3))");
        EXPECT_EQ(state->filter_positions, (std::unordered_set<std::int32_t>{1, 2}));
    }
    {
        SCOPED_TRACE("dropped when its column is not projected");
        auto state = translate({0, 1}, nullptr);
        EXPECT_EQ(residual(*state), "");
        EXPECT_TRUE(state->filter_positions.empty());
    }
    {
        SCOPED_TRACE("ignored when a search chooses the rows");
        duckdb::TableFilterSet filters;
        filters.filters.emplace(0, compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(10)));
        auto state = translate({0, 4}, &filters);
        EXPECT_EQ(state->index_searches.size(), 1u);
        EXPECT_EQ(residual(*state), "");
    }
    // The bind data keeps its copy for the next initialisation.
    ASSERT_TRUE(bind.complex_filter);
    EXPECT_EQ(bind.complex_filter->ToString(), complex()->ToString());
}

// The fixture's source with rows pending and column kinds as told.
class flagged_source final : public query_engine::scan_source {
public:
    explicit flagged_source(query_engine::scan_source& inner) : inner_(inner) {}

    std::int64_t pending = 0;
    bool opaque = false, binary = false, video = false, link = false, list = false;

    int column_count() const override { return inner_.column_count(); }
    std::string column_name(int i) const override { return inner_.column_name(i); }
    duckdb::LogicalType column_engine_type(int i) const override { return inner_.column_engine_type(i); }
    bool column_nullable(int i) const override { return inner_.column_nullable(i); }
    bool column_is_list(int) const override { return list; }
    bool column_is_opaque(int) const override { return opaque; }
    bool column_is_binary(int) const override { return binary; }
    bool column_as_text(int i) const override { return inner_.column_as_text(i); }
    bool column_is_video(int) const override { return video; }
    bool column_is_link(int) const override { return link; }
    bool column_is_prefetchable(int i) const override { return inner_.column_is_prefetchable(i); }
    std::int64_t row_count() const override { return inner_.row_count(); }
    std::int64_t scan_row_count() const override { return inner_.scan_row_count(); }
    std::int64_t pending_row_count() const override { return pending; }
    std::int64_t row_id(std::int64_t row) const override { return inner_.row_id(row); }
    std::string link_dataset_id() const override { return inner_.link_dataset_id(); }
    std::string table_name() const override { return inner_.table_name(); }
    const std::shared_ptr<heimdall::dataset_view>& dataset_view() const override { return inner_.dataset_view(); }
    bool has_column(int i) const override { return inner_.has_column(i); }
    std::shared_ptr<heimdall::column_view> column(int i) const override { return inner_.column(i); }
    nd::array value(int i, std::int64_t row) const override { return inner_.value(i, row); }
    query_engine::scan_column_cache& column_cache() override { return inner_.column_cache(); }
    bool column_needs_fetch(int i) const override { return inner_.column_needs_fetch(i); }

private:
    query_engine::scan_source& inner_;
};

TEST_F(filter_translation, no_string_match_over_pending_rows_or_columns_that_hold_no_plain_text)
{
    struct case_t {
        const char* name;
        std::function<void(flagged_source&)> flag;
        std::size_t searches;
    };
    const std::vector<case_t> cases = {
        {"a plain text column", [](flagged_source&) {}, 1},
        {"rows pending", [](flagged_source& s) { s.pending = 3; }, 0},
        {"an opaque column", [](flagged_source& s) { s.opaque = true; }, 0},
        {"a binary column", [](flagged_source& s) { s.binary = true; }, 0},
        {"a video column", [](flagged_source& s) { s.video = true; }, 0},
        {"a link column", [](flagged_source& s) { s.link = true; }, 0},
        {"a list column", [](flagged_source& s) { s.list = true; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flagged_source flagged(*source);
        c.flag(flagged);
        bind.source = &flagged;
        duckdb::TableFilterSet filters;
        filters.filters.emplace(0, compare(ExpressionType::COMPARE_EQUAL, Value("a")));
        auto state = translate({1}, &filters);
        EXPECT_EQ(state->index_searches.size(), c.searches);
        EXPECT_EQ(residual(*state), c.searches == 1 ? "" : "(#0 = 'a')");
        bind.source = source.get();
    }
}

TEST(morvenic_scan_pushdown_complex_filter, keeps_rewritten_copies_of_the_filters_on_the_scans_columns)
{
    const duckdb::idx_t table = 7;
    duckdb::TableFunction function("t", {}, nullptr);
    duckdb::LogicalGet get(table, function, nullptr, {duckdb::LogicalType::BIGINT, duckdb::LogicalType::BIGINT},
                           {"a", "b"});
    // The get reads source columns 4 and 0, in that order.
    get.SetColumnIds({duckdb::ColumnIndex(4), duckdb::ColumnIndex(0)});
    const auto column = [](duckdb::idx_t table_index, duckdb::idx_t column_index) {
        return duckdb::make_uniq<duckdb::BoundColumnRefExpression>(duckdb::LogicalType::BIGINT,
                                                                   duckdb::ColumnBinding(table_index, column_index));
    };
    const auto greater = [](duckdb::unique_ptr<duckdb::Expression> left, std::int64_t constant) {
        return duckdb::make_uniq<duckdb::BoundComparisonExpression>(
            ExpressionType::COMPARE_GREATERTHAN, std::move(left),
            duckdb::make_uniq<duckdb::BoundConstantExpression>(Value::BIGINT(constant)));
    };
    morvenic_scan_bind_data bind;
    duckdb::DuckDB database(nullptr);
    duckdb::Connection connection(database);

    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> filters;
    filters.push_back(greater(column(table, 0), 1));
    filters.push_back(greater(column(table + 1, 0), 2)); // another table's column
    filters.push_back(greater(column(table, 5), 3));     // outside the get's columns
    filters.push_back(duckdb::make_uniq<duckdb::BoundConstantExpression>(Value::BOOLEAN(true))); // no column
    filters.push_back(nullptr);
    filters.push_back(greater(column(table, 1), 4));
    morvenic_scan_pushdown_complex_filter(*connection.context, get, &bind, filters);
    ASSERT_TRUE(bind.complex_filter);
    EXPECT_EQ(bind.complex_filter->ToString(), "((#4 > 1) AND (#0 > 4))");
    // The engine keeps its own list as it was.
    EXPECT_EQ(filters.size(), 6u);
    EXPECT_EQ(filters[0]->ToString(), greater(column(table, 0), 1)->ToString());

    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> again;
    again.push_back(greater(column(table, 1), 9));
    morvenic_scan_pushdown_complex_filter(*connection.context, get, &bind, again);
    ASSERT_TRUE(bind.complex_filter);
    EXPECT_EQ(bind.complex_filter->ToString(), "(#0 > 9)");

    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> none;
    morvenic_scan_pushdown_complex_filter(*connection.context, get, &bind, none);
    EXPECT_FALSE(bind.complex_filter);
}

} // namespace
