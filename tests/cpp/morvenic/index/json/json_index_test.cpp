// The JSON index: the leaves of documents, the groups of a block as stored,
// and lookups compared with a scan of the documents written.
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/json/json_leaf_paths.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

using morvenic::indexing_mode;
using morvenic_test::await;
using morvenic_test::column_named;
using op_t = query_core::relational_operator;

// Each leaf becomes "(path,dtype,value)" and the pieces are joined in the order the extraction
// returns them, so one string comparison checks path, dtype, value, order and repeated keys
// together.
std::string leaves_text(std::string_view document)
{
    std::string out;
    for (const auto& [key, value] : morvenic::impl::extract_leaf_paths_with_values<false>(icm::parse_json(document))) {
        out += "(" + key.first + "," + std::string(nd::dtype_name(key.second)) + "," + nd::to_json(value).dump() + ")";
    }
    return out;
}

TEST(json_leaf_paths, documents_give_their_scalars_by_path_in_walk_order)
{
    // Keys are joined with a dot and not escaped, so {"a.b":1} and a nested a, b give the same
    // path. No dot follows an empty prefix, hence "x" for {"":{"x":1}}, but an empty inner key
    // still leaves "a.". Nulls, empty objects and arrays give no leaf, even when an array holds
    // objects. 9223372036854775808 is one past the int64 maximum and so becomes uint64. A repeated
    // member gives one leaf per occurrence.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"a":{"b":1,"c":"x"},"d":[1,{"e":2}],"f":null,"g":true,"h":{}})",
         R"((a.b,int64,1)(a.c,str,"x")(g,bool,true))"},
        {R"({"a.b":1})", "(a.b,int64,1)"},
        {R"({"a":{"b":{"c":{"d":2.5}}}})", "(a.b.c.d,float64,2.5)"},
        {"5", "(,int64,5)"},
        {R"({"":{"x":1}})", "(x,int64,1)"},
        {R"({"a":{"":1}})", "(a.,int64,1)"},
        {R"({"n":9223372036854775807,"u":9223372036854775808,"m":-1,"f":1.0,"e":1e3})",
         "(n,int64,9223372036854775807)(u,uint64,9223372036854775808)(m,int64,-1)(f,float64,1.0)(e,float64,1000.0)"},
        {R"({"a":1,"a":2})", "(a,int64,1)(a,int64,2)"},
        {R"({"a":1,"a":1.5})", "(a,int64,1)(a,float64,1.5)"},
        {"{}", ""},
        {"[]", ""},
        {"null", ""},
    };
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(document);
        EXPECT_EQ(leaves_text(document), expected);
    }
}

TEST(json_leaf_paths, a_deep_document_does_not_exhaust_the_stack)
{
    // The text nests {"k": 100000 times around a single 1. Either outcome passes: the parser
    // refuses it with icm::exception, or the walk returns normally. A walk that recursed once per
    // level could crash the process here instead of failing an expectation.
    std::string document;
    constexpr int depth = 100000;
    for (int i = 0; i < depth; ++i) {
        document += R"({"k":)";
    }
    document += "1";
    document += std::string(depth, '}');
    // The parser bounds the depth it accepts; whatever it accepts is walked.
    try {
        const auto leaves = morvenic::impl::extract_leaf_paths_with_values<false>(icm::parse_json(document));
        ASSERT_EQ(leaves.size(), 1u);
    } catch (const icm::exception&) {
    }
}

// The value under "a.b" of each row written: none, a number (int or
// double), a text or a bool.
using cell = std::variant<std::monostate, std::int64_t, double, std::string, bool>;

// A missing value is written as {"a":{"c":1}} and not as an empty document, so the row still has a
// leaf, only under another path. That is where the a.c group of the block test comes from.
std::string document_of(const cell& c)
{
    struct {
        std::string operator()(std::monostate) const { return R"({"a":{"c":1}})"; }
        std::string operator()(std::int64_t v) const { return R"({"a":{"b":)" + std::to_string(v) + "}}"; }
        // The number has to keep a fraction or exponent in the text, because a bare 3 would be
        // read as int64 and the row would land in another group.
        std::string operator()(double v) const { return R"({"a":{"b":)" + icm::json(v).dump() + "}}"; }
        // The text goes between the quotes unescaped, so a cell must not hold a quote, a backslash
        // or a control character.
        std::string operator()(const std::string& v) const { return R"({"a":{"b":")" + v + R"("}})"; }
        std::string operator()(bool v) const { return std::string(R"({"a":{"b":)") + (v ? "true" : "false") + "}}"; }
    } visit;
    return std::visit(visit, c);
}

