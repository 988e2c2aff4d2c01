/*
 * Checks the step between a parsed query and its evaluation: references collected from expressions
 * are resolved against in-memory datasets into a parsing context of columns, class names, DATA
 * calls and external functions. The fixture supplies the datasets, and its context_of runs
 * collection and creation in the order they need. Other tests look columns up in the finished
 * context, read the virtual SAMPLE_INFO and SHAPE columns directly, or bind built-in functions to
 * column positions. Some failures are thrown by the call itself and others arrive through the
 * returned promise, so where a test awaits matters.
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "heimdall/exceptions.hpp"
#include "memory_column.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/exception.hpp"
#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/compile/virtual_columns.hpp"
#include "sqx/functions/builtin_functions.hpp"
#include "support/await_promise.hpp"

namespace {

using namespace query_core;
using test_columns::memory_column;
using test_columns::memory_dataset;
using test_support::await;

// An empty table leaves the column without a dataset alias, which matches the fixture's dataset
// stored under "".
expr col(std::string name, std::string table = {})
{
    return column_expr{std::move(name), std::move(table)};
}
expr fn(std::string name, expr_vector arguments)
{
    return make_function(std::move(name), std::move(arguments));
}

// Gives one JSON value per text, in row order; the text "null" becomes a JSON null, which stands
// for a row without information.
std::vector<icm::const_simd_json> infos(std::initializer_list<const char*> texts)
{
    std::vector<icm::const_simd_json> out;
    for (const char* text : texts) {
        out.push_back(icm::parse_json(text));
    }
    return out;
}

// Built out of line: inlined into the column constructors below, the
// temporary type's destruction trips a false maybe-uninitialized warning of g++ 12.
[[gnu::noinline]] morvenic_core::type int64_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::scalar_type(nd::dtype::int64)));
}

std::shared_ptr<memory_column> int_column(std::string name, icm::vector<std::int64_t> values)
{
    return std::make_shared<memory_column>(std::move(name), nd::impl::make_vector_array(std::move(values)),
                                           int64_type());
}

// Holds three int32 class indices, 0, 1, 1, whatever names the metadata lists, so its length
// agrees with the fixture's other columns.
std::shared_ptr<memory_column> label_column(std::string name, nd::dict metadata)
{
    auto c = std::make_shared<memory_column>(std::move(name),
                                             nd::impl::make_vector_array(icm::vector<std::int32_t>{0, 1, 1}),
                                             morvenic_core::class_label_type{nd::type(nd::dtype::int32, icm::shape{})});
    c->meta = std::move(metadata);
    return c;
}

// The value may be a list of texts, a single text or a list with a null element; the class name
// test passes each of these forms.
nd::dict class_names_metadata(nd::array names)
{
    nd::dict::transparent_map values;
    values.emplace("class_names", std::move(names));
    return nd::dict(std::move(values));
}

nd::array names_array(std::vector<std::string> names)
{
    nd::string_list list(names.begin(), names.end());
    return nd::make_string_vector_array(std::move(list));
}

// A dataset of columns a (with per-sample information), b and label.
struct fixture {
    // The tests keep these handles besides the dataset that shares them, so they can compare
    // addresses with the context's columns or change a column after the dataset is built.
    std::shared_ptr<memory_column> a = int_column("a", {10, 20, 30});
    std::shared_ptr<memory_column> b = int_column("b", {1, 2, 3});
    std::shared_ptr<memory_column> label = label_column("label", class_names_metadata(names_array({"cat", "dog"})));
    sqx::table sources;

    fixture()
    {
        // One entry per row of a: rows 0 and 2 carry a score and row 1 is null. Column b gets
        // none, which the refusal test for SAMPLE_INFO relies on.
        a->info =
            std::make_shared<test_columns::memory_info_holder>(infos({"{\"score\": 1}", "null", "{\"score\": 3}"}));
        sources.datasets.emplace(
            "", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{a, b, label}));
    }

    // Collects the references of the expressions in the given order, each as plain data, and waits
    // for the context. The wait happens before returning, so the local references outlive the work
    // that reads them, and an error from either the call or the promise surfaces here as an
    // exception.
    sqx::parsing_context context_of(const std::vector<expr>& expressions, const nd::array& parameters = {},
                                    const sqx::options& options = {})
    {
        sqx::impl::statement_references references;
        for (const auto& e : expressions) {
            sqx::impl::collect_references(e, sqx::impl::reference_kind::data, references);
        }
        return await(sqx::impl::create_parsing_context(sources, references, parameters, options));
    }
};

// Five expressions lead to four columns. Columns follow the first mention of their source, a,
// label, b, and within a the data column precedes SAMPLE_INFO although the query names SAMPLE_INFO
// first. DATA(b, 2) adds no column of its own.
TEST(create_parsing_context, columns_by_reference_and_kind_with_virtual_columns)
{
    fixture f;
    sqx::options options;
    options.index_top_k_enabled = 0;
    // WHERE SAMPLE_INFO(a)['score'] > 1 AND a > 0 AND label = 'cat' ORDER BY SHAPE(b), DATA(b, 2).
    const auto context = f.context_of(
        {make_binary(binary_op::greater, make_key(fn("SAMPLE_INFO", {col("a")}), "score"), expr(std::int64_t{1})),
         make_binary(binary_op::greater, col("a"), expr(std::int64_t{0})),
         make_binary(binary_op::equal, col("label"), expr(std::string("cat"))), fn("SHAPE", {col("b")}),
         fn("DATA", {col("b"), expr(std::int64_t{2})})},
        nd::array(std::int64_t{5}), options);
    // The checks below index up to position 3, so a wrong count has to stop the test here.
    ASSERT_EQ(context.columns.size(), 4U);
    // a with kinds {data, sample_info}: the column, then its SAMPLE_INFO column.
    EXPECT_EQ(context.columns[0].get(), f.a.get());
    EXPECT_NE(dynamic_cast<const sqx::impl::sample_info_tensor*>(context.columns[1].get()), nullptr);
    EXPECT_EQ(context.columns[2].get(), f.label.get());
    EXPECT_NE(dynamic_cast<const sqx::impl::shape_tensor*>(context.columns[3].get()), nullptr);
    // The virtual column keeps the name of its source, so the name alone does not tell SHAPE(b)
    // from b.
    EXPECT_EQ(context.columns[3]->name(), "b");
    // The names are stored under the column name, without a dataset alias.
    EXPECT_EQ(context.class_names, (std::map<std::string, std::vector<std::string>>{{"label", {"cat", "dog"}}}));
    // The entry holds the alias, the column and the row argument of DATA(b, 2); the alias is empty
    // because b was written without one.
    EXPECT_EQ(context.data_calls, (std::vector<data_reference>{{"", "b", 2}}));
    EXPECT_TRUE(context.external_functions.empty());
    // No function has been bound to a column yet; the factories of SHAPE and SAMPLE_INFO set this
    // position later.
    EXPECT_EQ(context.current_column, -1);
    EXPECT_EQ(context.options.index_top_k_enabled, 0);
    EXPECT_EQ(context.parameters.value<std::int64_t>(0), 5);

    using sqx::impl::parsing_helpers::find_column;
    EXPECT_EQ(find_column(col("a"), context), 0);
    // No dataset here is called t, and the column is still found by its name.
    EXPECT_EQ(find_column(col("label", "t"), context), 2);
    EXPECT_EQ(find_column(fn("SAMPLE_INFO", {col("a")}), context), 1);
    // The function name matches without regard to case.
    EXPECT_EQ(find_column(fn("sample_info", {col("a")}), context), 1);
    // SHAPE names no column where a column is expected.
    EXPECT_EQ(
        test_support::thrown_text<sqx::parser_error>([&] { (void)find_column(fn("SHAPE", {col("b")}), context); }),
        "Unknown function with name.");
    // Takes the bare column and answers the position of its SAMPLE_INFO column, 1, where
    // find_column answers 0 for the same expression.
    EXPECT_EQ(sqx::impl::parsing_helpers::find_sample_info_column(col("a"), context), 1);
}

TEST(find_column, refusals_name_what_is_not_a_column)
{
    fixture f;
    const auto context = f.context_of({col("a"), col("b")});
    using sqx::impl::parsing_helpers::find_column;
    struct case_type {
        const char* query;
        expr e;
        std::string message;
    };
    // A quoted text, an operation, a call with two arguments and a call with one argument but an
    // unsuitable name: each is a different way of not naming a column, with its own message.
    const std::vector<case_type> cases = {
        {"'c'", expr(std::string("c")), "Tensor name 'c' should either have no quotes or double quotes."},
        {"c + 1", make_binary(binary_op::add, col("c"), expr(std::int64_t{1})),
         "Expected tensor name, but got: \"c + 1\""},
        {"f(a, b)", fn("F", {col("a"), col("b")}), "Expected function with single tensor argument, got: \"F(a, b)\""},
        {"LOWER(a)", fn("LOWER", {col("a")}), "Unknown function with name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { (void)find_column(c.e, context); }), c.message);
    }
    // A name no column carries is refused, never answered with a position
    // past the columns.
    EXPECT_THROW((void)find_column(col("c"), context), sqx::tensor_does_not_exist);
    // a has no SAMPLE_INFO column in this context.
    EXPECT_THROW((void)find_column(fn("SAMPLE_INFO", {col("a")}), context), sqx::tensor_does_not_exist);
    // Arguments given as name and value pairs are refused too, here with the exception type of
    // query_core.
    EXPECT_THROW((void)find_column(make_function("F", expr_pair_vector{{col("a"), col("b")}}), context),
                 query_core::exception);
}

// Reads the three information rows of a, score 1, null and score 3, through the different request
// methods. Single rows and ranges accept negative positions, and bounds are checked in the call
// itself, before a promise exists.
TEST(sample_info_tensor, rows_are_the_sample_information)
{
    fixture f;
    const auto column = sqx::impl::make_sample_info_tensor(*f.a);
    EXPECT_EQ(column->name(), "a");
    EXPECT_EQ(column->size(), 3);
    EXPECT_EQ(column->htype(), static_cast<std::uint8_t>(morvenic_core::htype::json));
    EXPECT_EQ(column->type().kind(), morvenic_core::type_kind::dict);
    // Each row is one JSON object, so the smallest and the largest shape are both [1].
    EXPECT_EQ(column->min_shape(), (icm::shape{1}));
    EXPECT_EQ(column->max_shape(), (icm::shape{1}));
    EXPECT_FALSE(column->is_chunked());
    // The virtual column carries no sample information of its own, so it cannot be the source of a
    // further SAMPLE_INFO column.
    EXPECT_EQ(column->sample_info(), nullptr);

    const auto object = await(column->request_sample(0, {}));
    EXPECT_EQ(object.dtype(), nd::dtype::object);
    EXPECT_EQ(object.value<nd::dict>(0).at("score").value<std::int64_t>(0), 1);
    // Row 1 was JSON null and comes back as a null value, not as an empty dictionary.
    EXPECT_TRUE(await(column->request_sample(1, {})).is_null_value());
    const auto range = await(column->request_range(0, 3, {}, nullptr));
    ASSERT_EQ(range.size(), 3U);
    EXPECT_TRUE(range[1].is_null_value());
    EXPECT_EQ(range[2].value<nd::dict>(0).at("score").value<std::int64_t>(0), 3);
    // A single negative index counts from the row count: -1 + 3 = 2, the row with score 3.
    EXPECT_EQ(await(column->request_sample(-1, {})).value<nd::dict>(0).at("score").value<std::int64_t>(0), 3);
    // The subscripted and the extended reads of a row answer the whole row.
    const std::int64_t index = 0;
    const auto score = [](const nd::array& row) { return row.value<nd::dict>(0).at("score").value<std::int64_t>(0); };
    EXPECT_EQ(score(await(column->request_sample(2, std::span<const std::int64_t>(&index, 1), {}))), 3);
    EXPECT_EQ(score(await(column->request_sample_variant_a(2, true, {}))), 3);
    EXPECT_EQ(score(await(column->request_sample_variant_b(2, 0, 1, {}))), 3);
    // Range ends count from L + 1: [-2, -1) is the last row.
    EXPECT_EQ(await(column->request_range(-2, -1, {}, nullptr)).size(), 1U);
    // No read reaches past the column's rows.
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { (void)column->request_sample(3, {}); }),
              "Index 3 is out of range. Allowed range is from -3 to 2.");
    // An end beyond the row count is refused rather than cut to 3. Nothing is awaited in these
    // checks, so the exception has to leave the request itself.
    EXPECT_THROW((void)column->request_range(1, 5, {}, nullptr), std::out_of_range);
    // The lowest index for three rows is -3, so -4 is the first one refused.
    EXPECT_THROW((void)column->request_sample_shape(-4, {}), std::out_of_range);
    EXPECT_THROW((void)column->request_range_shape(0, 4, {}), std::out_of_range);

    const auto shape = await(column->request_sample_shape(2, {}));
    EXPECT_EQ(shape.dtype(), nd::dtype::int32);
    EXPECT_EQ(shape.value<std::int32_t>(0), 1);
    EXPECT_EQ(await(column->request_range_shape(0, 2, {})).size(), 2U);
    // A range may start at the row count as long as it is empty; it gives no shapes instead of an
    // error.
    EXPECT_EQ(await(column->request_range_shape(3, 3, {})).size(), 0U);

    // The whole column's shapes are those of its three rows, each [1].
    const auto shapes = await(column->request_shapes({}));
    // Stops the test on a wrong count, since the loop below indexes three elements.
    ASSERT_EQ(shapes.size(), 3U);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(shapes[r].value<std::int32_t>(0), 1);
    }
    EXPECT_FALSE(column->is_chunked());
    EXPECT_FALSE(column->has_chunk_sizes());
    // Chunk queries throw on this column instead of answering with zero or an empty list, so
    // callers have to ask is_chunked first.
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->chunk_boundaries(); }),
              "Invalid operation - The column is not chunked.");
    EXPECT_THROW((void)column->chunks_count(), heimdall::invalid_operation);
}

TEST(virtual_columns, refuse_byte_reads_with_the_systems_error_even_over_columns_with_bytes)
{
    fixture f;
    // The sources themselves give bytes.
    EXPECT_NO_THROW((void)await(f.a->request_bytes(0, {})));
    EXPECT_NO_THROW((void)await(f.b->request_bytes(0, {})));
    // One virtual column of each kind, built over the sources whose byte reads were just shown to
    // work, so the refusals below belong to the virtual columns and not to their data.
    const std::shared_ptr<heimdall::column_view> columns[] = {sqx::impl::make_sample_info_tensor(*f.a),
                                                              sqx::impl::make_shape_tensor(*f.b)};
    const char* names[] = {"SAMPLE_INFO(a)", "SHAPE(b)"};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& column = columns[k];
        // The calls are wrapped so that each runs inside thrown_text. They capture the column by
        // reference, which holds because they are used up within the same pass of the loop.
        const std::pair<const char*, std::function<void()>> reads[] = {
            {"request_bytes", [&] { (void)column->request_bytes(0, {}); }},
            {"request_range_bytes", [&] { (void)column->request_range_bytes(0, 2, {}); }},
            {"request_all_bytes", [&] { (void)column->request_all_bytes({}); }},
        };
        for (const auto& [read, call] : reads) {
            SCOPED_TRACE(std::string(names[k]) + " " + read);
            // No promise is awaited: the refusal has to come from the request call.
            EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(call),
                      "Invalid operation - Can't fetch bytes of the virtual column.");
        }
    }
}

TEST(sample_info_tensor, needs_a_column_with_sample_information)
{
    fixture f;
    EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { (void)sqx::impl::make_sample_info_tensor(*f.b); }),
              "Tensor 'b' has no sample info.");
    // This column lives on the stack, without a shared_ptr owner. Building a virtual column needs
    // shared ownership of its source, and this is checked before the sample information: the
    // column has none either, yet the error is bad_weak_ptr and not the parser_error above.
    memory_column unowned("u", nd::array(), morvenic_core::type::make_generic(nd::type()));
    EXPECT_THROW((void)sqx::impl::make_sample_info_tensor(unowned), std::bad_weak_ptr);
}

TEST(shape_tensor, describes_the_shapes_of_its_column)
{
    fixture f;
    // Two dimensions, with sizes from [2, 3] to [4, 5]. A row of the shape column lists one size
    // per dimension, so its own shape is [2] at both ends, whatever the sizes are.
    f.b->min = icm::shape{2, 3};
    f.b->max = icm::shape{4, 5};
    const auto column = sqx::impl::make_shape_tensor(*f.b);
    EXPECT_EQ(column->name(), "b");
    EXPECT_EQ(column->size(), 3);
    EXPECT_EQ(column->min_shape(), (icm::shape{2}));
    EXPECT_EQ(column->max_shape(), (icm::shape{2}));
    EXPECT_FALSE(column->is_chunked());
    EXPECT_THROW((void)column->max_chunk_size(), heimdall::invalid_operation);
    // The row count is that of b, so 3 is already past the end.
    EXPECT_THROW((void)column->request_sample(3, {}), std::out_of_range);
    EXPECT_THROW((void)column->request_range(0, 5, {}, nullptr), std::out_of_range);
}

// A column of b's kind that offers functions to the queries over it and
// counts how often it is asked.
class offering_column final : public memory_column, public sqx::functions_registry {
public:
    // The column has a single row; the tests that use it look at the offered functions and not at
    // its data.
    offering_column(std::string name, std::vector<std::string> names)
        : memory_column(std::move(name), nd::impl::make_vector_array(icm::vector<std::int64_t>{1}), int64_type())
        , names_(std::move(names))
    {
    }
    std::vector<std::string> function_names() const override { return names_; }
    // Answers at once with a function that returns the argument count it was looked up for. The
    // result of calling it therefore tells which lookup the context kept.
    async::promise<sqx::external_function> get_function(const std::string& name, std::uint32_t argument_count) override
    {
        asked.push_back(name + "/" + std::to_string(argument_count));
        const auto count = static_cast<std::int64_t>(argument_count);
        return async::make_fulfilled_promise(
            sqx::external_function(std::function<nd::array()>([count] { return nd::array(count); })));
    }
    // Lookups in the order they came, written as name/argument count, for example FOO/2.
    std::vector<std::string> asked;

private:
    std::vector<std::string> names_;
};

// Both datasets offer FOO, but the lookups go to the column in t1 and the one in t2 is never
// asked. The argument count is part of a lookup, so FOO(a) and FOO(a, a) ask twice, while the
// context has a single entry per name.
TEST(create_parsing_context, external_functions_come_from_the_first_offering_column)
{
    fixture f;
    auto first = std::make_shared<offering_column>("p", std::vector<std::string>{"FOO"});
    auto second = std::make_shared<offering_column>("q", std::vector<std::string>{"FOO"});
    f.sources.datasets.clear();
    f.sources.datasets.emplace(
        "t1", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{f.a, first}));
    f.sources.datasets.emplace(
        "t2", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{second}));
    // foo(a) and foo(a, a): two lookups, the first one kept under FOO.
    const auto context = f.context_of({fn("FOO", {col("a")}), fn("FOO", {col("a"), col("a")})});
    EXPECT_EQ(first->asked, (std::vector<std::string>{"FOO/1", "FOO/2"}));
    EXPECT_TRUE(second->asked.empty());
    ASSERT_EQ(context.external_functions.size(), 1U);
    // The first alternative is the function without arguments, the kind offering_column hands out.
    const auto& foo = std::get<0>(context.external_functions.find(std::string_view("FOO"))->second);
    // The value 1 comes from the lookup FOO/1; had the second one replaced it, the call would give
    // 2.
    EXPECT_EQ(foo().value<std::int64_t>(0), 1);
}

// The promise is never awaited here, so the exception has to come from the call. A table without
// datasets gives the same exception type as one whose columns offer no functions.
TEST(create_parsing_context, an_unknown_function_fails_at_once)
{
    fixture f;
    sqx::impl::statement_references references;
    sqx::impl::collect_references(fn("FOO", {col("a")}), sqx::impl::reference_kind::data, references);
    EXPECT_EQ(test_support::thrown_text<sqx::external_function_not_found>(
                  [&] { (void)sqx::impl::create_parsing_context(f.sources, references, {}, {}); }),
              "Function 'FOO' is not found in external function sources.");
    sqx::table empty;
    EXPECT_THROW((void)sqx::impl::create_parsing_context(empty, references, {}, {}), sqx::external_function_not_found);
}

TEST(create_parsing_context, an_unresolved_column_fails_the_promise)
{
    fixture f;
    sqx::impl::statement_references references;
    sqx::impl::collect_references(col("missing"), sqx::impl::reference_kind::data, references);
    // The call stands outside the expectation on purpose: a missing column must not throw here,
    // but when the promise is awaited.
    auto context = sqx::impl::create_parsing_context(f.sources, references, {}, {});
    EXPECT_THROW((void)await(std::move(context)), sqx::tensor_does_not_exist);
    sqx::impl::statement_references aliased;
    sqx::impl::collect_references(col("a", "nope"), sqx::impl::reference_kind::data, aliased);
    // The unknown alias is reported ahead of the column, although a column named a does exist in
    // the dataset.
    EXPECT_EQ(test_support::thrown_text<sqx::parser_error>(
                  [&] { (void)await(sqx::impl::create_parsing_context(f.sources, aliased, {}, {})); }),
              "Dataset alias nope in expression nope.a is not found.");
}

// Collects log lines so that a test can tell whether a warning was given. It is registered by
// shared_ptr and removed again by the text that name() returns.
struct warning_sink : base::logger_adapter {
    std::string name() const override { return "parsing_context_test"; }
    void log(int, const std::string& logger, const std::string& text) override
    {
        const std::lock_guard lock(mutex);
        lines.push_back(logger + ": " + text);
    }
    // Guards lines, which the logging side appends to and the test clears and reads.
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Runs each form of class_names metadata through context creation and checks both the extracted
// names and whether a warning was logged. Besides that, a second label column with other names
// stands in dataset y and must not influence the result.
TEST(create_parsing_context, class_names_from_metadata)
{
    auto sink = std::make_shared<warning_sink>();
    base::logger_registry::add(sink);
    // A list with one good text and one element without a value. The bad element discards the
    // whole list, so "cat" is not kept either.
    icm::vector<nd::array> with_null;
    with_null.push_back(nd::make_string_array("cat"));
    with_null.push_back(nd::array());
    struct case_type {
        const char* what;
        nd::dict metadata;
        std::vector<std::string> names;
        bool warned;
    };
    // Absent metadata and metadata without the key both give an empty list silently; just the
    // malformed list is worth a warning.
    const std::vector<case_type> cases = {
        {"list", class_names_metadata(names_array({"a", "b", "c"})), {"a", "b", "c"}, false},
        {"one text", class_names_metadata(nd::make_string_array("only")), {"only"}, false},
        {"no metadata", nd::dict(), {}, false},
        {"no class_names", nd::dict(nd::dict::transparent_map{}), {}, false},
        {"an element without value",
         class_names_metadata(nd::impl::make_dynamic_array(std::move(with_null))),
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The block releases the lock before the context is built. The sink's log takes the
            // same mutex, so holding it any longer would block the warning and with it the test.
            const std::lock_guard lock(sink->mutex);
            sink->lines.clear();
        }
        fixture f;
        f.sources.datasets.clear();
        auto labels = label_column("label", c.metadata);
        auto other = label_column("label", class_names_metadata(names_array({"other"})));
        f.sources.datasets.emplace(
            "x", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{labels}));
        f.sources.datasets.emplace(
            "y", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{other}));
        // Two class-label columns of one name: the first keeps its list.
        const auto context = f.context_of({col("label", "x"), col("label", "y")});
        // The entry must exist even where no names were found. An empty list from x also counts as
        // the first one, so "other" from y does not fill it in.
        EXPECT_EQ(context.class_names.at("label"), c.names);
        // Taken after the context is complete, for the same reason as above.
        const std::lock_guard lock(sink->mutex);
        EXPECT_EQ(!sink->lines.empty(), c.warned);
        if (c.warned) {
            // The part before the colon is the logger's name, put there by the sink.
            EXPECT_EQ(sink->lines.front(), "morvenic: Failed to extract class_names from metadata.");
        }
    }
    // The text must equal the sink's name(), otherwise the sink stays registered for the tests
    // that follow.
    base::logger_registry::remove("parsing_context_test");
}

TEST(builtin_functions, shape_and_sample_info_read_their_virtual_columns)
{
    fixture f;
    // SHAPE(b) is mentioned first and takes position 0, SAMPLE_INFO(a) takes position 1. The
    // context is not const because the factories write to it.
    auto context = f.context_of({fn("SHAPE", {col("b")}), fn("SAMPLE_INFO", {col("a")})});
    ASSERT_EQ(context.columns.size(), 2U);
    const auto* sample_info = sqx::impl::find_global_function("SAMPLE_INFO");
    ASSERT_NE(sample_info, nullptr);
    const expr call = fn("SAMPLE_INFO", {col("a")});
    // Binding the call looks up its virtual column and records the position in current_column,
    // besides returning the functor.
    const auto functor = sample_info->factory(call.get<function_expr>(), context);
    EXPECT_EQ(context.current_column, 1);
    EXPECT_TRUE(functor.column_flag());
    EXPECT_EQ(functor.htype(), morvenic_core::htype::json);

    morvenic_core::batch batch;
    // Batch columns stand in the order of context.columns. Plain integers take the place of shapes
    // and JSON, since the functors hand on whatever their column position holds.
    batch.columns.push_back({"b", nd::impl::make_vector_array(icm::vector<std::int64_t>{7, 8, 9})});
    batch.columns.push_back({"a", nd::impl::make_vector_array(icm::vector<std::int64_t>{4, 5, 6})});
    // The slice covers rows 1 and 2, which are 5 and 6 in the second column, so rows[1] is 6.
    const auto rows = functor(morvenic_core::sample_range::slice(batch, 1, 3), data_map{}, 0);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1].value<std::int64_t>(0), 6);

    const expr shape_call = fn("SHAPE", {col("b")});
    const auto shape = sqx::impl::find_global_function("SHAPE")->factory(shape_call.get<function_expr>(), context);
    EXPECT_EQ(context.current_column, 0);
    // The same batch read through position 0: its first row is 7.
    EXPECT_EQ(shape(morvenic_core::sample_range::slice(batch, 0, 1), data_map{}, 0)[0].value<std::int64_t>(0), 7);
    // A constant names no column, so binding fails before there is anything to evaluate.
    const expr not_a_column = fn("SHAPE", {expr(std::int64_t{1})});
    EXPECT_THROW((void)sqx::impl::find_global_function("SHAPE")->factory(not_a_column.get<function_expr>(), context),
                 sqx::parser_error);
}

} // namespace

namespace {

// Offers FOO and answers every request from a thread of its own, after the
// caller has chained onto the promise.
class late_column final : public memory_column, public sqx::functions_registry {
public:
    // With fail set, lookups end in an exception on the promise; otherwise they give a function
    // returning the argument count.
    explicit late_column(bool fail)
        : memory_column("late", nd::impl::make_vector_array(icm::vector<std::int64_t>{1}), int64_type())
        , fail_(fail)
    {
    }
    std::vector<std::string> function_names() const override { return {"FOO"}; }
    async::promise<sqx::external_function> get_function(const std::string&, std::uint32_t count) override
    {
        auto [handle, promise] = async::make_promise_handle<sqx::external_function>();
        // Copied so that the thread works on its own values and does not reach into the column,
        // which may be on its way out.
        const bool fail = fail_;
        // Several callers may ask the same column at once, and each request appends to threads_.
        const std::lock_guard lock(mutex_);
        threads_.emplace_back([handle = std::move(handle), fail, count] {
            if (fail) {
                handle.set_exception(std::make_exception_ptr(std::runtime_error("lookup failed")));
            } else {
                const auto n = static_cast<std::int64_t>(count);
                handle.set_value(sqx::external_function(std::function<nd::array()>([n] { return nd::array(n); })));
            }
        });
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(promise);
    }
    // The last owner may be one of the lookup threads (a continuation that
    // held the sources lets go there): that thread is left to end by itself.
    ~late_column() override
    {
        for (auto& thread : threads_) {
            // A thread that joins itself gets a std::system_error, and leaving it joinable would
            // end the program when the vector is destroyed.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    bool fail_;
    // Guards threads_ while requests add to it; the destructor goes without it, since by then no
    // owner is left to make a request.
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Three threads build contexts from the same tables and references at once, 50 rounds each, one
// success and one failure per round. This exercises promises that are completed on a foreign
// thread while several callers share the columns.
TEST(create_parsing_context, functions_resolved_on_other_threads)
{
    fixture f;
    auto late = std::make_shared<late_column>(false);
    auto failing = std::make_shared<late_column>(true);
    sqx::table good;
    good.datasets.emplace(
        "", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{f.a, late}));
    sqx::table bad;
    bad.datasets.emplace(
        "", std::make_shared<memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{f.a, failing}));
    sqx::impl::statement_references references;
    sqx::impl::collect_references(fn("FOO", {col("a")}), sqx::impl::reference_kind::data, references);
    // The data of a and its SAMPLE_INFO column make the two columns expected below.
    sqx::impl::collect_references(fn("SAMPLE_INFO", {col("a")}), sqx::impl::reference_kind::data, references);

    // The callers count mismatches here, and the test asserts on the total once they are done.
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto context = await(sqx::impl::create_parsing_context(good, references, {}, {}));
                const auto& foo = std::get<0>(context.external_functions.at("FOO"));
                // FOO was referenced with one argument, so the resolved function returns 1.
                if (context.columns.size() != 2 || foo().value<std::int64_t>(0) != 1) {
                    ++wrong;
                }
                try {
                    (void)await(sqx::impl::create_parsing_context(bad, references, {}, {}));
                    // Reached when the failed lookup did not throw, which counts as a mismatch.
                    ++wrong;
                } catch (const std::runtime_error& e) {
                    // The error set on the lookup's promise has to arrive with its text unchanged
                    // through the context's promise.
                    if (std::string(e.what()) != "lookup failed") {
                        ++wrong;
                    }
                }
            }
        });
    }
    // The callers use the locals above by reference, so they have to end before the total is read
    // and before those locals go away.
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
