#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::scalar_column;

const morvenic_core::index_type inverted{morvenic_core::morvenic_index_type::inverted_index,
                                         morvenic_core::index_category::text_index};

// An index that counts the times it is cleared and names one index type.
class counting_index final : public query_core::index_holder {
public:
    int cleared = 0;

    void clear() override { ++cleared; }
    icm::vector<morvenic_core::index_type> index_types() const override { return {inverted}; }
    std::string index_type_name() const override { return "counting"; }
    bool can_order_by(const query_core::top_k_request&) const override { return true; }
    bool supports_text_search(const query_core::text_search_info&) const override { return true; }
    bool supports_inverted_search() const override { return true; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request&,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        return async::make_fulfilled_promise(icm::vector<query_core::query_result>{});
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>(1));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>(1));
    }
};

// An expression over the source; the index face never evaluates it.
heimdall_common::range_functor unread_expression()
{
    return heimdall_common::range_functor([](morvenic_core::sample_range) { return nd::array(); },
                                          query_core::expr(query_core::function_expr{"ABS", nullptr}),
                                          nd::type(nd::dtype::int64, icm::shape()), morvenic_core::htype::generic,
                                          false);
}

using make_adapter = std::function<std::shared_ptr<heimdall::column_view>(std::shared_ptr<heimdall::column_view>)>;

struct adapter_case {
    const char* name;
    make_adapter make;
};

const std::vector<adapter_case>& adapters()
{
    static const std::vector<adapter_case> cases = {
        {"filtered column",
         [](std::shared_ptr<heimdall::column_view> c) {
             return heimdall_common::make_filtered_column(c, icm::index_mapping_t<long>::list({2, 0}));
         }},
        {"unary transformed column",
         [](std::shared_ptr<heimdall::column_view> c) {
             return std::make_shared<heimdall_common::unary_transformed_column>(
                 unread_expression(), query_core::data_map{}, "y", std::move(c));
         }},
    };
    return cases;
}

// What an adapter's index face says about the index is the wrapped index's
// answer, and clearing the face clears the wrapped index; searches the
// adapter cannot map are refused even where the wrapped index would answer.
TEST(source_index_face, the_wrapped_index_answers_for_the_adapter)
{
    for (const auto& test : adapters()) {
        SCOPED_TRACE(test.name);
        const auto c = scalar_column("x", {10, 20, 30});
        const auto index = std::make_shared<counting_index>();
        c->set_index(index);
        const auto adapter = test.make(c);
        const auto face = adapter->index_holder();
        ASSERT_NE(face, nullptr);
        // The face is the adapter itself, kept alive with it.
        EXPECT_EQ(dynamic_cast<heimdall::column_view*>(face.get()), adapter.get());
        EXPECT_EQ(face->index_types(), (icm::vector<morvenic_core::index_type>{inverted}));
        EXPECT_EQ(face->index_type_name(), "counting");
        face->clear();
        face->clear();
        EXPECT_EQ(index->cleared, 2);
        EXPECT_FALSE(face->supports_text_search(query_core::text_search_info{}));
        EXPECT_FALSE(face->supports_inverted_search());
        EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(
                      [&] { (void)face->run_query(query_core::text_search_info{}); }),
                  "Invalid operation - Text search is not supported for virtual columns.");
        EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>(
                      [&] { (void)face->run_query(query_core::inverted_index_search_info{}); }),
                  "Invalid operation - Inverted index search is not supported for virtual columns.");
    }
}

TEST(source_index_face, without_a_wrapped_index_there_is_no_face_and_nothing_to_say)
{
    for (const auto& test : adapters()) {
        SCOPED_TRACE(test.name);
        const auto c = scalar_column("x", {10, 20, 30});
        const auto adapter = test.make(c);
        EXPECT_EQ(adapter->index_holder(), nullptr);
        auto& face = dynamic_cast<query_core::index_holder&>(*adapter);
        EXPECT_TRUE(face.index_types().empty());
        EXPECT_EQ(face.index_type_name(), "");
        face.clear();
    }
}

} // namespace
