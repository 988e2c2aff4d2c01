/*
 * Checks how a filtered column stands in front of its source's index and per-sample information. A
 * search is translated twice: the caller's filter, given as positions in the selection, becomes
 * source rows for the index, and the source rows it answers with become positions again. A fake
 * index records what it receives and returns canned rows, and a fake information holder returns
 * row numbers, so both directions can be compared exactly. A selected row number equal to the
 * source's size at selection time marks a missing row, so the growth tests fix the visible size
 * before selecting.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::scalar_column;
using mapping = icm::index_mapping_t<long>;
using test_support::await;

// Order and repeats matter here: the place of a row in this list is the position the tests expect
// back.
mapping list(std::initializer_list<long> rows)
{
    return mapping::list(icm::vector<long>(rows));
}

// Walks the mapping row by row, so the comparison does not depend on which kind of mapping the
// result holds.
std::vector<long> positions(const mapping& m)
{
    return std::vector<long>(m.begin(), m.end());
}

// An index that remembers the row filter it was given and answers with
// fixed source rows.
class recording_index final : public query_core::index_holder {
public:
    explicit recording_index(std::vector<long> answer) : answer_(std::move(answer)) {}

    // Returns a copy made under the lock, so the caller can compare it while the index stays
    // usable.
    std::vector<std::uint64_t> filter() const
    {
        std::lock_guard lock(mutex_);
        return filter_;
    }

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "recording"; }
    // This index accepts every request, so a refusal seen through the filtered column must come
    // from the column itself.
    bool can_order_by(const query_core::top_k_request&) const override { return true; }
    bool supports_text_search(const query_core::text_search_info&) const override { return true; }
    bool supports_inverted_search() const override { return true; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request&,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring> rows) override
    {
        {
            std::lock_guard lock(mutex_);
            // Starting from empty means a second search does not add to the first, and a null
            // filter is recorded as no rows.
            filter_.clear();
            if (rows) {
                // A roaring bitmap iterates in ascending order without repeats, so a selection of
                // 7 and 3 is recorded as 3, 7.
                for (const auto r : *rows) {
                    filter_.push_back(r);
                }
            }
        }
        icm::vector<query_core::query_result> results;
        // One result is returned whatever the request's limit or filter. The rows are source rows
        // in the order given to the constructor, and the score 1.5 is exact in a float, so it can
        // be compared for equality.
        results.push_back({nd::array(1.5f), mapping::list(icm::vector<long>(answer_.begin(), answer_.end()))});
        return async::make_fulfilled_promise(std::move(results));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>{});
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>{});
    }

private:
    std::vector<long> answer_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> filter_;
};

// Orders by the column and leaves the request's own filter unset, which is the form the filtered
// column agrees to answer.
query_core::top_k_request order_request()
{
    query_core::top_k_request request;
    request.order = query_core::column_expr{"c", ""};
    request.limit = 3;
    return request;
}

TEST(filtered_column_index, top_k_translates_the_row_filter_and_maps_results_back)
{
    // The selection in rows and the canned answer use source row numbers, while filter and
    // positions count places within the selection. searched lists the source rows that must reach
    // the index, in ascending order.
    struct case_t {
        const char* name;
        mapping rows;
        std::optional<std::vector<std::uint64_t>> filter;
        std::vector<long> answer;
        std::vector<std::uint64_t> searched;
        std::vector<long> positions;
    };
    // The source has 10 rows, so 10 in a selection is the marker. With 7, 3, 10 selected and no
    // filter, the index sees 3, 7, and its answer 3, 7 maps to positions 1, 0. In the third case
    // position 5 holds row 6, so the row number and the position differ. In the fourth, position 7
    // lies past a selection of two and is ignored, leaving row 5 from position 1.
    const std::vector<case_t> cases = {
        {"no filter", list({7, 3, 10}), std::nullopt, {3, 7}, {3, 7}, {1, 0}},
        {"filter on the marker", list({7, 3, 10}), std::vector<std::uint64_t>{2}, {}, {}, {}},
        {"filter picks one", list({0, 1, 2, 3, 4, 6, 8, 9}), std::vector<std::uint64_t>{5}, {6}, {6}, {5}},
        {"filter past the selection", list({4, 5}), std::vector<std::uint64_t>{1, 7}, {5}, {5}, {1}},
        {"repeated row maps to its first position", list({4, 4}), std::nullopt, {4}, {4}, {0}},
        {"row not selected is dropped", list({4, 5}), std::nullopt, {9, 5}, {4, 5}, {1}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The values play no part; only the row count of 10 does, because it decides which row
        // number is the marker.
        const auto c = scalar_column("c", std::vector<std::int64_t>(10, 0));
        const auto index = std::make_shared<recording_index>(test.answer);
        c->set_index(index);
        const auto filtered = heimdall_common::make_filtered_column(c, test.rows);
        const auto holder = filtered->index_holder();
        ASSERT_NE(holder, nullptr);
        // Stays null when the case has no filter, which differs from an empty set: null lets the
        // whole selection be searched.
        std::shared_ptr<const icm::roaring> allowed;
        if (test.filter) {
            auto set = std::make_shared<icm::roaring>();
            for (const auto p : *test.filter) {
                // These are positions in the selection, not source rows; translating them is the
                // work under test.
                set->add(p);
            }
            allowed = set;
        }
        auto results = await(holder->top_k(order_request(), {}, allowed));
        EXPECT_EQ(index->filter(), test.searched);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(positions(results[0].rows), test.positions);
        // The score passes through unchanged even when some or all of the answered rows are
        // dropped.
        EXPECT_EQ(results[0].scores.value<float>(0), 1.5f);
    }
}

// A selection made over 10 rows searches neither its marker nor the rows its
// source gains, and an answer naming the row the source gained at the marker
// maps to no position.
TEST(filtered_column_index, a_marker_the_source_grew_past_is_never_searched)
{
    const auto c = scalar_column("c", std::vector<std::int64_t>(14, 0));
    // The column holds 14 rows but shows 10, so the selection below takes 10 as its marker.
    c->set_rows(10);
    const auto index = std::make_shared<recording_index>(std::vector<long>{10, 3});
    c->set_index(index);
    const auto filtered = heimdall_common::make_filtered_column(c, list({7, 3, 10}));
    // Row 10 now exists in the source, so checking the marker against the current size would
    // wrongly treat it as a real row.
    c->set_rows(14);
    const auto results = await(filtered->index_holder()->top_k(order_request(), {}, nullptr));
    EXPECT_EQ(index->filter(), (std::vector<std::uint64_t>{3, 7}));
    ASSERT_EQ(results.size(), 1u);
    // Row 3 is at position 1. Row 10 was also answered and is listed at position 2, yet it is left
    // out.
    EXPECT_EQ(positions(results[0].rows), (std::vector<long>{1}));
}

TEST(filtered_column_index, the_index_face_answers_only_what_the_source_index_can)
{
    const auto c = scalar_column("c", std::vector<std::int64_t>(10, 0));
    const auto plain = heimdall_common::make_filtered_column(c, list({1, 2}));
    EXPECT_EQ(plain->index_holder(), nullptr);
    // The filtered column is itself an index holder, even when index_holder() returns null. The
    // reference cast throws if that stops being true, and the calls below must cope with having no
    // source index.
    auto& face = dynamic_cast<query_core::index_holder&>(*plain);
    EXPECT_TRUE(face.index_types().empty());
    EXPECT_EQ(face.index_type_name(), "");

    c->set_index(std::make_shared<recording_index>(std::vector<long>{}));
    const auto indexed = heimdall_common::make_filtered_column(c, list({1, 2}));
    const auto holder = indexed->index_holder();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->index_type_name(), "recording");
    EXPECT_TRUE(holder->can_order_by(order_request()));
    auto filtered_request = order_request();
    filtered_request.filter = query_core::column_expr{"x", ""};
    // The only change from the accepted request is the added filter, so that alone causes the
    // refusal. The next check refuses a request with no order.
    EXPECT_FALSE(holder->can_order_by(filtered_request));
    EXPECT_FALSE(holder->can_order_by(query_core::top_k_request{}));
    // The source index claims both kinds of search, so these answers show that the claim is not
    // forwarded.
    EXPECT_FALSE(holder->supports_text_search(query_core::text_search_info{}));
    EXPECT_FALSE(holder->supports_inverted_search());
    // The promise is never awaited, so the exception has to come from the call itself.
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(
                  [&] { (void)holder->run_query(query_core::text_search_info{}); }),
              "Invalid operation - Text search is not supported for virtual columns.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(
                  [&] { (void)holder->run_query(query_core::inverted_index_search_info{}); }),
              "Invalid operation - Inverted index search is not supported for virtual columns.");
}

// Per-sample records that are the row number as JSON text.
class row_infos final : public heimdall::sample_info_holder {
public:
    async::promise<icm::const_simd_json> request_sample_info(std::int64_t row, storage::fetch_options) override
    {
        return async::make_fulfilled_promise(icm::parse_json(std::to_string(row)));
    }
    async::promise<std::vector<icm::const_simd_json>> request_sample_info_range(std::int64_t, std::int64_t,
                                                                                storage::fetch_options) override
    {
        // Throwing here proves that ranges over a selection are assembled from single-row
        // requests.
        throw std::logic_error("ranges are not asked for");
    }
    async::promise<std::vector<icm::const_simd_json>> request_all_sample_info(storage::fetch_options) override
    {
        throw std::logic_error("ranges are not asked for");
    }
};

TEST(filtered_column_index, sample_information_follows_the_selection)
{
    const auto c = scalar_column("c", std::vector<std::int64_t>(10, 0));
    EXPECT_EQ(heimdall_common::make_filtered_column(c, list({1}))->sample_info(), nullptr);
    c->set_sample_info(std::make_shared<row_infos>());
    const auto filtered = heimdall_common::make_filtered_column(c, list({7, 3, 5}));
    const auto info = filtered->sample_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(await(info->request_sample_info(1, {})).get_int64(), 3);
    std::vector<std::int64_t> read;
    // The end is exclusive: positions 1 and 2 of 7, 3, 5 give rows 3 and 5.
    for (const auto& record : await(info->request_sample_info_range(1, 3, {}))) {
        read.push_back(record.get_int64());
    }
    EXPECT_EQ(read, (std::vector<std::int64_t>{3, 5}));
    EXPECT_TRUE(await(info->request_sample_info_range(2, 2, {})).empty());
    EXPECT_EQ(await(info->request_all_sample_info({})).size(), 3u);
    // Filtering again keeps the information.
    const auto again = heimdall_common::make_filtered_column(filtered, list({2}));
    // Position 0 of the new selection is position 2 of the first one, which is source row 5.
    EXPECT_EQ(await(again->sample_info()->request_sample_info(0, {})).get_int64(), 5);
}

TEST(filtered_column_index, the_marker_has_no_sample_information_while_the_source_grows)
{
    const auto c = scalar_column("c", std::vector<std::int64_t>(12, 0));
    c->set_sample_info(std::make_shared<row_infos>());
    c->set_rows(10);
    // 10 is the marker: the source's size when the selection was made.
    const auto info = heimdall_common::make_filtered_column(c, list({7, 10, 3, 10}))->sample_info();
    ASSERT_NE(info, nullptr);
    // The first pass reads with the marker just past the source's end, the second after the source
    // has gained a real row 10.
    for (const std::int64_t rows : {10, 12}) {
        SCOPED_TRACE(rows);
        c->set_rows(rows);
        EXPECT_EQ(await(info->request_sample_info(0, {})).get_int64(), 7);
        // Positions 1 and 3 hold the marker, and -1 counts from the end, so it also means position
        // 3. The source's holder would answer 10 if asked, so an empty object shows the marker was
        // caught first.
        for (const std::int64_t position : {1, 3, -1}) {
            const auto record = await(info->request_sample_info(position, {}));
            EXPECT_TRUE(record.is_object() && record.size() == 0) << record.dump();
        }
        std::vector<std::string> read;
        for (const auto& record : await(info->request_sample_info_range(0, 4, {}))) {
            read.push_back(record.dump());
        }
        EXPECT_EQ(read, (std::vector<std::string>{"7", "{}", "3", "{}"}));
        EXPECT_EQ(await(info->request_all_sample_info({})).size(), 4u);
    }
}

} // namespace
