// Computed SELECT items of whole queries over committed datasets: every
// kind of computed column, read back row by row, alone or beside a star,
// under WHERE, ORDER BY, GROUP BY and LIMIT, and the items that are refused.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "from_fixture.hpp"
#include "heimdall/exceptions.hpp"
#include "nd/values/dict.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

// A row as text: numbers in their shortest form, text as it is, dictionaries
// as JSON, arrays as bracketed lists.
std::string render(const nd::array& a)
{
    // Tested before the type or any value is read, so the absent side of an outer join renders as
    // "missing" instead of being read as a number.
    if (a.is_null_value()) {
        return "missing";
    }
    // Only a single text is copied as bytes. An array of texts falls through to the list branch
    // and returns here once per element, which is how KEYS(j) becomes [k,x].
    if (a.dtype() == nd::dtype::str && a.ndim() == 0) {
        const auto bytes = a.data();
        return std::string(bytes.begin(), bytes.end());
    }
    if (a.ndim() == 0) {
        // Dictionaries have to be caught before the numeric read below, which treats whatever is
        // left as a double.
        if (a.dtype() == nd::dtype::object) {
            return nd::dict_to_text(a.value<nd::dict>(0));
        }
        // %g drops trailing zeros, so an integer 7 and a float 7.0 both give "7": the expected
        // rows check values, not element types. It keeps six significant digits, so larger
        // expected numbers would come out rounded.
        char text[32];
        std::snprintf(text, sizeof(text), "%g", a.value<double>(0));
        return text;
    }
    std::string out = "[";
    // Each level of recursion peels off one dimension. An array with no elements skips the loop
    // and gives "[]", as KEYS does for the row whose object is empty.
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        out += (i == 0 ? "" : ",") + render(a[i]);
    }
    return out + "]";
}

// Every row of the result column `name`, read as one range and row by row;
// the two reads must agree.
std::vector<std::string> cells(const heimdall::dataset_view& view, const std::string& name)
{
    const auto column = column_of(view, name);
    // Reports the missing column and returns no rows, so the caller's comparison fails too instead
    // of a null column being read.
    if (column == nullptr) {
        ADD_FAILURE() << "no column " << name;
        return {};
    }
    // One read for the whole column; the loop below then asks for each row on its own and compares
    // the two renderings.
    const auto whole = await(column->request_range(0, column->size(), storage::fetch_options{}, nullptr));
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < column->size(); ++i) {
        out.push_back(render(whole[static_cast<std::uint64_t>(i)]));
        EXPECT_EQ(render(await(column->request_sample(i, storage::fetch_options{}))), out.back()) << "row " << i;
    }
    return out;
}

// Names in column index order, which lets a test check the order of the SELECT items as well as
// their presence.
std::vector<std::string> names_of(const heimdall::dataset_view& view)
{
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < view.columns_count(); ++i) {
        out.push_back(view.get_column_view(i)->name());
    }
    return out;
}

// Builds n rows of three floats laid out row after row: row i is i, i + 1, i + 2, so row 2 is [2,
// 3, 4].
nd::array vectors(std::int64_t n)
{
    icm::vector<float> values;
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t k = 0; k < 3; ++k) {
            values.push_back(static_cast<float>(i + k));
        }
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape{n, 3});
}

// Six rows: a = 10 i, b = i, g = i % 2, t a word, j a JSON object and
// v = [i, i + 1, i + 2].
const std::string& six_rows()
{
    // Created on the first call and then shared by the tests that use it. They only read it; a
    // test that wrote to it would change the expected rows of the others.
    static const std::string url = make_dataset(
        "computed",
        {{"a", int_type(), int_values({0, 10, 20, 30, 40, 50})},
         {"b", int_type(), int_values({0, 1, 2, 3, 4, 5})},
         {"g", int_type(), int_values({0, 1, 0, 1, 0, 1})},
         {"t", text_type(), text_values({"cat", "dog", "catfish", "bird", "cow", "scat"})},
         {"j", morvenic_core::dict_type{},
          text_values({R"({"k": 0})", R"({"k": 1, "x": 2})", R"({})", R"({"k": 3})", R"({"y": 4})", R"({"k": 5})"})},
         {"v", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{3})), vectors(6)}});
    return url;
}

