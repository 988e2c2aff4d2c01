/*
 * Tests how an ORDER BY expression is answered from a column's index: choosing the index that
 * serves it, running the search, and turning the returned scores and rows into order caches. The
 * sources are small in-memory views whose indexes are scripted doubles; a test loads answers or a
 * refusal into a double, makes the call, then reads back what the double was asked. Text and
 * inverted lookups follow the same pattern behind a promise of samples. The last tests cover the
 * providers that yield the search value from a constant, a DATA sample or a query parameter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/exception.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/index_ordering.hpp"
#include "sqx/index_holder_double.hpp"
#include "sqx/output_test_tables.hpp"

namespace {

using test_index::scripted_index;

query_core::expr column(std::string name, std::string alias = "")
{
    return query_core::column_expr{std::move(name), std::move(alias)};
}

query_core::expr call(std::string name, std::vector<query_core::expr> arguments)
{
    query_core::expr_vector list(arguments.begin(), arguments.end());
    return query_core::function_expr{std::move(name),
                                     std::make_shared<const query_core::function_argument_list>(std::move(list))};
}

// Builds a list expression of separate float literals, not an expression holding a finished array;
// the search sample tests treat the two as different cases.
query_core::expr literal_list(std::vector<double> values)
{
    query_core::expr_vector elements;
    for (double v : values) {
        elements.push_back(query_core::expr(v));
    }
    return query_core::list_expr{std::make_shared<const query_core::expr_vector>(std::move(elements))};
}

// The row may be negative and then counts from the end: -1 on a four-row column means row 3.
query_core::expr data_call(std::string name, std::int64_t row)
{
    return call("DATA", {column(std::move(name)), query_core::expr(row)});
}

query_core::top_k_request ordering(query_core::expr order)
{
    query_core::top_k_request request;
    request.order = std::move(order);
    // The scripted index ignores the request when it answers, so this limit does not shorten the
    // scripted results.
    request.limit = 3;
    return request;
}

// ORDER BY COSINE_SIMILARITY(<column>, [1, 0]).
query_core::top_k_request similarity_to(query_core::expr target)
{
    return ordering(call("COSINE_SIMILARITY", {std::move(target), literal_list({1.0, 0.0})}));
}

std::shared_ptr<heimdall::column_view> indexed(const std::string& name, std::shared_ptr<scripted_index> index,
                                               std::int64_t rows = 4)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        // Row r holds 100 + r, so a value cannot be mistaken for its row number: with four rows
        // the column reads 100, 101, 102, 103.
        values.push_back(100 + r);
    }
    return std::make_shared<test_index::indexed_column>(
        name, nd::impl::make_vector_array(std::move(values)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})), std::move(index));
}

std::shared_ptr<heimdall::dataset_view> view_of(std::vector<std::shared_ptr<heimdall::column_view>> columns)
{
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// One double per role, so a test can tell by pointer identity which index was chosen and by its
// counter which one was searched.
struct indexes {
    std::shared_ptr<scripted_index> a = std::make_shared<scripted_index>();
    std::shared_ptr<scripted_index> b = std::make_shared<scripted_index>();
    std::shared_ptr<scripted_index> refusing = std::make_shared<scripted_index>();
    std::shared_ptr<scripted_index> second = std::make_shared<scripted_index>();
    // can_order_by of this double now answers false, so a lookup has to pass over it although its
    // column has the right name.
    indexes() { refusing->orders = false; }
};

// Source "a": "plain" without an index, "emb" whose first index refuses and
// whose second column of the same name serves; source "b": "emb" and
// "only_b" indexed.
sqx::table two_sources(const indexes& x)
{
    sqx::table t;
    // The order of the columns matters: the refusing "emb" stands before the serving one, so a
    // lookup that stopped at the first matching name would find no usable index.
    t.datasets["a"] = view_of({output_tables::linear_column("plain", 4), indexed("emb", x.refusing),
                               indexed("emb", x.a), indexed("other", x.second)});
    // Both columns share one double, so its counter and its record cover searches through either
    // name.
    t.datasets["b"] = view_of({indexed("emb", x.b), indexed("only_b", x.b)});
    return t;
}

TEST(find_order_index, chooses_by_the_qualified_column)
{
    const indexes x;
    const auto sources = two_sources(x);
    struct case_type {
        const char* name;
        query_core::top_k_request request;
        std::shared_ptr<query_core::index_holder> expected;
    };
    // A qualified name is looked up in its own source only: "only_b" under alias "a" gives null
    // even though "b" has that column. An unqualified name may go on to the next source, which is
    // how "only_b" alone reaches x.b. An expression over two columns gives null although each of
    // them has a serving index, while a column inside DATA is not counted, so L2_NORM over "other"
    // and DATA of "emb" still has one column and gets x.second.
    const std::vector<case_type> cases = {
        {"unqualified: the smaller alias, past a refusing index", similarity_to(column("emb")), x.a},
        {"a plain column reference", ordering(column("other")), x.second},
        {"qualified by the other alias", similarity_to(column("emb", "b")), x.b},
        {"qualified by the first alias", similarity_to(column("emb", "a")), x.a},
        {"qualified, the column exists only elsewhere", similarity_to(column("only_b", "a")), nullptr},
        {"an unknown alias", similarity_to(column("emb", "c")), nullptr},
        {"unqualified, found in the second source only", similarity_to(column("only_b")), x.b},
        {"a column without an index", ordering(column("plain")), nullptr},
        {"two columns",
         ordering(query_core::binary_expr{
             std::make_shared<const std::pair<query_core::expr, query_core::expr>>(column("emb"), column("other")),
             query_core::binary_op::add}),
         nullptr},
        {"no column", ordering(query_core::expr(1.5)), nullptr},
        {"a DATA sample is not a column", ordering(call("L2_NORM", {column("other"), data_call("emb", 0)})), x.second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sqx::impl::find_order_index(c.request, sources), c.expected);
        // Both entry points have to choose the same index, so a change to one of them must keep
        // the other in step.
        EXPECT_EQ(sqx::impl::find_index_for_request(c.request, sources), c.expected);
    }
    // One view has no aliases: the name alone decides.
    EXPECT_EQ(sqx::impl::find_order_index_in_view(similarity_to(column("emb", "zzz")), *sources.datasets.at("b")), x.b);
    // The refusing index is passed over within a single view too, not just in the search across
    // sources.
    EXPECT_EQ(sqx::impl::find_order_index_in_view(similarity_to(column("emb")), *sources.datasets.at("a")), x.a);
}

nd::array floats(std::vector<float> values)
{
    return nd::impl::make_vector_array(std::move(values));
}

// The two lists run in parallel: scores[i] belongs to rows[i]. The lengths are not checked here,
// which lets a later test build an answer with fewer scores than rows.
query_core::query_result answer(nd::array scores, std::vector<long> rows)
{
    return {std::move(scores), icm::index_mapping_t<long>::list(icm::vector<long>(rows.begin(), rows.end()))};
}

std::vector<std::pair<float, long>> records_of(const sqx::impl::order_cache& cache)
{
    std::vector<std::pair<float, long>> out;
    for (const auto& r : cache.records) {
        // std::get<float> asks for a float whatever dtype the index answered with, so the double
        // and integer cases also check the conversion.
        out.emplace_back(std::get<float>(r.value), r.row);
    }
    return out;
}

// Records keep the order of the index's answer, and positions are indexes into the records, not
// row numbers. For scores 0.5, 0.2, 0.5 on rows 7, 3, 9 the positions are 1, 0, 2: record 1 has
// the lowest score, then records 0 and 2 tie and stay in answer order.
TEST(index_results_to_order_caches, records_follow_the_answer_and_positions_ascend_by_score)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    icm::vector<nd::array> ragged;
    // The rows differ in length, so the first value has to be found through each row's own start;
    // the 9.0 must not show up as a score.
    ragged.push_back(floats({0.7f, 9.0f}));
    ragged.push_back(floats({0.3f}));
    struct case_type {
        const char* name;
        query_core::query_result answer;
        std::vector<std::pair<float, long>> records;
        std::vector<std::int64_t> positions;
    };
    // In the float64 case 1.0 + 1e-12 and 1.0 both become 1.0f, so they tie and positions are 2,
    // 0, 1. Comparing the original doubles would put record 1 before record 0 and give 2, 1, 0.
    const std::vector<case_type> cases = {
        {"ties keep the answer's order",
         answer(floats({0.5f, 0.2f, 0.5f}), {7, 3, 9}),
         {{0.5f, 7}, {0.2f, 3}, {0.5f, 9}},
         {1, 0, 2}},
        {"float64 scores closer than a float tie",
         answer(nd::impl::make_vector_array(std::vector<double>{1.0 + 1e-12, 1.0, 0.5}), {4, 2, 8}),
         {{1.0f, 4}, {1.0f, 2}, {0.5f, 8}},
         {2, 0, 1}},
        {"integer scores",
         answer(nd::impl::make_vector_array(std::vector<std::int64_t>{3, 1}), {0, 1}),
         {{3.0f, 0}, {1.0f, 1}},
         {1, 0}},
        {"rows of several values give their first",
         answer(nd::impl::make_dynamic_array(std::move(ragged)), {5, 6}),
         {{0.7f, 5}, {0.3f, 6}},
         {1, 0}},
        {"an empty answer", answer(floats({}), {}), {}, {}},
    };
    // The cases go through one call together, which also checks that each answer gets its own
    // cache, in the order given, and that an empty answer in the list still yields a cache.
    icm::vector<query_core::query_result> answers;
    for (const auto& c : cases) {
        answers.push_back(c.answer);
    }
    const auto caches = sqx::impl::index_results_to_order_caches(std::move(answers));
    ASSERT_EQ(caches.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(records_of(caches[k]), cases[k].records);
        EXPECT_EQ(std::vector<std::int64_t>(caches[k].positions.begin(), caches[k].positions.end()),
                  cases[k].positions);
    }

    // NaN scores sort after every number.
    icm::vector<query_core::query_result> with_nan;
    // A plain less-than is false both ways against NaN and so cannot give a consistent sort order
    // with it. Here 0.1 at record 2 comes first, then 0.4 at record 1, and the NaN at record 0
    // goes last despite being first in the answer.
    with_nan.push_back(answer(floats({nan, 0.4f, 0.1f}), {1, 2, 3}));
    const auto sorted = sqx::impl::top_k_results_to_order_caches(std::move(with_nan));
    EXPECT_EQ(std::vector<std::int64_t>(sorted[0].positions.begin(), sorted[0].positions.end()),
              (std::vector<std::int64_t>{2, 1, 0}));
}

TEST(index_results_to_order_caches, refuses_scores_it_cannot_read)
{
    icm::vector<query_core::query_result> text;
    nd::string_list names;
    names.push_back("a");
    text.push_back(answer(nd::make_string_vector_array(std::move(names)), {1}));
    try {
        (void)sqx::impl::index_results_to_order_caches(std::move(text));
        ADD_FAILURE() << "no error";
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_EQ(std::string(e.what()), "Dtype str is not numeric.");
    }
    icm::vector<query_core::query_result> short_scores;
    // One score for two rows: the counts have to be compared before the rows are paired with
    // scores, or the second row would read past the end.
    short_scores.push_back(answer(floats({0.5f}), {1, 2}));
    try {
        (void)sqx::impl::index_results_to_order_caches(std::move(short_scores));
        ADD_FAILURE() << "no error";
    } catch (const sqx::exception& e) {
        EXPECT_EQ(std::string(e.what()), "The index returned 1 scores for 2 rows.");
    }
}

TEST(index_top_k, searches_the_serving_index_with_the_samples_and_the_allowed_rows)
{
    // The const covers only the pointers; the doubles behind them are still loaded with answers
    // and read back below.
    const indexes x;
    // Two answers for a single search, the second one empty, so the result must hold two caches
    // and not drop the empty one.
    x.b->answers.push_back(answer(floats({0.9f, 0.1f}), {3, 0}));
    x.b->answers.push_back(answer(floats({}), {}));
    const auto sources = two_sources(x);
    auto allowed = std::make_shared<icm::roaring>();
    allowed->add(0);
    allowed->add(3);
    // The reference names source "b" explicitly, while the DATA call in the request below carries
    // only the column name. The samples are fetched from this list.
    const std::vector<query_core::data_reference> references = {{"b", "emb", -1}};
    auto request = ordering(call("COSINE_SIMILARITY", {column("emb", "b"), data_call("emb", -1)}));
    const auto caches = async::to_std_future(sqx::impl::index_top_k(references, sources, request, allowed)).get();
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_EQ(records_of(caches[0]), (std::vector<std::pair<float, long>>{{0.9f, 3}, {0.1f, 0}}));
    EXPECT_EQ(std::vector<std::int64_t>(caches[0].positions.begin(), caches[0].positions.end()),
              (std::vector<std::int64_t>{1, 0}));
    EXPECT_TRUE(caches[1].records.empty());
    EXPECT_EQ(x.b->searches, 1);
    EXPECT_EQ(x.a->searches, 0);
    ASSERT_EQ(x.b->values.size(), 1u);
    // The key reaches the index as it was written, with row -1 rather than the resolved row 3.
    EXPECT_EQ(x.b->values.begin()->first, (query_core::data_reference{"b", "emb", -1}));
    // Row -1 of four rows is row 3, whose value is 100 + 3 = 103.
    EXPECT_EQ(x.b->values.begin()->second.value<std::int64_t>(0), 103);
    // Shared pointers compare by address, so the index must receive the caller's own set and not a
    // copy of it.
    EXPECT_EQ(x.b->allowed, allowed);

    // The parsing-context form reads the context's DATA samples.
    sqx::parsing_context context;
    // The double copies its answers out when searched, so this second search returns the same two
    // results again.
    context.data_calls = references;
    EXPECT_EQ(async::to_std_future(sqx::impl::compute_index_top_k(context, sources, request, nullptr)).get().size(),
              2u);
    // A null set of allowed rows is handed on as null and not replaced by an empty set; the
    // pointer left by the first search is overwritten.
    EXPECT_EQ(x.b->allowed, nullptr);
}

TEST(index_top_k, failures_reach_the_promise_without_partial_results)
{
    const indexes x;
    const auto sources = two_sources(x);
    // No serving index: refused instead of searching a null index.
    try {
        (void)async::to_std_future(sqx::impl::index_top_k({}, sources, ordering(column("plain")), nullptr)).get();
        ADD_FAILURE() << "no error";
    } catch (const sqx::exception& e) {
        EXPECT_EQ(std::string(e.what()), "No index can order by the query's ORDER BY expression.");
    }
    // A DATA row out of range is refused before anything is searched.
    EXPECT_THROW((void)sqx::impl::index_top_k({{"b", "emb", 4}}, sources, similarity_to(column("emb", "b")), nullptr),
                 std::out_of_range);
    // The column has rows 0 to 3, so row 4 is one past the end. That call has no get(), so the
    // exception must leave the call itself rather than wait in the promise, and the count of 0
    // shows that the samples are resolved before the search.
    EXPECT_EQ(x.b->searches, 0);
    // The index refuses the search.
    x.b->refusal = std::make_exception_ptr(std::runtime_error("index gone"));
    // The double throws straight out of top_k instead of returning a failed promise. The call and
    // the get() are both inside the check, so either route to the caller satisfies it.
    EXPECT_THROW(
        async::to_std_future(sqx::impl::index_top_k({}, sources, similarity_to(column("emb", "b")), nullptr)).get(),
        std::runtime_error);
    // Unreadable scores fail the whole vector.
    x.b->refusal = nullptr;
    nd::string_list names;
    names.push_back("a");
    // The first answer is readable and the second holds text, so the error must replace the cache
    // that could have been built from the first.
    x.b->answers.push_back(answer(floats({0.5f}), {1}));
    x.b->answers.push_back(answer(nd::make_string_vector_array(std::move(names)), {1}));
    EXPECT_THROW(
        async::to_std_future(sqx::impl::index_top_k({}, sources, similarity_to(column("emb", "b")), nullptr)).get(),
        nd::non_numeric_dtype);
}

TEST(index_search, lookups_run_once_the_samples_arrive)
{
    auto index = std::make_shared<scripted_index>();
    icm::roaring rows;
    rows.add(2);
    rows.add(9);
    // Handed out as a copy on each lookup, so the text search and the value search below both
    // return this one set.
    index->matches.push_back(rows);
    query_core::text_search_info text{"title", query_core::text_search_info::whole_value_mode, {{"cat", "dog"}}};
    query_core::inverted_index_search_info value;
    value.column_name = "size";
    value.op = query_core::relational_operator::greater;
    const auto view = view_of({});

    // The promise of samples is already fulfilled with an empty map, since neither lookup refers
    // to DATA; the query texts must then reach the index unchanged.
    auto found =
        sqx::impl::run_text_index_search(async::make_fulfilled_promise(query_core::data_map{}), index, text, view);
    const auto sets = async::to_std_future(std::move(found)).get();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], rows);
    ASSERT_TRUE(index->text.has_value());
    EXPECT_EQ(index->text->query_texts[0], (std::vector<std::string>{"cat", "dog"}));

    auto by_value =
        sqx::impl::run_value_index_search(async::make_fulfilled_promise(query_core::data_map{}), index, value, view);
    EXPECT_EQ(async::to_std_future(std::move(by_value)).get().size(), 1u);
    ASSERT_TRUE(index->inverted.has_value());
    EXPECT_EQ(index->inverted->column_name, "size");
    // One text search and one value search so far; the counter is shared by both run_query
    // overloads.
    EXPECT_EQ(index->searches, 2);

    // A failed fetch does not ask the index.
    auto failed = sqx::impl::run_text_index_search(
        async::make_error_promise<query_core::data_map>(std::make_exception_ptr(std::out_of_range("row"))), index, text,
        view);
    EXPECT_THROW(async::to_std_future(std::move(failed)).get(), std::out_of_range);
    // Still 2: when the promise of samples fails, its error goes to the caller and the lookup is
    // skipped.
    EXPECT_EQ(index->searches, 2);

    // An exception of the index becomes the error.
    index->refusal = std::make_exception_ptr(std::runtime_error("no index data"));
    auto refused =
        sqx::impl::run_value_index_search(async::make_fulfilled_promise(query_core::data_map{}), index, value, view);
    EXPECT_THROW(async::to_std_future(std::move(refused)).get(), std::runtime_error);
}

// A constant needs neither samples nor parameters, so the providers are built with an empty
// parameter array and called with an empty map.
TEST(search_sample, constants_give_their_values)
{
    const query_core::data_map none;
    struct case_type {
        const char* name;
        query_core::expr constant;
        nd::dtype dtype;
        std::vector<double> values;
    };
    // The dtype follows the form of the constant. Float literals and array constructors become
    // float32, an integer that fits becomes int32, and a larger one stays int64: 1 << 40 is
    // 1099511627776, far above the int32 limit of 2147483647. An array value keeps its own dtype,
    // here int16.
    const std::vector<case_type> cases = {
        {"float literal", query_core::expr(0.25), nd::dtype::float32, {0.25}},
        {"integer literal", query_core::expr(std::int64_t{-7}), nd::dtype::int32, {-7}},
        {"integer beyond int32 keeps its value",
         query_core::expr(std::int64_t{1} << 40),
         nd::dtype::int64,
         {1099511627776.0}},
        {"boolean literal", query_core::expr(true), nd::dtype::boolean, {1}},
        {"array constructor", literal_list({1.0, -2.5, 3.0}), nd::dtype::float32, {1.0, -2.5, 3.0}},
        {"array value",
         query_core::expr(nd::impl::make_vector_array(std::vector<std::int16_t>{4, 5})),
         nd::dtype::int16,
         {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto provider = sqx::get_top_k_binary_function_search_sample(c.constant, nd::array());
        const nd::array value = provider(none, 0);
        EXPECT_EQ(value.dtype(), c.dtype);
        ASSERT_EQ(value.volume(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // Exact comparison works because the listed values, such as 0.25 and -2.5, have exact
            // float and double forms; a value like 0.1 would fail after its trip through float32.
            EXPECT_EQ(value.value<double>(i), c.values[i]);
        }
    }
    const nd::array text =
        sqx::get_top_k_binary_function_search_sample(query_core::expr(std::string("a cat")), nd::array())(none, 0);
    EXPECT_EQ(text.dtype(), nd::dtype::str);
    // The length comes from the byte buffer, so the comparison also fails if a terminator or
    // padding is stored with the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data().data()), text.data().size()), "a cat");
}

TEST(search_sample, samples_and_parameters_are_read_when_asked)
{
    query_core::data_map samples;
    // The key must equal the reference that the provider derives from the DATA call, including the
    // row; the lookup is by whole reference.
    samples[{"", "emb", 2}] = floats({0.5f, 0.5f});
    const auto sample = sqx::get_top_k_binary_function_search_sample(data_call("emb", 2), nd::array());
    EXPECT_EQ(sample(samples, 0).value<float>(1), 0.5f);
    // The same provider that just succeeded fails on an empty map, so the sample is looked up at
    // each call and not kept from an earlier one.
    EXPECT_THROW((void)sample(query_core::data_map{}, 0), std::out_of_range);

    // Three parameter sets of one parameter each: 10, 20, 30.
    icm::vector<nd::array> sets;
    for (const std::int64_t v : {10, 20, 30}) {
        sets.push_back(nd::impl::make_vector_array(std::vector<std::int64_t>{v}));
    }
    const nd::array parameters = nd::impl::make_dynamic_array(std::move(sets));
    // The 0 picks the parameter within a set, and the second argument of the provider picks the
    // set, so one provider serves the whole batch.
    const auto parameter = sqx::get_top_k_binary_function_search_sample(query_core::parameter_expr{0}, parameters);
    for (const std::int64_t k : {0, 1, 2}) {
        SCOPED_TRACE(k);
        // Set k holds 10 * (k + 1): k = 2 gives 30.
        EXPECT_EQ(parameter({}, k).value<std::int64_t>(0), 10 * (k + 1));
    }
    // The provider for the empty parameter array is built here, outside the try block, so building
    // it must succeed and the error may come only when a value is asked for. Index 3 is the first
    // past the three sets, and -1 must be refused and not counted from the end as a DATA row is.
    for (const auto& [name, provider, k] :
         std::vector<std::tuple<const char*, sqx::search_sample_provider, std::int64_t>>{
             {"past the last set", parameter, 3},
             {"a negative set", parameter, -1},
             {"no parameters", sqx::get_top_k_binary_function_search_sample(query_core::parameter_expr{0}, nd::array()),
              0}}) {
        SCOPED_TRACE(name);
        try {
            (void)provider({}, k);
            ADD_FAILURE() << "no error";
        } catch (const query_core::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Parameter index out of bounds.");
        }
    }

    // Unlike a missing parameter, an expression that is not constant is refused while the provider
    // is being built; no provider is ever called here. A call is refused even when its arguments
    // are constant, as with ABS of 1.0.
    for (const auto& [name, e] :
         std::vector<std::pair<const char*, query_core::expr>>{{"a column", column("emb")},
                                                               {"a call", call("ABS", {query_core::expr(1.0)})},
                                                               {"the empty expression", query_core::expr()}}) {
        SCOPED_TRACE(name);
        try {
            (void)sqx::get_top_k_binary_function_search_sample(e, nd::array());
            ADD_FAILURE() << "no error";
        } catch (const query_core::exception& error) {
            EXPECT_EQ(std::string(error.what()), "Expression is not const.");
        }
    }
}

} // namespace
