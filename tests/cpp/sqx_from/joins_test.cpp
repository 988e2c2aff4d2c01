// FROM items joined on equal keys, and the join's refusals.

#include <gtest/gtest.h>

#include "from_fixture.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/joins.hpp"

namespace from_test {
namespace {

// Runs FROM clauses through `resolve` and checks the row pairing a join leaves behind, before any
// SELECT evaluation. The resolved table holds one dataset per alias, and row i of one side belongs
// with row i of the other, so each test reads one column from both sides and compares them in
// step. The stored datasets come from `sources()` and are shared by the tests, while each test
// makes its own `host`, whose open counter therefore starts at zero. Refusals go through
// `resolve_error` and are compared by message.
struct join_sources {
    std::string people; // id 0..4, age
    std::string orders; // owner, amount
    std::string names;  // label (text)
};

// Built on first use and kept for the whole process. The ids are stored out of order, so output in
// key order cannot be mistaken for row order. Owner 1 appears twice, owner 9 matches no person,
// and ids 0, 2 and 4 have no order.
const join_sources& sources()
{
    static const join_sources s{
        make_dataset("people", {{"id", int_type(), int_values({3, 0, 1, 2, 4})},
                                {"age", int_type(), int_values({33, 10, 11, 22, 44})}}),
        make_dataset("orders", {{"owner", int_type(), int_values({1, 3, 1, 9})},
                                {"amount", int_type(), int_values({100, 300, 101, 900})}}),
        make_dataset("names", {{"label", text_type(), text_values({"a", "b"})}}),
    };
    return s;
}

std::string q(const std::string& url)
{
    return "\"" + url + "\"";
}

TEST(joins, pair_rows_by_equal_keys_for_each_kind)
{
    struct case_type {
        const char* kind;
        std::vector<std::int64_t> ages;    // left rows, -1 for none
        std::vector<std::int64_t> amounts; // right rows, -1 for none
    };
    // Output in ascending key order; equal keys left-major, right rows in
    // row order.
    const std::vector<case_type> cases = {
        {"JOIN", {11, 11, 33}, {100, 101, 300}},
        {"LEFT JOIN", {10, 11, 11, 22, 33, 44}, {-1, 100, 101, -1, 300, -1}},
        {"RIGHT JOIN", {11, 11, 33, -1}, {100, 101, 300, 900}},
        {"FULL JOIN", {10, 11, 11, 22, 33, 44, -1}, {-1, 100, 101, -1, 300, -1, 900}},
    };
    // For JOIN, id 1 meets order rows 0 and 2, giving age 11 twice beside 100 and 101, and id 3
    // gives 33 beside 300. The outer kinds add the unmatched rows, with -1 read on the side that
    // has none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto h = std::make_shared<host>();
        const auto t = resolve(h, "SELECT * FROM " + q(sources().people) + " AS p " + c.kind + " " +
                                      q(sources().orders) + " AS o ON p.id = o.owner");
        ASSERT_EQ(t.datasets.size(), 2u);
        EXPECT_EQ(t.join_left_column, "id");
        EXPECT_EQ(t.join_right_column, "owner");
        EXPECT_EQ(ints_of(*t.datasets.at("p"), "age"), c.ages);
        EXPECT_EQ(ints_of(*t.datasets.at("o"), "amount"), c.amounts);
    }
}

TEST(joins, pair_integer_keys_with_float_keys_by_value)
{
    const auto scores = make_dataset(
        "scores",
        {{"k", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{})),
          nd::impl::make_vector_array_with_shape<float>(icm::vector<float>{3.0f, 2.5f, 1.0f, 3.0f}, icm::shape{4})},
         {"w", int_type(), int_values({30, 25, 10, 31})}});
    auto h = std::make_shared<host>();
    const auto t =
        resolve(h, "SELECT * FROM " + q(sources().people) + " AS p JOIN " + q(scores) + " AS s ON p.id = s.k");
    // Key 1.0 pairs with id 1, and 3.0 pairs twice with id 3, in row order 30 then 31. Key 2.5
    // must match nothing: truncated to 2 it would bring in age 22.
    EXPECT_EQ(ints_of(*t.datasets.at("p"), "age"), (std::vector<std::int64_t>{11, 33, 33}));
    EXPECT_EQ(ints_of(*t.datasets.at("s"), "w"), (std::vector<std::int64_t>{10, 30, 31}));
}