// Starts with a space so that it can follow a select list directly. Clauses added after it need
// their own leading space for the same reason.
std::string from()
{
    return " FROM \"" + six_rows() + "\"";
}

// Blocks until the query has finished. The data source is registered first because the query text
// names its dataset only by URL.
view_ptr run(const std::string& text)
{
    morvenic_api::register_data_source();
    return await(sqx::query(text, sqx::options{}, {}));
}

// Catches both an exception thrown while the query starts and one that comes through its promise,
// since run awaits inside the try. The fixed text for success makes an unexpectedly accepted query
// fail the comparison.
std::string run_error(const std::string& text)
{
    try {
        run(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// One query and its expected column: the text is "SELECT " + select + from() + rest, column is the
// result name to look up, and rows are the cells as render writes them.
struct item_case {
    std::string select;
    std::string rest;
    std::string column;
    std::vector<std::string> rows;
};

TEST(computed_columns, every_kind_of_item_reads_back_its_rows)
{
    // Some rows worked out: DOT(v, v) in row 2 is 4 + 9 + 16 = 29, and a - SHAPE(v)[0] in row 0 is
    // 0 - 3 = -3. With b < 4 ORDER BY t LIMIT 3, the words cat, dog, catfish, bird sort to bird,
    // cat, catfish, whose b values 3, 0, 2 give 30, 0, 20.
    const std::vector<item_case> cases = {
        // Arithmetic over one column, named by the alias or after the column.
        {"a + 1 AS c", "", "c", {"1", "11", "21", "31", "41", "51"}},
        {"a * 2", "", "a", {"0", "20", "40", "60", "80", "100"}},
        {"a AS renamed", "", "renamed", {"0", "10", "20", "30", "40", "50"}},
        // A function of two columns, and arithmetic over two.
        {"a + b AS s", "", "s", {"0", "11", "22", "33", "44", "55"}},
        {"DOT(v, v) AS d", "", "d", {"5", "14", "29", "50", "77", "110"}},
        {"LOGICAL_AND(a > 10, b < 4) AS both", "", "both", {"0", "0", "1", "1", "0", "0"}},
        {"a - SHAPE(v)[0] AS x", "", "x", {"-3", "7", "17", "27", "37", "47"}},
        {"v[0] + SHAPE(v)[0] AS y", "", "y", {"3", "4", "5", "6", "7", "8"}},
        // Element-wise over a vector column, and reductions of it.
        {"v * 2 AS w", "", "w", {"[0,2,4]", "[2,4,6]", "[4,6,8]", "[6,8,10]", "[8,10,12]", "[10,12,14]"}},
        {"SUM(v) AS total", "", "total", {"3", "6", "9", "12", "15", "18"}},
        {"SHAPE(v) AS sh", "", "sh", {"[3]", "[3]", "[3]", "[3]", "[3]", "[3]"}},
        {"SHAPE(v)[0] AS n", "", "n", {"3", "3", "3", "3", "3", "3"}},
        // Text and JSON.
        {"t == 'dog' AS is_dog", "", "is_dog", {"0", "1", "0", "0", "0", "0"}},
        {"CONTAINS(t, 'cat') AS cat", "", "cat", {"1", "0", "1", "0", "0", "1"}},
        {"CONTAINS(j['k'], 3) AS has", "", "has", {"0", "0", "0", "1", "0", "0"}},
        {"KEYS(j) AS keys", "", "keys", {"[k]", "[k,x]", "[]", "[k]", "[y]", "[k]"}},
        // No column at all: a constant and the row numbers.
        {"7 AS seven", "", "seven", {"7", "7", "7", "7", "7", "7"}},
        {"ROW_NUMBER() AS r", "", "r", {"0", "1", "2", "3", "4", "5"}},
        // Over a filtered, ordered or limited result.
        {"a + 1 AS c", " WHERE b > 2", "c", {"31", "41", "51"}},
        {"a + b AS s", " WHERE g = 1", "s", {"11", "33", "55"}},
        {"a + 1 AS c", " ORDER BY b DESC LIMIT 2", "c", {"51", "41"}},
        {"a + b AS s", " ORDER BY a DESC", "s", {"55", "44", "33", "22", "11", "0"}},
        {"a + 1 AS c", " LIMIT 2 OFFSET 3", "c", {"31", "41"}},
        {"b * 10 AS c", " WHERE b < 4 ORDER BY t LIMIT 3", "c", {"30", "0", "20"}},
        // A column of no source spans the filtered rows.
        {"7 AS seven", " WHERE b > 2", "seven", {"7", "7", "7"}},
        {"ROW_NUMBER() AS r", " WHERE g = 1 LIMIT 2", "r", {"0", "1"}},
    };
    for (const auto& c : cases) {
        const std::string query = "SELECT " + c.select + from() + c.rest;
        // Names the failing query in the output, as all cases share the same check.
        SCOPED_TRACE(query);
        const auto result = run(query);
        EXPECT_EQ(cells(*result, c.column), c.rows);
    }
}

TEST(computed_columns, items_stand_beside_a_star_in_select_order)
{
    const auto result = run("SELECT *, a - b AS d, b * b AS sq" + from() + " WHERE b >= 3");
    // The star's columns come out alphabetically here, j before t, although six_rows lists t
    // first. The computed items follow in the order they were written.
    EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "b", "g", "j", "t", "v", "d", "sq"}));
    // b >= 3 keeps rows 3 to 5, so d is 30 - 3, 40 - 4 and 50 - 5.
    EXPECT_EQ(cells(*result, "d"), (std::vector<std::string>{"27", "36", "45"}));
    EXPECT_EQ(cells(*result, "sq"), (std::vector<std::string>{"9", "16", "25"}));
    EXPECT_EQ(cells(*result, "t"), (std::vector<std::string>{"bird", "cow", "scat"}));

    // Without a star, a computed item keeps its place between the stored columns around it.
    const auto named = run("SELECT b, a + 1 AS c, t" + from() + " LIMIT 2");
    EXPECT_EQ(names_of(*named), (std::vector<std::string>{"b", "c", "t"}));
    EXPECT_EQ(cells(*named, "c"), (std::vector<std::string>{"1", "11"}));
}