// The query language's order of JSON values, written out here: a bool is
// the number 0 or 1, numbers compare by value across int and double, texts
// by bytes, and every text orders before every number; a missing value
// compares with nothing.
std::optional<int> compare(const cell& stored, const cell& query)
{
    // Both sides are brought to long double so that an int64 and a double meet in one type. Where
    // its mantissa has at least 64 bits, both convert exactly and large integers do not collapse
    // onto a nearby double.
    const auto number = [](const cell& c) -> std::optional<long double> {
        if (const auto* i = std::get_if<std::int64_t>(&c)) {
            return static_cast<long double>(*i);
        }
        if (const auto* d = std::get_if<double>(&c)) {
            return static_cast<long double>(*d);
        }
        if (const auto* b = std::get_if<bool>(&c)) {
            return *b ? 1.0L : 0.0L;
        }
        return std::nullopt;
    };
    // Only the stored side may be missing. A query cell must hold a value: with a stored text, a
    // monostate query would reach std::get<std::string> below and throw.
    if (std::holds_alternative<std::monostate>(stored)) {
        return std::nullopt;
    }
    const auto s = number(stored);
    const auto q = number(query);
    if (s && q) {
        // NaN is placed above the numbers, so "less than NaN" selects each row that has a value,
        // texts included, and "equal to NaN" selects none. Without this branch the comparisons
        // below would both be false and give 0, which means equal.
        if (std::isnan(*q)) {
            return -1;
        }
        return *s < *q ? -1 : (*s > *q ? 1 : 0);
    }
    if (s) {
        return 1;
    }
    if (q) {
        return -1;
    }
    // The byte order puts a prefix first, so "re" is less than "red". Both cells are texts here,
    // since the missing and numeric cases have returned.
    const auto c = std::get<std::string>(stored).compare(std::get<std::string>(query));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Expects one value in q, or two for between, whose bounds are both inclusive. An empty comparison
// result makes each operator false, so a row without the path is never selected. Reversed bounds
// such as 7 and 3 select nothing, as no value is both at least 7 and at most 3.
bool selects(const cell& stored, op_t op, const std::vector<cell>& q)
{
    const auto c0 = compare(stored, q[0]);
    switch (op) {
    case op_t::equal: return c0 && *c0 == 0;
    case op_t::less: return c0 && *c0 < 0;
    case op_t::less_or_equal: return c0 && *c0 <= 0;
    case op_t::greater: return c0 && *c0 > 0;
    case op_t::greater_or_equal: return c0 && *c0 >= 0;
    case op_t::between: {
        const auto c1 = compare(stored, q[1]);
        return c0 && c1 && *c0 >= 0 && *c1 <= 0;
    }
    default: return false;
    }
}

nd::array query_element(const cell& c)
{
    struct {
        nd::array operator()(std::monostate) const { return {}; }
        nd::array operator()(std::int64_t v) const { return nd::array(v); }
        nd::array operator()(double v) const { return nd::array(v); }
        nd::array operator()(const std::string& v) const { return nd::make_string_array(v); }
        nd::array operator()(bool v) const { return nd::array(v); }
    } visit;
    return std::visit(visit, c);
}

class json_index : public morvenic_test::container_test {
protected:
    // Row r of the container holds cells[r], which lets the tests use positions in the vector as
    // expected row numbers. The index is created before the rows are appended, and the tests look
    // at its blocks only after the transaction is awaited.
    std::shared_ptr<morvenic::data_container> indexed(const std::vector<cell>& cells)
    {
        auto c = open();
        c->set_indexing_mode(indexing_mode::always);
        c->create_column("meta", morvenic_core::type(morvenic_core::dict_type{}));
        c->get_column(0)->create_index(
            {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::json_index});
        icm::vector<nd::array> rows;
        for (const auto& cell : cells) {
            rows.push_back(nd::from_json(icm::const_json::parse(document_of(cell))));
        }
        await(c->append_rows({{"meta", nd::impl::make_dynamic_array(std::move(rows))}}));
        await(c->create_transaction());
        return c;
    }

    // The inner cast is dereferenced at once, so "meta" must be a column_view. The outer cast
    // gives null when the column's holder is of another kind.
    static std::shared_ptr<morvenic::impl::json_index_holder> holder_of(const morvenic::data_container& c)
    {
        return std::dynamic_pointer_cast<morvenic::impl::json_index_holder>(
            std::dynamic_pointer_cast<morvenic::column_view>(column_named(c, "meta"))->holder());
    }

    // Either way info.values receives exactly one element: a lone value goes in as it is, while
    // several are packed into one dynamic array, as between needs for its two bounds. One element
    // in means one row list out, which the size check confirms.
    static std::set<std::uint64_t> lookup(morvenic::data_container& c, const std::string& path, op_t op,
                                          const std::vector<cell>& q)
    {
        query_core::inverted_index_search_info info;
        info.column_name = "meta";
        info.json_path = path;
        info.op = op;
        if (q.size() == 1) {
            info.values.push_back(query_element(q[0]));
        } else {
            icm::vector<nd::array> bounds;
            for (const auto& e : q) {
                bounds.push_back(query_element(e));
            }
            info.values.push_back(nd::impl::make_dynamic_array(std::move(bounds)));
        }
        const auto found = await(holder_of(c)->run_query(info));
        EXPECT_EQ(found.size(), 1u);
        std::set<std::uint64_t> rows;
        // The expectation above does not stop the function, and a fatal assertion cannot be used
        // in a function that returns a value, so an empty answer has to be guarded before found[0]
        // is read.
        if (!found.empty()) {
            for (const auto r : found[0]) {
                rows.insert(r);
            }
        }
        return rows;
    }
};

// The values overlap across dtypes on purpose: 3 and 3.0 are rows 0 and 5, true and 1 are rows 6
// and 7, and "re" in row 8 is a prefix of "red" in row 3. Row 2 has nothing under a.b. Changing
// the order or the values changes the row numbers and the int64 bounds expected below.
const std::vector<cell> written{std::int64_t{3},
                                2.5,
                                std::monostate{},
                                std::string("red"),
                                std::int64_t{-7},
                                3.0,
                                true,
                                std::int64_t{1},
                                std::string("re"),
                                std::int64_t{9},
                                1.5,
                                false};

TEST_F(json_index, a_block_keeps_one_group_per_path_and_dtype)
{
    auto c = indexed(written);
    const auto holder = holder_of(*c);
    ASSERT_EQ(holder->block_count(), 1u);
    EXPECT_TRUE(holder->supports_inverted_search());
    const auto& data = *static_cast<const morvenic::impl::json_index_data_t*>(holder->blocks()[0].data.get());
    // Concatenating the keys pins their iteration order as well as their number: by path first,
    // then bool, int64, float64, str within a.b. Each group is also expected to carry no document
    // length data.
    std::string keys;
    for (const auto& [key, group] : data) {
        keys += key.first + ":" + std::string(nd::dtype_name(key.second)) + " ";
        EXPECT_FALSE(group.documentLengthFile);
        EXPECT_EQ(group.avgDocLength, 0.0);
    }
    EXPECT_EQ(keys, "a.b:bool a.b:int64 a.b:float64 a.b:str a.c:int64 ");
    const auto& ints = data.at({"a.b", nd::dtype::int64});
    // The int64 cells are 3, -7, 1 and 9, so the group's first and last tokens are -7 and 9. The
    // doubles and bools are in groups of their own and do not move these bounds.
    EXPECT_EQ(ints.startToken.value<std::int64_t>(0), -7);
    EXPECT_EQ(ints.endToken.value<std::int64_t>(0), 9);
}

TEST_F(json_index, lookups_give_the_rows_a_scan_gives)
{
    auto c = indexed(written);
    struct query {
        op_t op;
        std::vector<cell> values;
    };
    // Some answers traced by hand: equal to 3 gives rows 0 and 5, and equal to true gives 6 and 7.
    // Less than -100 gives the texts, rows 3 and 8, because texts order before numbers. Between
    // "red" and 1 crosses the two kinds and gives 3, 4, 6, 7 and 11.
    const std::vector<query> queries{
        {op_t::equal, {std::int64_t{3}}},
        {op_t::equal, {3.0}},
        {op_t::equal, {1.5}},
        {op_t::equal, {2.5}},
        {op_t::less, {1.5}},
        {op_t::less_or_equal, {1.5}},
        {op_t::greater, {2.5}},
        {op_t::greater_or_equal, {std::int64_t{3}}},
        {op_t::less, {std::int64_t{-100}}},
        {op_t::greater, {-1e300}},
        {op_t::between, {1.5, std::int64_t{3}}},
        {op_t::between, {std::int64_t{5}, std::int64_t{5}}},
        {op_t::between, {std::int64_t{7}, std::int64_t{3}}},
        {op_t::equal, {std::string("red")}},
        {op_t::greater, {std::string("re")}},
        {op_t::equal, {true}},
        {op_t::less, {true}},
        {op_t::equal, {std::int64_t{1}}},
        {op_t::less, {std::string("x")}},
        {op_t::between, {std::string("red"), std::int64_t{1}}},
        {op_t::equal, {std::nan("")}},
        {op_t::less, {std::nan("")}},
    };
    for (const auto& q : queries) {
        // The operator appears in the trace as its enum number, followed by the query values as
        // JSON, so a failure can be matched to its entry in the table.
        std::string trace = std::to_string(static_cast<int>(q.op));
        for (const auto& v : q.values) {
            trace += " " + nd::to_json(query_element(v)).dump();
        }
        SCOPED_TRACE(trace);
        std::set<std::uint64_t> expected;
        for (std::uint64_t r = 0; r < written.size(); ++r) {
            if (selects(written[r], q.op, q.values)) {
                expected.insert(r);
            }
        }
        EXPECT_EQ(lookup(*c, "a.b", q.op, q.values), expected);
    }
    // A path is matched whole: an inner object matches nothing, nor does a
    // path no row holds.
    EXPECT_TRUE(lookup(*c, "a", op_t::greater, {std::int64_t{-100}}).empty());
    EXPECT_TRUE(lookup(*c, "z", op_t::equal, {std::int64_t{3}}).empty());
}

TEST_F(json_index, negative_bounds_never_wrap_on_uint64_keys)
{
    // Two keys lie above the int64 range and one within it. A bound of -1 converted to uint64
    // would become 18446744073709551615: greater would then miss rows 1 and 2, and less would
    // wrongly select them.
    const std::vector<std::string> documents{R"({"u":18446744073709551615})", R"({"u":9223372036854775808})",
                                             R"({"u":5})"};
    auto c = open();
    c->set_indexing_mode(indexing_mode::always);
    c->create_column("meta", morvenic_core::type(morvenic_core::dict_type{}));
    c->get_column(0)->create_index(
        {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::json_index});
    icm::vector<nd::array> rows;
    for (const auto& d : documents) {
        rows.push_back(nd::from_json(icm::const_json::parse(d)));
    }
    await(c->append_rows({{"meta", nd::impl::make_dynamic_array(std::move(rows))}}));
    await(c->create_transaction());
    EXPECT_EQ(lookup(*c, "u", op_t::greater, {std::int64_t{-1}}), (std::set<std::uint64_t>{0, 1, 2}));
    EXPECT_TRUE(lookup(*c, "u", op_t::less, {std::int64_t{-1}}).empty());
    EXPECT_EQ(lookup(*c, "u", op_t::greater, {std::int64_t{9}}), (std::set<std::uint64_t>{0, 1}));
    // The lower bound -5 must act as a bound below 5. Wrapped to a huge unsigned number it would
    // exceed the upper bound and the range would come out empty.
    EXPECT_EQ(lookup(*c, "u", op_t::between, {std::int64_t{-5}, std::int64_t{5}}), (std::set<std::uint64_t>{2}));
}

TEST_F(json_index, deleted_rows_leave_the_results_and_positions_follow)
{
    auto c = indexed(written);
    // The transaction must be awaited before the lookup, as the test checks the committed state,
    // where the rows after the deleted one have moved down by one.
    c->delete_row(0);
    await(c->create_transaction());
    // Row 0 held 3; the double 3.0 was row 5 and is now row 4.
    EXPECT_EQ(lookup(*c, "a.b", op_t::equal, {std::int64_t{3}}), (std::set<std::uint64_t>{4}));
}

TEST_F(json_index, the_block_operation_round_trips_through_its_json_form)
{
    auto c = indexed(written);
    // The snapshot is kept in a local for the whole test because op below is a raw pointer into
    // the operations of its commits.
    const auto held = c->snapshot();
    const morvenic::impl::add_json_block_op* op = nullptr;
    for (const auto& commit : held->commits) {
        for (const auto& o : commit->operations) {
            if (const auto* j = dynamic_cast<const morvenic::impl::add_json_block_op*>(o.get())) {
                op = j;
            }
        }
    }
    ASSERT_NE(op, nullptr);
    // The record's text: a path under several dtypes repeats its member.
    const auto text = op->to_json();
    const auto parsed = icm::parse_json(text);
    const auto fields = parsed["addJsonBlock"];
    EXPECT_EQ(fields["columnId"].get_uint64(), c->column_id_by_name("meta"));
    EXPECT_EQ(fields["size"].get_uint64(), written.size());
    EXPECT_TRUE(fields["jsonIndexData"].contains("a.b"));
    // The same groups written the other way a path under several dtypes can
    // be stored: one member of that name per dtype.
    std::string repeated = R"({"columnId":)" + std::to_string(fields["columnId"].get_uint64()) + R"(,"begin":)" +
                           std::to_string(fields["begin"].get_uint64()) + R"(,"size":)" +
                           std::to_string(fields["size"].get_uint64()) + R"(,"jsonIndexData":{)";
    bool first = true;
    for (const auto& [path, value] : fields["jsonIndexData"].members()) {
        const auto name = icm::json(std::string(path)).dump();
        // Appends one name and entry pair, with a comma before each but the first. The name was
        // passed through dump, so it is already quoted and escaped.
        const auto add = [&](const icm::const_simd_json& entry) {
            repeated += (first ? "" : ",") + name + ":" + entry.dump();
            first = false;
        };
        // A path with several dtypes is stored as an array with one entry per dtype. Here a.b has
        // four, so the array is unrolled into four members that share the name.
        if (value.is_array()) {
            for (const auto& entry : value.elements()) {
                add(entry);
            }
        } else {
            add(value);
        }
    }
    repeated += "}}";
    EXPECT_NE(repeated.find(R"("a.b":{"dtype":)"), std::string::npos);
    const auto repeated_json = icm::parse_json(repeated);
    // Both forms are the inner object, without the addJsonBlock wrapper, because that is what
    // from_json is given. Equal sizes plus finding each original key show that no group was lost,
    // merged or added, which matters most for the repeated members: a reader keeping one member
    // per name would drop three of the a.b groups.
    for (const auto& form : {fields, repeated_json}) {
        const auto back = morvenic::impl::add_json_block_op::from_json(form);
        const auto& read = dynamic_cast<const morvenic::impl::add_json_block_op&>(*back);
        ASSERT_EQ(read.jsonIndexData->size(), op->jsonIndexData->size());
        for (const auto& [key, group] : *op->jsonIndexData) {
            SCOPED_TRACE(key.first + " " + std::string(nd::dtype_name(key.second)));
            const auto found = read.jsonIndexData->find(key);
            ASSERT_NE(found, read.jsonIndexData->end());
            ASSERT_EQ(found->second.invertedIndexData.size(), group.invertedIndexData.size());
            EXPECT_EQ(nd::to_json(found->second.startToken).dump(), nd::to_json(group.startToken).dump());
            // The token file is compared by its record's path, so the parsed operation must refer
            // to the same stored file as the original one.
            EXPECT_EQ(found->second.invertedIndexData[0].invertedTokenFile.record()->path,
                      group.invertedIndexData[0].invertedTokenFile.record()->path);
        }
    }
}

} // namespace
