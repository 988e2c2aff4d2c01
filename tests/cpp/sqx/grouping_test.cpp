/*
 * Checks how records with evaluated keys become groups of source rows. apply_grouping takes
 * positions into the records, orders groups by first occurrence, rewrites the positions group
 * after group and returns a table whose columns have one entry per group; positions_to_table sits
 * on top of it and takes the positions as a promise. The source values are ten times their row, so
 * a grouped column can be read back as row numbers. The last part tests the grouping of plain
 * number keys, in one pass or in stretches on several threads, against a simple linear-search
 * reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "heimdall_common/group_column.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/grouping.hpp"
#include "sqx/memory_column.hpp"

namespace {

using sqx::order_value;

// A column whose row r holds 10 * r.
std::shared_ptr<heimdall::column_view> tens_column(const std::string& name, std::int64_t rows)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        values.push_back(10 * r);
    }
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(std::move(values)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
}

// One dataset, "ds", with two columns of equal contents. Tests read the groups from the first and
// check the second for its count or kind.
sqx::table source_of(std::int64_t rows)
{
    sqx::table t;
    t.datasets["ds"] = std::make_shared<test_columns::memory_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{tens_column("v", rows), tens_column("w", rows)});
    return t;
}

// Records for rows 0, 1, ...: record r holds the keys of row r.
icm::vector<sqx::all_t<long>> keyed_records(const std::vector<std::vector<order_value>>& keys)
{
    // The row equals the record's index here, so these records can't show a mix-up of the two; the
    // test with many keys sets them apart.
    icm::vector<sqx::all_t<long>> records;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        sqx::all_t<long> record;
        record.values = keys[r];
        record.row = static_cast<long>(r);
        records.push_back(std::move(record));
    }
    return records;
}

// A set group key (the key functors are not evaluated here).
query_core::order_functor group_key()
{
    // Built from constants only to be non-empty: grouping skips a key whose functor is unset.
    return query_core::generic_functor<int>(query_core::parameter_constants<int>{});
}

query_core::statement grouped_by(std::size_t keys, bool across_space = false)
{
    query_core::statement s;
    // Each key added here expects a value at the same index in every record's values.
    for (std::size_t k = 0; k < keys; ++k) {
        s.group_by.push_back(group_key());
    }
    s.across_space = across_space;
    return s;
}

// The source rows of each group of the first column of the view (its values
// are 10 * row).
std::vector<std::vector<std::int64_t>> groups_of(const heimdall::dataset_view& view)
{
    std::vector<std::vector<std::int64_t>> groups;
    const auto column = view.get_column_view(0);
    // In a grouped column the size counts groups, and sample g is the run of all rows of group g.
    for (std::int64_t g = 0; g < column->size(); ++g) {
        const auto run = async::to_std_future(column->request_sample(g, {})).get();
        std::vector<std::int64_t> rows;
        for (std::uint64_t i = 0; i < run.volume(); ++i) {
            // Undoes the factor of ten in the source, which turns a value back into its row.
            rows.push_back(run.value<std::int64_t>(i) / 10);
        }
        groups.push_back(std::move(rows));
    }
    return groups;
}

TEST(apply_grouping, forms_groups_in_nested_first_occurrence_order)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    const auto j = [](const char* text) { return order_value(icm::const_json::parse(text)); };
    const auto s = [](const char* text) { return order_value(std::string(text)); };
    // One grouping request, with the groups it should form in their order.
    struct case_type {
        const char* name;
        std::vector<std::vector<order_value>> keys;
        // Indexes into the records, in the order grouping meets them.
        std::vector<std::int64_t> positions;
        // The number of group keys, which is also the number of values per record.
        std::size_t expressions;
        std::vector<std::vector<std::int64_t>> groups;
    };
    // In the first case "a" is met before "b", so all of "a" comes first: its "x" is row 0 and its
    // "y" row 2, and row 1 follows although it was met before row 2. With positions {1, 2, 0} the
    // keys are met as b, a, a, which gives {1} and then {2, 0}. 16777217 is 2^24 + 1 and would
    // round to 2^24 as a float, and 2^63 + 1 would round to 2^63 as a double, so the keys can't be
    // compared through those types.
    const std::vector<case_type> cases = {
        {"two keys nest by the first key's first occurrence",
         {{s("a"), s("x")}, {s("b"), s("x")}, {s("a"), s("y")}},
         {0, 1, 2},
         2,
         {{0}, {2}, {1}}},
        {"equal keys far apart form one group",
         {{std::int32_t{1}}, {std::int32_t{2}}, {std::int32_t{3}}, {std::int32_t{1}}},
         {0, 1, 2, 3},
         1,
         {{0, 3}, {1}, {2}}},
        {"one value everywhere is one group", {{s("k")}, {s("k")}, {s("k")}}, {2, 0, 1}, 1, {{2, 0, 1}}},
        {"signed zeros are one group", {{0.0f}, {-0.0f}, {1.0f}}, {0, 1, 2}, 1, {{0, 1}, {2}}},
        {"NaNs are one group", {{nan}, {1.0f}, {nan}, {1.0f}, {nan}}, {0, 1, 2, 3, 4}, 1, {{0, 2, 4}, {1, 3}}},
        {"JSON true and 1, and reordered objects, group together",
         {{j("true")}, {j(R"({"a":1,"b":2})")}, {j("1")}, {j(R"({"b":2,"a":1})")}},
         {0, 1, 2, 3},
         1,
         {{0, 2}, {1, 3}}},
        {"int64 keys above 2^24 stay apart",
         {{std::int64_t{16777216}}, {std::int64_t{16777217}}},
         {0, 1},
         1,
         {{0}, {1}}},
        {"the positions' order decides first occurrence", {{s("a")}, {s("b")}, {s("a")}}, {1, 2, 0}, 1, {{1}, {2, 0}}},
        {"no positions give no groups", {{s("a")}}, {}, 1, {}},
        {"double keys: a negative zero first, NaNs apart from numbers",
         {{-0.0}, {nan_d}, {0.0}, {2.5}, {nan_d}},
         {0, 1, 2, 3, 4},
         1,
         {{0, 2}, {1, 4}, {3}}},
        {"a number key splits each group of a text key on its own",
         {{s("b"), 1.0f}, {s("a"), nan}, {s("b"), 2.0f}, {s("b"), 1.0f}, {s("a"), nan}},
         {0, 1, 2, 3, 4},
         2,
         {{0, 3}, {2}, {1, 4}}},
        {"unsigned keys past 2^63 stay apart and in order",
         {{std::uint64_t{1} << 63}, {(std::uint64_t{1} << 63) + 1}, {std::uint64_t{1} << 63}},
         {2, 1, 0},
         1,
         {{2, 0}, {1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = keyed_records(c.keys);
        icm::vector<std::int64_t> positions(c.positions.begin(), c.positions.end());
        // The positions are passed as a named vector because the call changes them in place. The
        // source has five rows for every case, enough for the longest key list.
        const auto out = sqx::impl::apply_grouping(grouped_by(c.expressions), source_of(5), positions, records);
        ASSERT_EQ(out.datasets.size(), 1u);
        const auto& view = *out.datasets.at("ds");
        ASSERT_EQ(view.columns_count(), 2);
        EXPECT_EQ(groups_of(view), c.groups);
        // The positions are rewritten group after group.
        std::vector<std::int64_t> flat;
        // Laying the expected groups end to end gives the order the positions should now have. For
        // the first case that is 0, 2, 1.
        for (const auto& g : c.groups) {
            flat.insert(flat.end(), g.begin(), g.end());
        }
        EXPECT_EQ(std::vector<std::int64_t>(positions.begin(), positions.end()), flat);
    }
}

TEST(apply_grouping, missing_keys_form_one_group_apart_from_nan_and_the_largest_value)
{
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t ubig = std::numeric_limits<std::uint64_t>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    // The flag is an int32 stored among the record's values: 1 for a missing key, 0 for a present
    // one.
    const order_value missing = std::int32_t{1};
    const order_value present = std::int32_t{0};
    struct case_type {
        const char* name;
        // The keys of each record, then a missing flag per flagged key.
        std::vector<std::vector<order_value>> keys;
        // One entry per group key. A false entry means the records carry no flag for that key, so
        // their values are shorter by one.
        std::vector<bool> flagged;
        std::vector<std::vector<std::int64_t>> groups;
    };
    // A missing key holds the largest value or NaN in its slot, the same as a present key can, so
    // only the flag separates them. In the case with two keys a record reads key one, key two,
    // flag one, flag two: records 0 and 3 are (1, missing), record 2 is (1, largest value) and
    // record 1 is (2, missing), giving {0, 3}, {2}, {1}. Without a flag the two NaN rows can't be
    // told apart and share a group.
    const std::vector<case_type> cases = {
        {"a missing int64 key is not the largest value",
         {{big, missing}, {big, present}, {std::int64_t{3}, present}, {big, missing}, {big, present}},
         {true},
         {{0, 3}, {1, 4}, {2}}},
        {"a missing double key is not NaN",
         {{nan, present}, {nan, missing}, {1.0, present}, {nan, present}, {nan, missing}},
         {true},
         {{0, 3}, {1, 4}, {2}}},
        {"a missing float key is not NaN",
         {{nan_f, missing}, {nan_f, present}, {nan_f, missing}},
         {true},
         {{0, 2}, {1}}},
        {"a missing unsigned key is not the largest value", {{ubig, present}, {ubig, missing}}, {true}, {{0}, {1}}},
        {"missing second keys split each group of the first key",
         {{std::int64_t{1}, big, present, missing},
          {std::int64_t{2}, big, present, missing},
          {std::int64_t{1}, big, present, present},
          {std::int64_t{1}, big, present, missing}},
         {true, true},
         {{0, 3}, {2}, {1}}},
        {"a key without flags keeps NaN and a missing row together", {{nan}, {nan}}, {false}, {{0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto statement = grouped_by(c.flagged.size());
        for (const bool flagged : c.flagged) {
            // group_missing runs parallel to group_by. A key without flags still takes an entry,
            // an unset functor, so that later entries stay lined up with their keys.
            statement.group_missing.push_back(
                flagged ? query_core::generic_functor<int>(query_core::parameter_constants<int>{})
                        : query_core::generic_functor<int>{});
        }
        const auto records = keyed_records(c.keys);
        icm::vector<std::int64_t> positions;
        for (std::size_t r = 0; r < c.keys.size(); ++r) {
            positions.push_back(static_cast<std::int64_t>(r));
        }
        const auto out = sqx::impl::apply_grouping(statement, source_of(5), positions, records);
        EXPECT_EQ(groups_of(*out.datasets.at("ds")), c.groups);
    }
}

TEST(apply_grouping, skips_keys_without_a_functor_and_builds_the_across_kind)
{
    const auto records = keyed_records(
        {{std::int32_t{0}, std::int32_t{1}}, {std::int32_t{0}, std::int32_t{2}}, {std::int32_t{0}, std::int32_t{1}}});
    auto statement = grouped_by(2);
    // The unset key keeps its slot in the records. Grouping must use the values at index 1, which
    // are 1, 2, 1; reading index 0 instead would find 0 three times and give a single group.
    statement.group_by[0] = query_core::generic_functor<int>();
    for (const bool across_space : {false, true}) {
        SCOPED_TRACE(across_space ? "ACROSS SPACE" : "ACROSS TIME");
        statement.across_space = across_space;
        // Made anew in each round, since the call rewrites the positions to 0, 2, 1.
        icm::vector<std::int64_t> positions{0, 1, 2};
        const auto out = sqx::impl::apply_grouping(statement, source_of(3), positions, records);
        const auto& view = *out.datasets.at("ds");
        EXPECT_EQ(groups_of(view), (std::vector<std::vector<std::int64_t>>{{0, 2}, {1}}));
        const auto column = view.get_column_view(1);
        // Grouping across time yields a sequence column, across space one that is not. The groups
        // themselves are the same for both.
        EXPECT_EQ(column->is_sequence(), !across_space);
        // The lengths are reachable only through the concrete column type. A null result means
        // another kind of column was built, and the test stops before using it.
        const auto* group = dynamic_cast<const heimdall_common::impl::group_column*>(column.get());
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->lengths(), (std::vector<std::int64_t>{2, 1}));
    }
}

// Thousands of rows over hundreds of number keys of every width, with a
// record's row apart from its index: the groups are those a search over the
// keys met so far gives, and each group lists its records' rows.
TEST(apply_grouping, many_number_keys_group_by_first_occurrence_and_keep_their_rows)
{
    constexpr std::int64_t rows = 3000;
    // 613 is prime and doesn't divide 7919, so any 613 rows in a row hit each key once, and rows r
    // and r + 613 share a key. 3000 rows therefore give 613 groups of four or five rows.
    const auto key_of = [](std::int64_t r) { return (r * 7919) % 613; };
    // The ranges are picked to strain each type: int32 and double cross zero, int64 keys share
    // their high bits above 2^40, and uint64 keys count down from the largest value. Each maker
    // maps distinct k to distinct keys, so the expected groups hold for all of them.
    const std::vector<std::pair<const char*, order_value (*)(std::int64_t)>> kinds = {
        {"int32", [](std::int64_t k) { return order_value(static_cast<std::int32_t>(k - 300)); }},
        {"float", [](std::int64_t k) { return order_value(static_cast<float>(k) / 4.0f); }},
        {"int64", [](std::int64_t k) { return order_value((std::int64_t{1} << 40) + k); }},
        {"double", [](std::int64_t k) { return order_value(static_cast<double>(k) - 0.5); }},
        {"uint64", [](std::int64_t k) { return order_value(~std::uint64_t{0} - static_cast<std::uint64_t>(k)); }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        icm::vector<sqx::all_t<long>> records;
        for (std::int64_t r = 0; r < rows; ++r) {
            sqx::all_t<long> record;
            record.values = {make(key_of(r))};
            // Record 0 holds row 2999 and record 2999 holds row 0. Groups that listed record
            // indexes instead of rows would come out different.
            record.row = static_cast<long>(rows - 1 - r);
            records.push_back(std::move(record));
        }
        std::vector<std::int64_t> first_keys;
        std::vector<std::vector<std::int64_t>> expected;
        // Walks the records in the order of the positions, so a new key opens the next group and a
        // known one appends to its group.
        for (std::int64_t r = 0; r < rows; ++r) {
            const auto found = std::find(first_keys.begin(), first_keys.end(), key_of(r));
            if (found == first_keys.end()) {
                first_keys.push_back(key_of(r));
                expected.push_back({rows - 1 - r});
            } else {
                expected[static_cast<std::size_t>(found - first_keys.begin())].push_back(rows - 1 - r);
            }
        }
        ASSERT_EQ(expected.size(), 613u);
        icm::vector<std::int64_t> positions;
        for (std::int64_t r = 0; r < rows; ++r) {
            positions.push_back(r);
        }
        const auto out = sqx::impl::apply_grouping(grouped_by(1), source_of(rows), positions, records);
        EXPECT_EQ(groups_of(*out.datasets.at("ds")), expected);
    }
}

TEST(apply_grouping, keys_of_another_alternative_fail)
{
    // The first record fixes nothing for the second by itself: the same key is an int32 in one and
    // a float in the other, and reading it as one type throws.
    const auto records = keyed_records({{std::int32_t{0}}, {1.0f}});
    icm::vector<std::int64_t> positions{0, 1};
    EXPECT_THROW((void)sqx::impl::apply_grouping(grouped_by(1), source_of(2), positions, records),
                 std::bad_variant_access);
}

TEST(positions_to_table, selects_groups_or_refuses_grouping_with_ungrouping)
{
    const auto records = keyed_records({{std::int32_t{5}}, {std::int32_t{6}}, {std::int32_t{5}}, {std::int32_t{6}}});
    // Wraps the positions in a fulfilled promise and waits for the table, so an error inside the
    // chain is rethrown from get() at the call of run.
    const auto run = [&](query_core::statement s, std::vector<std::int64_t> positions) {
        return async::to_std_future(
                   sqx::impl::positions_to_table(
                       async::make_fulfilled_promise(icm::vector<std::int64_t>(positions.begin(), positions.end())),
                       std::move(s), source_of(4), records))
            .get();
    };
    // Without GROUP BY, the positions' rows in their order.
    const auto selected = run(query_core::statement{}, {3, 0, 2});
    const auto column = selected.datasets.at("ds")->get_column_view(0);
    ASSERT_EQ(column->size(), 3);
    const auto values = async::to_std_future(column->request_range(0, 3, {}, nullptr)).get();
    EXPECT_EQ(values.value<std::int64_t>(0), 30);
    EXPECT_EQ(values.value<std::int64_t>(1), 0);
    EXPECT_EQ(values.value<std::int64_t>(2), 20);

    // Position 3 comes first and has key 6, so that group leads with rows 3 and 1, and key 5
    // follows with rows 0 and 2.
    const auto grouped = run(grouped_by(1), {3, 0, 2, 1});
    EXPECT_EQ(groups_of(*grouped.datasets.at("ds")), (std::vector<std::vector<std::int64_t>>{{3, 1}, {0, 2}}));

    // No positions still give a table with its dataset, whose column has size 0.
    const auto none = run(query_core::statement{}, {});
    EXPECT_EQ(none.datasets.at("ds")->get_column_view(0)->size(), 0);

    // The empty list shows that the refusal depends on the statement alone and not on there being
    // rows to group.
    for (const std::vector<std::int64_t>& positions : {std::vector<std::int64_t>{0, 1}, std::vector<std::int64_t>{}}) {
        auto both = grouped_by(1);
        both.ungroup = query_core::ungroup_split{};
        try {
            (void)run(std::move(both), positions);
            // Reached only if run returned normally; without it, a missing error would let the
            // test pass.
            ADD_FAILURE() << "no error";
        } catch (const sqx::parser_error& e) {
            EXPECT_EQ(std::string(e.what()), "GROUP and UNGROUP can't be used on the same statement.");
        }
    }

    // The positions themselves fail here. The call has to hand back a promise carrying that error,
    // which surfaces only when the result is awaited.
    auto failed = sqx::impl::positions_to_table(
        async::make_error_promise<icm::vector<std::int64_t>>(std::make_exception_ptr(std::runtime_error("window"))),
        query_core::statement{}, source_of(4), records);
    EXPECT_THROW(async::to_std_future(std::move(failed)).get(), std::runtime_error);
}

} // namespace

namespace {

// The groups of keys as a plain reference forms them: a key's group is the
// number of distinct keys seen before its first occurrence.
struct reference_groups {
    // Row numbers listed group after group, ascending inside each group.
    std::vector<long> rows;
    std::vector<std::int64_t> sizes;
    // The group of each row, indexed by row.
    std::vector<std::int32_t> group_of;
};

// For the keys 65535, 0, 65535, 7, 0, 0 this gives group_of {0, 1, 0, 2, 1, 1}, sizes {2, 3, 1}
// and rows {0, 2, 1, 4, 5, 3}. Keys are matched with ==, so it suits integers but would put each
// NaN in a group of its own.
template <typename T>
reference_groups reference_of(const std::vector<T>& keys)
{
    std::vector<T> distinct;
    reference_groups out;
    for (const T key : keys) {
        const auto at = std::find(distinct.begin(), distinct.end(), key);
        if (at == distinct.end()) {
            distinct.push_back(key);
            out.sizes.push_back(0);
        }
        // Searched again because the key may just have been appended; either way the index found
        // is its group.
        const auto g = static_cast<std::int32_t>(std::find(distinct.begin(), distinct.end(), key) - distinct.begin());
        out.group_of.push_back(g);
        ++out.sizes[static_cast<std::size_t>(g)];
    }
    for (std::size_t g = 0; g < distinct.size(); ++g) {
        for (std::size_t r = 0; r < keys.size(); ++r) {
            if (out.group_of[r] == static_cast<std::int32_t>(g)) {
                out.rows.push_back(static_cast<long>(r));
            }
        }
    }
    return out;
}

// The keys grouped from parts cut after the given rows, the parts stored one
// byte into a buffer when `unaligned`: in one pass when `stretches` is 0,
// else in that many stretches, each phase's stretches on threads of their
// own, as the workers run them.
template <typename T>
sqx::impl::number_key_groups grouped(const std::vector<T>& keys, const std::vector<std::size_t>& cuts, bool unaligned,
                                     std::size_t stretches)
{
    // The extra byte leaves room to shift all keys by one.
    std::vector<std::uint8_t> storage(keys.size() * sizeof(T) + 1);
    std::uint8_t* base = storage.data() + (unaligned ? 1 : 0);
    // Copied as bytes, since base may not be aligned for T and storing through a T pointer there
    // would be undefined.
    std::memcpy(base, keys.data(), keys.size() * sizeof(T));
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(keys.size());
    for (const auto end : ends) {
        // Offsets are counted in keys and scaled to bytes here. The spans point into storage,
        // which stays alive until this function returns.
        parts.emplace_back(base + from * sizeof(T), (end - from) * sizeof(T));
        from = end;
    }
    const std::span<const std::span<const std::uint8_t>> all(parts);
    if (stretches == 0) {
        return sqx::impl::group_number_keys<T>(all);
    }
    sqx::impl::number_key_grouping<T> grouping(all, stretches);
    // Runs one phase for every stretch at once and returns only after all of them are done, so it
    // also acts as the barrier between phases.
    const auto side_by_side = [&](auto phase) {
        std::vector<std::thread> threads;
        // Asks the grouping for its count instead of using the requested number, as the two need
        // not agree when there are more stretches than rows.
        for (std::size_t s = 0; s < grouping.stretch_count(); ++s) {
            // s is captured by value because the loop moves on while the thread runs; the grouping
            // is shared by reference.
            threads.emplace_back([&grouping, phase, s] { (grouping.*phase)(s); });
        }
        for (auto& t : threads) {
            t.join();
        }
    };
    // The order is fixed: every stretch numbers its own keys, then one thread merges these into
    // common group numbers, and only then can the stretches place their rows. take() hands out the
    // result last.
    side_by_side(&sqx::impl::number_key_grouping<T>::number);
    grouping.merge();
    side_by_side(&sqx::impl::number_key_grouping<T>::place);
    return grouping.take();
}

template <typename T>
void expect_groups_of(const std::vector<T>& keys, const std::string& name)
{
    const auto want = reference_of(keys);
    // An empty part among the cuts, and more stretches than rows.
    for (const auto& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{1, keys.size() / 2},
                             std::vector<std::size_t>{1, 1, keys.size() - 1}}) {
        for (const bool unaligned : {false, true}) {
            // 0 selects the single pass and 1 the phased way with one stretch, so both are held to
            // the same reference. 64 is more than the short lists have rows.
            for (const std::size_t stretches : {0, 1, 2, 3, 64}) {
                SCOPED_TRACE(name + (unaligned ? ", unaligned" : "") + ", " + std::to_string(cuts.size()) + " cuts, " +
                             std::to_string(stretches) + " stretches");
                const auto got = grouped(keys, cuts, unaligned, stretches);
                EXPECT_EQ(std::vector<long>(got.rows.begin(), got.rows.end()), want.rows);
                EXPECT_EQ(got.sizes, want.sizes);
                EXPECT_EQ(got.group_of, want.group_of);
            }
        }
    }
}

TEST(group_number_keys, groups_keys_of_every_width_in_first_occurrence_order_over_parts)
{
    // Narrow key ranges go through a table indexed by the key, wide ones
    // through the hash; 65536 keys apart is the first range the table
    // refuses.
    expect_groups_of<std::int8_t>({5, -128, 127, 5, -128, 0, 127, 5}, "int8 extremes");
    expect_groups_of<std::uint16_t>({65535, 0, 65535, 7, 0, 0}, "uint16, 65535 apart");
    expect_groups_of<std::int32_t>({65536, 0, 65536, -1, 0, 3}, "int32, 65537 apart");
    // The distance between these keys is 2^32 - 1, which int32 can't hold, so the key range has to
    // be worked out in a wider type.
    expect_groups_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 9,
                                    std::numeric_limits<std::int32_t>::max(), 9,
                                    std::numeric_limits<std::int32_t>::min()},
                                   "int32 extremes");
    // Keys that differ only past 32 bits, and unsigned keys past 2^63.
    expect_groups_of<std::int64_t>({1LL << 40, 0, 1LL << 40, -(1LL << 40), 0, 1}, "int64 past 32 bits");
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    expect_groups_of<std::uint64_t>({top, 1ULL << 63, top, 0, 1ULL << 63, top - 1}, "uint64 past 2^63");
    expect_groups_of<std::uint8_t>({3, 3, 3, 3}, "one group");
    std::vector<std::int64_t> many;
    // 7919 shares no factor with 1000, so the keys run through all of -500 to 499 three times, in
    // scattered order.
    for (std::int64_t r = 0; r < 3000; ++r) {
        many.push_back((r * 7919) % 1000 - 500);
    }
    expect_groups_of<std::int64_t>(many, "a thousand groups");
    // One stretch's keys in a narrow range, another's wide: the stretches
    // number theirs differently and the merge joins them.
    std::vector<std::int32_t> mixed;
    // The first half uses keys 0 to 4 only. In the second, even rows repeat those keys and odd
    // rows hold 2^20, first seen at row 301, so there are six groups, five of which span both
    // halves.
    for (std::int32_t r = 0; r < 600; ++r) {
        mixed.push_back(r < 300 ? r % 5 : (r % 2 == 0 ? r % 5 : 1 << 20));
    }
    expect_groups_of<std::int32_t>(mixed, "narrow then wide");
}

} // namespace
