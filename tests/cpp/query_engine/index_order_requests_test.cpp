// The ORDER BY ... LIMIT requests the scan gives an index, and the views of
// the rows the index answers with, read back and compared with the rows
// written.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/index_mapping.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr_text.hpp"
#include "query_engine/pushdown/index_order_requests.hpp"
#include "sqx/index_holder_double.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

nd::array ints(const std::vector<std::int64_t>& values)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{static_cast<std::int64_t>(values.size())});
}

nd::array floats(const std::vector<float>& values)
{
    return nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(values.begin(), values.end()),
                                                         icm::shape{static_cast<std::int64_t>(values.size())});
}

morvenic_core::type int_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// Rows 0..9 whose "v" is 100 + row, the column indexed by `index`.
std::shared_ptr<heimdall::dataset_view> numbered(std::shared_ptr<query_core::index_holder> index)
{
    std::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < 10; ++i) {
        values.push_back(100 + i);
    }
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_index::indexed_column>("v", ints(values), int_type(), std::move(index)));
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

std::vector<std::int64_t> values_of(const heimdall::dataset_view& view)
{
    const auto column = view.get_column_view(0);
    std::vector<std::int64_t> out;
    if (column->size() == 0) {
        return out;
    }
    const auto values = await(column->request_range(0, column->size(), storage::fetch_options{}, nullptr));
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(column->size()); ++i) {
        out.push_back(values[i].value<std::int64_t>(0));
    }
    return out;
}

query_core::query_result answer(const std::vector<float>& scores, const std::vector<long>& rows)
{
    return {floats(scores), icm::index_mapping_t<long>::list(icm::vector<long>(rows.begin(), rows.end()))};
}

TEST(make_similarity_order_request, orders_by_the_metric_of_the_column_and_the_query)
{
    const auto query = floats({1.0f, 2.0f});
    struct case_t {
        std::string metric;
        std::string order;
    };
    const std::vector<case_t> cases = {
        {"COSINE_SIMILARITY", "COSINE_SIMILARITY(emb, ARRAY[1.000000, 2.000000])"},
        {"BM25_SIMILARITY", "BM25_SIMILARITY(emb, ARRAY[1.000000, 2.000000])"},
        {"L2_NORM", "L2_NORM(emb - ARRAY[1.000000, 2.000000])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metric);
        const auto request = query_engine::make_similarity_order_request("emb", query, 15, c.metric, true);
        EXPECT_EQ(query_core::expr_to_text(request.order), c.order);
        EXPECT_TRUE(request.parameters.is_null());
        EXPECT_TRUE(request.filter.empty());
        EXPECT_EQ(request.limit, 15);
        EXPECT_EQ(request.descending, 1);
        EXPECT_EQ(request.config, (query_core::search_config{10, 1.0}));
    }
}

TEST(make_column_order_request, keeps_the_low_bits_of_the_limit)
{
    const auto request = query_engine::make_column_order_request("v", (std::int64_t{1} << 32) + 7, false);
    EXPECT_EQ(query_core::expr_to_text(request.order), "v");
    EXPECT_EQ(request.limit, 7);
    EXPECT_EQ(request.descending, 0);
}

// Counts the can-order questions it is asked.
class asked_index final : public query_core::index_holder {
public:
    bool orders = true;
    mutable int asked = 0;
    mutable query_core::top_k_request last;

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "asked"; }
    bool can_order_by(const query_core::top_k_request& request) const override
    {
        ++asked;
        last = request;
        return orders;
    }
    bool supports_text_search(const query_core::text_search_info&) const override { return false; }
    bool supports_inverted_search() const override { return false; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request&,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        return async::make_fulfilled_promise(icm::vector<query_core::query_result>());
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>());
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>());
    }
};

TEST(column_index_can_order, asks_the_index_only_for_a_positive_limit)
{
    auto index = std::make_shared<asked_index>();
    const auto view = numbered(index);
    EXPECT_FALSE(query_engine::column_index_can_order(*view, 0, 0, true));
    EXPECT_FALSE(query_engine::column_index_can_order(*view, 0, -3, true));
    EXPECT_EQ(index->asked, 0);

    EXPECT_TRUE(query_engine::column_index_can_order(*view, 0, 5, true));
    EXPECT_EQ(index->asked, 1);
    EXPECT_EQ(query_core::expr_to_text(index->last.order), "v");
    EXPECT_EQ(index->last.limit, 5);
    EXPECT_EQ(index->last.descending, 1);

    index->orders = false;
    EXPECT_FALSE(query_engine::column_index_can_order(*view, 0, 5, false));
    EXPECT_FALSE(query_engine::column_index_can_order(*numbered(nullptr), 0, 5, false));
    EXPECT_FALSE(query_engine::column_index_can_order(*view, 1, 5, false));
}

TEST(run_index_top_k, hands_the_row_filter_to_the_index_and_passes_its_failure_on)
{
    auto index = std::make_shared<test_index::scripted_index>();
    index->answers.push_back(answer({0.5f}, {3}));
    auto allowed = std::make_shared<const icm::roaring>();
    const auto found =
        await(query_engine::run_index_top_k(index, query_engine::make_column_order_request("v", 1, true), allowed));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().rows.materialize(), icm::vector<long>{3});
    EXPECT_EQ(index->allowed, allowed);
    EXPECT_TRUE(index->values.empty());

    index->refusal = std::make_exception_ptr(std::runtime_error("index gone"));
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(
                  query_engine::run_index_top_k(index, query_engine::make_column_order_request("v", 1, true), nullptr)),
              "index gone");
}

TEST(view_of_result_rows, keeps_the_order_the_index_answered_in)
{
    const auto view = numbered(nullptr);
    icm::vector<query_core::query_result> answers;
    answers.push_back(answer({0.1f, 0.2f, 0.3f}, {9, 0, 4}));
    EXPECT_EQ(values_of(*query_engine::view_of_result_rows(view, std::move(answers))),
              (std::vector<std::int64_t>{109, 100, 104}));
    EXPECT_TRUE(values_of(*query_engine::view_of_result_rows(view, {})).empty());
}

TEST(view_of_result_rows_by_score, sorts_the_rows_by_score_in_the_requested_direction)
{
    const auto view = numbered(nullptr);
    struct case_t {
        bool descending;
        std::vector<std::int64_t> expected;
    };
    for (const auto& c : {case_t{true, {107, 101, 104}}, case_t{false, {104, 101, 107}}}) {
        SCOPED_TRACE(c.descending);
        icm::vector<query_core::query_result> answers;
        answers.push_back(answer({0.2f, 0.9f, 0.5f}, {4, 7, 1}));
        EXPECT_EQ(values_of(*query_engine::view_of_result_rows_by_score(view, std::move(answers), c.descending)),
                  c.expected);
    }
    EXPECT_TRUE(values_of(*query_engine::view_of_result_rows_by_score(view, {}, true)).empty());
}

TEST(view_of_result_rows_by_score, refuses_an_answer_with_fewer_scores_than_rows)
{
    icm::vector<query_core::query_result> answers;
    answers.push_back(answer({0.2f}, {4, 7}));
    EXPECT_EQ(test_support::thrown_text<query_core::exception>(
                  [&] { query_engine::view_of_result_rows_by_score(numbered(nullptr), std::move(answers), true); }),
              "The index returned 1 scores for 2 rows.");
}

} // namespace
