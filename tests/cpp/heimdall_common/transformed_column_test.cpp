/*
 * Checks columns whose rows a functor computes: one kind works from row positions alone, the other
 * from the rows of a source column that it reads first. The functors do small arithmetic, so each
 * expected value can be worked out by hand. Reads of the source are checked against the request
 * record kept by the in-memory column, which is cleared before checking that a read asks for
 * nothing. The last test puts a stub index on the source and checks how the computed column's
 * holder turns an ordering by its own name into one the stub accepts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common::range_functor;
using heimdall_common_test::scalar_column;
using heimdall_common_test::served_request;
using test_support::await;

// Shared by the functor that looks the entry up and the tests that fill the data map; in the index
// test the entry only has to be counted.
const query_core::data_reference scale_key{"scale", "x", 0};

// Each row's position in the whole read times 2, plus the data map's scale.
range_functor doubled_position()
{
    return range_functor(
        [](morvenic_core::sample_range r, const query_core::data_map& data, std::int64_t) {
            // The entry is optional: a map without it adds 0.
            const std::int64_t extra = data.contains(scale_key) ? data.at(scale_key).value<std::int64_t>(0) : 0;
            icm::vector<std::int64_t> values;
            for (std::size_t k = 0; k < r.size(); ++k) {
                // position(k) counts from the column's first row, not from the start of the range:
                // reading rows 2 to 4 with a scale of 1 gives 5, 7, 9 rather than 1, 3, 5.
                values.push_back(2 * r.position(k) + extra);
            }
            return nd::impl::make_vector_array(std::move(values));
        },
        query_core::expr(), nd::type(nd::dtype::int64, icm::shape()), morvenic_core::htype::generic, false);
}

// The source column's values plus one; `bytes` says whether the source's
// bytes are this column's.
range_functor plus_one(bool bytes)
{
    // The lambda yields the values, while the ABS expression is what an index is asked to order
    // by. ordering_index accepts that name alone, so the two must change together.
    return range_functor(
        [](morvenic_core::sample_range r) {
            icm::vector<std::int64_t> values;
            const nd::array& rows = r.batch->columns[0].data;
            for (std::size_t k = 0; k < r.size(); ++k) {
                // row(k) indexes the batch of fetched source rows, whereas position(k) in
                // doubled_position numbers rows across the column.
                values.push_back(rows[static_cast<std::uint64_t>(r.row(k))].value<std::int64_t>(0) + 1);
            }
            return nd::impl::make_vector_array(std::move(values));
        },
        query_core::expr(query_core::function_expr{"ABS", nullptr}), nd::type(nd::dtype::int64, icm::shape()),
        morvenic_core::htype::generic, bytes);
}

std::vector<std::int64_t> ints(const nd::array& a)
{
    return heimdall_common_test::elements(a);
}

TEST(nullary_transformed_column, values_are_computed_on_the_calling_thread)
{
    query_core::data_map data;
    data.emplace(scale_key, nd::array(std::int64_t{1}));
    // No source stands behind this column, so its row count, 6, is given here; the empty shapes go
    // with scalar rows.
    const auto column = std::make_shared<heimdall_common::nullary_transformed_column>(doubled_position(), data, "twice",
                                                                                      6, icm::shape(), icm::shape());
    EXPECT_EQ(column->size(), 6);
    EXPECT_EQ(column->name(), "twice");
    EXPECT_EQ(column->type().element_type().dtype(), nd::dtype::int64);
    // 2 * 4 + 1 = 9, the 1 coming from the data map.
    EXPECT_EQ(await(column->request_sample(4, {})).value<std::int64_t>(0), 9);
    // A negative row counts from the end: -1 is row 5, giving 2 * 5 + 1 = 11.
    EXPECT_EQ(await(column->request_sample(-1, {})).value<std::int64_t>(0), 11);
    EXPECT_EQ(ints(await(column->request_range(2, 5, {}, nullptr))), (std::vector<std::int64_t>{5, 7, 9}));
    // An empty range still answers with a leading dimension of 0 and the column's declared dtype.
    const nd::array empty = await(column->request_range(3, 3, {}, nullptr));
    EXPECT_EQ(empty.shape(), (icm::shape{0}));
    EXPECT_EQ(empty.dtype(), nd::dtype::int64);
    EXPECT_FALSE(column->is_chunked());
    EXPECT_EQ(column->index_holder(), nullptr);
    // These refusals leave the call itself rather than a promise, hence the lambda around each
    // call.
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->request_bytes(0, {}); }),
              "Invalid operation - Can't fetch bytes of the virtual column.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->max_chunk_size(); }),
              "Invalid operation - Virtual column is not chunked.");
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)column->sequence_length(0); }),
              "Virtual columns are not sequences.");
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)column->links_info(); }),
              "Links info is not available for virtual columns.");
}

TEST(nullary_transformed_column, a_failing_expression_fails_the_call)
{
    const range_functor failing([](morvenic_core::sample_range) -> nd::array { throw std::runtime_error("no value"); },
                                query_core::expr(), nd::type(nd::dtype::int64, icm::shape()),
                                morvenic_core::htype::generic, false);
    const auto column = std::make_shared<heimdall_common::nullary_transformed_column>(
        failing, query_core::data_map{}, "f", 2, icm::shape(), icm::shape());
    // The promise is not awaited, so the exception has to come out of the call: the functor runs
    // before request_sample returns.
    EXPECT_THROW((void)column->request_sample(0, {}), std::runtime_error);
    // Rows 1 to 1 are none. The functor throws whenever it runs, so a quiet call shows that an
    // empty range is answered without it.
    EXPECT_NO_THROW((void)column->request_range(1, 1, {}, nullptr));
}

TEST(unary_transformed_column, reads_fetch_the_source_and_evaluate_over_it)
{
    const auto source = scalar_column("x", {10, 20, 30, 40});
    const auto column = std::make_shared<heimdall_common::unary_transformed_column>(
        plus_one(false), query_core::data_map{}, "y", source);
    EXPECT_EQ(column->size(), 4);
    EXPECT_EQ(await(column->request_sample(2, {})).value<std::int64_t>(0), 31);
    EXPECT_EQ(ints(await(column->request_range(1, 4, {}, nullptr))), (std::vector<std::int64_t>{21, 31, 41}));
    // Each read reaches the source once and in its own form: row 2 as a sample, recorded as 2 to
    // 3, and rows 1 to 3 as a single range.
    EXPECT_EQ(source->served(), (std::vector<served_request>{{"sample", 2, 3}, {"range", 1, 4}}));
    source->forget_served();
    EXPECT_EQ(await(column->request_range(2, 2, {}, nullptr)).shape(), (icm::shape{0}));
    EXPECT_TRUE(source->served().empty());
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->request_bytes(0, {}); }),
              "Invalid operation - Can't fetch bytes of the virtual column.");
    // The source answers this one; its sequence_length returns the row number it is given.
    EXPECT_EQ(column->sequence_length(3), 3);
    // Here the error travels in the promise: request_range is evaluated before failure_text is
    // entered, so a throw from the call itself would escape the check.
    EXPECT_EQ(test_support::failure_text<std::out_of_range>(
                  std::make_shared<heimdall_common::unary_transformed_column>(
                      range_functor([](morvenic_core::sample_range) -> nd::array { throw std::out_of_range("bad"); },
                                    query_core::expr(), nd::type(), morvenic_core::htype::generic, false),
                      query_core::data_map{}, "z", source)
                      ->request_range(0, 2, {}, nullptr)),
              "bad");

    // With `bytes` true the source's bytes are served as this column's: one 64-bit integer, hence
    // 8 bytes.
    const auto raw = std::make_shared<heimdall_common::unary_transformed_column>(plus_one(true), query_core::data_map{},
                                                                                 "y", source);
    EXPECT_TRUE(raw->is_chunked());
    EXPECT_EQ(await(raw->request_bytes(1, {})).size(), 8u);
}

// A stub whose answers reveal what it was asked: top_k reports the number of bound values as the
// score, and row 3 only if the order it received was the ABS call.
class ordering_index final : public query_core::index_holder {
public:
    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "ordering"; }
    // Orders only by the function ABS.
    bool can_order_by(const query_core::top_k_request& request) const override
    {
        // Null when the order is another kind of expression, such as a column name.
        const auto* call = request.order.get_if<query_core::function_expr>();
        return call != nullptr && call->name == "ABS";
    }
    // Claims both searches, so that a refusal seen through the computed column's holder must be
    // the holder's own.
    bool supports_text_search(const query_core::text_search_info&) const override { return true; }
    bool supports_inverted_search() const override { return true; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request& request,
                                                                const query_core::bound_values& values,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        icm::vector<query_core::query_result> results;
        results.push_back(
            {nd::array(static_cast<std::int64_t>(values.size())),
             can_order_by(request) ? icm::index_mapping_t<long>::single_index(3) : icm::index_mapping_t<long>()});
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
};

TEST(unary_transformed_column, the_source_index_orders_by_the_expression)
{
    const auto source = scalar_column("x", {10, 20, 30, 40});
    query_core::data_map data;
    data.emplace(scale_key, nd::array(std::int64_t{2}));
    const auto plain = std::make_shared<heimdall_common::unary_transformed_column>(plus_one(false), data, "y", source);
    // Without an index on the source there is nothing to order by, so no holder is offered.
    EXPECT_EQ(plain->index_holder(), nullptr);

    source->set_index(std::make_shared<ordering_index>());
    const auto column = std::make_shared<heimdall_common::unary_transformed_column>(plus_one(false), data, "y", source);
    const auto holder = column->index_holder();
    ASSERT_NE(holder, nullptr);
    query_core::top_k_request request;
    // The stub would refuse a column name, so acceptance below means the holder replaced "y" with
    // the column's ABS expression.
    request.order = query_core::column_expr{"y", ""};
    EXPECT_TRUE(holder->can_order_by(request));
    auto filtered = request;
    // The order is still acceptable; the filter alone causes the refusal.
    filtered.filter = query_core::column_expr{"x", ""};
    EXPECT_FALSE(holder->can_order_by(filtered));
    auto by_call = request;
    // The stub itself would accept this order, but the holder takes only an ordering by the
    // column's own name.
    by_call.order = query_core::function_expr{"ABS", nullptr};
    EXPECT_FALSE(holder->can_order_by(by_call));
    EXPECT_EQ(holder->index_type_name(), "ordering");

    query_core::bound_values caller;
    // A key different from scale_key, so that the two maps add up to two entries when joined.
    caller.emplace(query_core::data_reference{"other", "z", 1}, nd::array(std::int64_t{0}));
    const auto results = await(holder->top_k(request, caller, nullptr));
    ASSERT_EQ(results.size(), 1u);
    // Row 3 comes back only if top_k, and not just can_order_by, passed the replaced order on.
    EXPECT_EQ(results[0].rows.single_value(), 3);
    // The caller's entry and the column's own entry.
    EXPECT_EQ(results[0].scores.value<std::int64_t>(0), 2);
    EXPECT_FALSE(holder->supports_text_search(query_core::text_search_info{}));
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(
                  [&] { (void)holder->run_query(query_core::text_search_info{}); }),
              "Invalid operation - Text search is not supported for virtual columns.");
    // The stub's run_query would return an empty list, so the exception shows that the request is
    // stopped before reaching it.
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(
                  [&] { (void)holder->run_query(query_core::inverted_index_search_info{}); }),
              "Invalid operation - Inverted index search is not supported for virtual columns.");
}

} // namespace