TEST(computed_columns, a_grouped_result_computes_over_each_group)
{
    const auto result = run("SELECT g, g + 100 AS h" + from() + " GROUP BY g");
    // Each value of g occurs three times, so each of the two result rows holds a list of three,
    // and g + 100 is applied to every element of it.
    EXPECT_EQ(cells(*result, "h"), (std::vector<std::string>{"[100,100,100]", "[101,101,101]"}));
}

TEST(computed_columns, items_over_a_join_read_both_sides)
{
    const auto people = make_dataset(
        "computed-people", {{"id", int_type(), int_values({3, 0, 1})}, {"age", int_type(), int_values({33, 10, 11})}});
    const auto orders = make_dataset("computed-orders", {{"owner", int_type(), int_values({1, 3, 1})},
                                                         {"amount", int_type(), int_values({100, 300, 101})}});
    const auto result = run("SELECT p.age + o.amount AS total, o.amount * 2 AS twice FROM \"" + people +
                            "\" AS p JOIN \"" + orders + "\" AS o ON p.id = o.owner");
    // Person 1 (age 11) matches two orders, giving 11 + 100 and 11 + 101; person 3 gives 33 + 300;
    // person 0 has no order and drops out. The pairs come in order of id, which is neither
    // source's row order.
    EXPECT_EQ(cells(*result, "total"), (std::vector<std::string>{"111", "112", "333"}));
    EXPECT_EQ(cells(*result, "twice"), (std::vector<std::string>{"200", "202", "600"}));
}