TEST(joins, a_self_join_pairs_rows_of_one_view_opened_once)
{
    auto h = std::make_shared<host>();
    const auto t = resolve(h, "SELECT * FROM " + q(sources().people) + " AS a JOIN " + q(sources().people) +
                                  " AS b ON a.id = b.age");
    EXPECT_EQ(h->opens.load(), 1);
    // Ids run from 0 to 4 and ages from 10 to 44, so no key is equal and the join is empty.
    EXPECT_TRUE(ints_of(*t.datasets.at("a"), "id").empty());
    // CROSS JOIN pairs all 4 x 4 rows despite the ON clause; equal owners alone would give 4 + 1 +
    // 1 = 6. The same host is reused, so its counter rises by just one for the new url.
    const auto cross = resolve(h, "SELECT * FROM " + q(sources().orders) + " AS a CROSS JOIN " + q(sources().orders) +
                                      " AS b ON a.owner = b.owner");
    EXPECT_EQ(ints_of(*cross.datasets.at("a"), "owner").size(), 16u);
    EXPECT_EQ(h->opens.load(), 2);
}

TEST(joins, refuse_keys_and_aliases_they_cannot_pair)
{
    const auto& s = sources();
    // A repeated alias is reported differently by key form: qualified keys fail on the column
    // lookup, bare keys on the repeat itself. The two text cases differ in which side holds the
    // text key, and each has its own wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {q(s.people) + " JOIN " + q(s.orders) + " ON id = owner", "FROM datasets should have alias."},
        {q(s.people) + " AS x JOIN " + q(s.orders) + " AS x ON x.id = x.owner",
         "JOIN column id is missing in the dataset x."},
        {q(s.people) + " AS x JOIN " + q(s.orders) + " AS x ON id = owner", "Alias x repeats more than once."},
        {q(s.people) + " AS p JOIN " + q(s.orders) + " AS o ON u.id = v.owner",
         "JOIN columns id, owner are missing in the dataset."},
        {q(s.people) + " AS p JOIN " + q(s.people) + " AS r ON id = age",
         "Could not find column age in joining datasets."},
        {q(s.people) + " AS p JOIN " + q(s.orders) + " AS o ON p.id = o.missing",
         "JOIN column missing is missing in the dataset o."},
        {q(s.names) + " AS n JOIN " + q(s.people) + " AS p ON n.label = p.id",
         "Can't join text tensor with non-text tensor."},
        {q(s.people) + " AS p JOIN " + q(s.names) + " AS n ON p.id = n.label",
         "Text tensor can't be joined with non-text tensor."},
    };
    for (const auto& [from, message] : cases) {
        SCOPED_TRACE(from);
        EXPECT_EQ(resolve_error(std::make_shared<host>(), "SELECT * FROM " + from), message);
    }
}

TEST(joins, a_failing_side_fails_the_join_with_its_own_error)
{
    const auto message = resolve_error(std::make_shared<host>(), "SELECT * FROM \"mem://absent-join-q/\" AS a JOIN " +
                                                                     q(sources().orders) + " AS o ON a.x = o.owner");
    EXPECT_NE(message.find("The query source - 'mem://absent-join-q/'"), std::string::npos) << message;
}

TEST(joins, an_outer_join_over_a_filtered_side_reads_missing_rows_as_empty)
{
    // The right side is already a row selection (a sub-query result), so the
    // missing-row marker must not be chained through its selection.
    const auto& s = sources();
    auto h = std::make_shared<host>();
    const auto orders = await(morvenic_api::open_data_source(s.orders, {}));
    // The statement is ignored, so the name x need not exist. Selecting rows 3 and 0 leaves owners
    // 9 and 1, in that order.
    h->subquery = [orders](const hsql::SelectStatement&) {
        return async::make_fulfilled_promise(
            heimdall_common::make_chained_dataset(orders, icm::index_mapping_t<long>::list(icm::vector<long>{3, 0})));
    };
    const auto t =
        resolve(h, "SELECT * FROM " + q(s.people) + " AS p FULL JOIN (SELECT * FROM x) AS o ON p.id = o.owner");
    // Id 1 finds its order at selected row 1 and reads 100. Owner 9 has no person and comes last
    // with 900. Id 3 reads -1 because its order was not selected.
    EXPECT_EQ(ints_of(*t.datasets.at("p"), "age"), (std::vector<std::int64_t>{10, 11, 22, 33, 44, -1}));
    EXPECT_EQ(ints_of(*t.datasets.at("o"), "amount"), (std::vector<std::int64_t>{-1, 100, -1, -1, -1, 900}));
}

} // namespace
} // namespace from_test
