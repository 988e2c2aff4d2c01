/*
 * Checks that the shape and sample info columns made from a source column are chained adapters:
 * source() gives the original column, and innermost_column() walks down to it, also through a
 * filter laid on top. The same source object has to be found at the end of each chain, so pointers
 * are compared rather than values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "heimdall_common/chained_column_view.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "sqx/compile/virtual_columns.hpp"
#include "sqx/output_test_tables.hpp"

namespace {

// A column that reports the image htype whatever its values.
class image_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    // Gives the source an htype that the adapters could wrongly pass on.
    std::uint8_t htype() const override { return static_cast<std::uint8_t>(morvenic_core::htype::image); }
};

TEST(virtual_columns, are_adapters_whose_chain_reaches_their_source)
{
    const std::shared_ptr<heimdall::column_view> source =
        std::make_shared<image_column>("img", nd::impl::make_vector_array(std::vector<std::int64_t>{1, 2, 3}),
                                       morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
    const auto info = std::make_shared<test_columns::memory_info_holder>(std::vector<icm::const_simd_json>{});
    // The cast is needed because the source is held as a plain column_view, while info belongs to
    // memory_column.
    static_cast<test_columns::memory_column&>(*source).info = info;
    for (const auto& column : {sqx::impl::make_shape_tensor(*source), sqx::impl::make_sample_info_tensor(*source)}) {
        const auto* adapter = dynamic_cast<const heimdall_common::chained_column_view*>(column.get());
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(adapter->source(), source);
        EXPECT_EQ(heimdall_common::innermost_column(column.get()), source.get());
        // The values are shapes or JSON, not images.
        EXPECT_NE(column->htype(), source->htype());
        // Output rows restricted to a selection still read through to the
        // same source.
        const auto filtered = heimdall_common::make_filtered_column(column, icm::index_mapping_t<long>::list({2, 0}));
        // The chain is now two steps long, filter then adapter.
        EXPECT_EQ(heimdall_common::innermost_column(filtered.get()), source.get());
        EXPECT_EQ(filtered->size(), 2);
    }
}

} // namespace