// Both sources hold a column "n": each qualified name reads its own side's,
// and an outer join's missing side makes the arithmetic over it missing,
// whichever operand it is.
TEST(computed_columns, items_over_an_outer_join_read_each_side_and_its_missing_rows)
{
    const auto people = make_dataset("computed-left-people", {{"id", int_type(), int_values({3, 0, 1})},
                                                              {"n", int_type(), int_values({33, 10, 11})}});
    const auto orders = make_dataset("computed-left-orders", {{"owner", int_type(), int_values({1, 3, 1})},
                                                              {"n", int_type(), int_values({100, 300, 101})}});
    const auto result = run("SELECT p.id AS who, p.n + o.n AS total, o.n - p.n AS back FROM \"" + people +
                            "\" AS p LEFT JOIN \"" + orders + "\" AS o ON p.id = o.owner");
    // The left join keeps person 0, who has no order, as the first row; the inner join of the same
    // ids drops that row.
    EXPECT_EQ(cells(*result, "who"), (std::vector<std::string>{"0", "1", "1", "3"}));
    EXPECT_EQ(cells(*result, "total"), (std::vector<std::string>{"missing", "111", "112", "333"}));
    // The operands are swapped against total, so the missing value is now on the left. The matched
    // rows are 100 - 11, 101 - 11 and 300 - 33.
    EXPECT_EQ(cells(*result, "back"), (std::vector<std::string>{"missing", "89", "90", "267"}));
}

TEST(computed_columns, refused_items_fail_the_query_with_their_text)
{
    struct refusal {
        std::string select;
        std::string error;
    };
    const std::vector<refusal> cases = {
        // Two columns: refused before any column is built.
        {"a + b", "SELECT tensor expression containing more than one tensor should be aliased."},
        {"RANDOM()", "SELECT tensor expression containing more than one tensor should be aliased."},
        // One column read two ways gives the computed column two sources.
        {"v[0] + SHAPE(v)[0]", "Can't automatically detect output tensor name. Please use AS 'name' at the end of "
                               "expression, to name the output tensor."},
        {"nothing + 1 AS c", "Tensor \"nothing\" does not exist in the dataset. If \"nothing\" is referring to a "
                             "string value, not a tensor, please wrap it in single quotes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        // No item but the last has an alias, so the first three fail over naming their output and
        // the last over a column that does not exist.
        EXPECT_EQ(run_error("SELECT " + c.select + from()), c.error);
    }
}

TEST(computed_columns, computed_columns_refuse_what_only_stored_data_answers)
{
    const auto result = run("SELECT a + 1 AS c, a + b AS s, 7 AS seven, a AS renamed" + from());
    const auto c = column_of(*result, "c");
    const auto s = column_of(*result, "s");
    const auto seven = column_of(*result, "seven");
    const auto renamed = column_of(*result, "renamed");
    // The lambda shows that the refusal is thrown by the call itself, not delivered by a promise.
    // The wording tells the kinds of column apart: c, with one source, and the constant say
    // "column", while s, with two, says "tensor".
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)c->request_bytes(0, {}); }),
              "Invalid operation - Can't fetch bytes of the virtual column.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)s->request_bytes(0, {}); }),
              "Invalid operation - Can't fetch bytes of the virtual tensor.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)s->chunk_boundaries(); }),
              "Invalid operation - Virtual tensor is not chunked.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)seven->request_bytes(0, {}); }),
              "Invalid operation - Can't fetch bytes of the virtual column.");
    // A renamed column passes its stored bytes through.
    const auto whole = run("SELECT *" + from());
    const auto stored = column_of(*whole, "a");
    const auto bytes = [](const nd::array& a) {
        const auto data = a.data();
        return std::string(data.begin(), data.end());
    };
    // Both columns are asked for the bytes of the same row, so they can be compared directly.
    const std::string stored_bytes = bytes(await(stored->request_bytes(2, {})));
    // Without this check two empty answers would count as equal and the comparison below would
    // prove nothing.
    EXPECT_FALSE(stored_bytes.empty());
    EXPECT_EQ(bytes(await(renamed->request_bytes(2, {}))), stored_bytes);
    // Every computed column keeps to its rows.
    for (const auto& column : {c, s, seven}) {
        SCOPED_TRACE(column->name());
        // The constant has no source column to take a length from, yet it must still report the
        // six rows of the dataset.
        EXPECT_EQ(column->size(), 6);
        // Index 6 is the first one past the end, and the refusal is thrown before any promise is
        // returned.
        EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { (void)column->request_sample(6, {}); }),
                  "Index 6 is out of range. Allowed range is from -6 to 5.");
        // Negative indexes count from the end, so with six rows -1 and 5 name the same row.
        EXPECT_EQ(render(await(column->request_sample(-1, {}))), render(await(column->request_sample(5, {}))));
    }
}

} // namespace
} // namespace from_test
