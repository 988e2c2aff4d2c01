#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "sqx/compile/exception.hpp"
#include "sqx/flow/strategy_reduction.hpp"

namespace {

using order_cache = sqx::query_result_cache<sqx::order_t<long>>;

// Entries for positions 0, 1, ... with the given keys.
order_cache entries(const std::vector<sqx::order_value>& keys)
{
    order_cache c;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        c.records.push_back({keys[k], static_cast<long>(k)});
        c.positions.push_back(static_cast<std::int64_t>(k));
    }
    return c;
}

// Ten entries at positions 0..9 among the selected rows, with float keys
// out of order; the selection maps position i to source row 100 + 7 * i.
order_cache ten_entries()
{
    return entries({5.0f, 2.0f, 9.0f, 0.0f, 7.0f, 3.0f, 8.0f, 1.0f, 6.0f, 4.0f});
}

icm::index_mapping_t<long> selection()
{
    icm::vector<long> rows;
    for (long i = 0; i < 10; ++i) {
        rows.push_back(100 + 7 * i);
    }
    return icm::index_mapping_t<long>::list(std::move(rows));
}

// The kept rows in the order the output shows them: the order reversed for
// DESC.
std::vector<long> shown_rows(const sqx::query_result& r, bool descending)
{
    const auto& c = std::get<order_cache>(r);
    std::vector<long> rows;
    for (auto p : c.positions) {
        rows.push_back(c.records[static_cast<std::size_t>(p)].row);
    }
    if (descending) {
        std::reverse(rows.begin(), rows.end());
    }
    return rows;
}

query_core::statement window(bool descending, std::int64_t offset, std::int64_t limit)
{
    query_core::statement s;
    s.order_descending = descending;
    s.offset = offset;
    s.limit = limit;
    return s;
}

TEST(strategy_reduction, keeps_the_best_entries_through_the_limit_with_source_rows)
{
    struct reduction_case {
        const char* name;
        query_core::statement s;
        std::vector<long> rows;
    };
    // Keys 0, 1, 2, ... sit at positions 3, 7, 1, 5, 9, 0, 8, 4, 6, 2.
    const std::vector<reduction_case> cases = {
        {"LIMIT 3", window(false, 0, 3), {121, 149, 107}},
        {"DESC LIMIT 3", window(true, 0, 3), {114, 142, 128}},
        {"no LIMIT", window(false, 0, query_core::no_limit), {121, 149, 107, 135, 163, 100, 156, 128, 142, 114}},
        {"LIMIT 0", window(false, 0, 0), {}},
        // The output skips OFFSET rows after this, so they must be kept.
        {"LIMIT 3 OFFSET 2", window(false, 2, 3), {121, 149, 107, 135, 163}},
        {"DESC LIMIT 2 OFFSET 1", window(true, 1, 2), {114, 142, 128}},
        {"OFFSET past the entries", window(false, 20, 5), {121, 149, 107, 135, 163, 100, 156, 128, 142, 114}},
        {"negative LIMIT", window(false, 0, -1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sqx::query_result> results;
        results.emplace_back(ten_entries());
        const auto r = sqx::impl::take_ordered_top_rows(std::move(results), c.s, selection());
        EXPECT_EQ(shown_rows(r, c.s.order_descending), c.rows);
        EXPECT_EQ(std::get<order_cache>(r).records.size(), c.rows.size());
    }
}

TEST(strategy_reduction, rows_through_limit_saturates)
{
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(sqx::impl::rows_through_limit(window(false, 3, 5)), 8);
    EXPECT_EQ(sqx::impl::rows_through_limit(window(false, -4, 5)), 5);
    EXPECT_EQ(sqx::impl::rows_through_limit(window(false, 7, query_core::no_limit)), most);
    EXPECT_EQ(sqx::impl::rows_through_limit(window(false, most - 1, 5)), most);
}

TEST(strategy_reduction, nan_keys_have_one_place_and_text_keys_order_by_bytes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto with_nans = [&] {
        std::vector<sqx::query_result> v;
        v.emplace_back(entries({nan, 1.0f, nan, 0.0f}));
        return v;
    };
    const auto ident = icm::index_mapping_t<long>::trivial(4);
    // NaN goes after every number in both directions, as the full ordering
    // puts it (a descending output moves the NaNs behind the numbers), and
    // ties keep the full ordering's place: by position ascending, by
    // descending position descending. The kept entries stay in ascending
    // order; the NaNs are the last of them.
    EXPECT_EQ(shown_rows(sqx::impl::take_ordered_top_rows(with_nans(), window(false, 0, 3), ident), false),
              (std::vector<long>{3, 1, 0}));
    EXPECT_EQ(shown_rows(sqx::impl::take_ordered_top_rows(with_nans(), window(true, 0, 2), ident), false),
              (std::vector<long>{3, 1}));
    EXPECT_EQ(shown_rows(sqx::impl::take_ordered_top_rows(with_nans(), window(true, 0, 3), ident), false),
              (std::vector<long>{3, 1, 2}));

    std::vector<sqx::query_result> text_results;
    text_results.emplace_back(entries({std::string("b"), std::string("ab"), std::string("a")}));
    EXPECT_EQ(shown_rows(sqx::impl::take_ordered_top_rows(std::move(text_results), window(false, 0, 2),
                                                          icm::index_mapping_t<long>::trivial(3)),
                         false),
              (std::vector<long>{2, 1}));
}

TEST(strategy_reduction, refuses_what_it_cannot_reduce)
{
    const auto s = window(false, 0, 3);
    EXPECT_THROW(sqx::impl::take_ordered_top_rows({}, s, selection()), sqx::exception);
    std::vector<sqx::query_result> unordered;
    unordered.emplace_back(icm::bit_vector(4, true));
    EXPECT_THROW(sqx::impl::take_ordered_top_rows(std::move(unordered), s, selection()), std::bad_variant_access);
    std::vector<sqx::query_result> outside;
    auto c = entries({1.0f});
    c.records[0].row = 12;
    outside.emplace_back(std::move(c));
    EXPECT_THROW(sqx::impl::take_ordered_top_rows(std::move(outside), s, selection()), std::out_of_range);
}

TEST(strategy_reduction, first_table_of_a_nested_run)
{
    std::vector<sqx::table> tables(3);
    tables[0].join_left_column = "first";
    tables[1].join_left_column = "second";
    EXPECT_EQ(sqx::impl::first_table(std::move(tables)).join_left_column, "first");
    EXPECT_THROW(sqx::impl::first_table({}), sqx::exception);
}

} // namespace
