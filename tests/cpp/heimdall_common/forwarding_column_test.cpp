/*
 * Checks a column view that stands in front of another column and passes descriptions and reads
 * through to it. Each test builds the same source column, wraps it, and compares the wrapper's
 * answers with what the source was set up with. For reads, the source's own log of served requests
 * is a second witness: it shows which rows were asked for and in what order, so a wrapper that got
 * the right values by another route would still fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "heimdall_common/forwarding_column_view.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::elements;
using heimdall_common_test::row_elements;
using heimdall_common_test::served_request;
using test_support::await;

// Five rows of three values each: row i holds i * 10, i * 10 + 1, i * 10 + 2.
std::shared_ptr<heimdall_common_test::test_column> described_source()
{
    auto c = heimdall_common_test::wide_column("w", 5, 3);
    c->set_shapes(icm::shape{1}, icm::shape{3});
    // The boundaries are exclusive row ends, so {2, 5} means one chunk of rows 0 to 1 and one of
    // rows 2 to 4. The last boundary has to equal the row count of 5.
    c->set_chunks({2, 5}, 48);
    c->set_index(std::make_shared<heimdall_common_test::no_index>());
    return c;
}

TEST(forwarding_column_view, descriptions_are_the_sources)
{
    const auto c = described_source();
    const auto f = std::make_shared<heimdall_common::forwarding_column_view>(c);
    EXPECT_EQ(f->source(), c);
    EXPECT_EQ(f->name(), "w");
    EXPECT_EQ(f->type().element_type().shape(), icm::shape{3});
    EXPECT_EQ(f->sample_compression(), 0);
    EXPECT_EQ(f->min_shape(), icm::shape{1});
    EXPECT_EQ(f->max_shape(), icm::shape{3});
    EXPECT_EQ(f->size(), 5);
    EXPECT_FALSE(f->is_sequence());
    // The test column answers a row's sequence length with the row itself.
    EXPECT_EQ(f->sequence_length(3), 3);
    EXPECT_EQ(f->links_info(), nullptr);
    EXPECT_TRUE(f->is_chunked());
    EXPECT_TRUE(f->has_chunk_sizes());
    EXPECT_EQ(f->max_chunk_size(), 48);
    EXPECT_EQ(f->chunk_boundaries(), (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(f->chunks_count(), 2);
    EXPECT_EQ(f->estimated_bytes(), 96);
}

TEST(forwarding_column_view, the_optional_faces_are_not_handed_on)
{
    const auto c = described_source();
    // The source must hold an index at this point, or the null answer from the wrapper below would
    // prove nothing.
    ASSERT_NE(c->index_holder(), nullptr);
    const auto f = std::make_shared<heimdall_common::forwarding_column_view>(c);
    EXPECT_EQ(f->index_holder(), nullptr);
    EXPECT_EQ(f->sample_info(), nullptr);
}

TEST(forwarding_column_view, reads_ask_the_source_for_the_rows_given)
{
    const auto c = described_source();
    const auto f = std::make_shared<heimdall_common::forwarding_column_view>(c);
    EXPECT_EQ(elements(await(f->request_sample(2, {}))), (std::vector<std::int64_t>{20, 21, 22}));
    // A span does not own what it points at, so the index needs a named variable that lives
    // through the call. Row 1 at index 2 is 1 * 10 + 2 = 12.
    const std::int64_t index = 2;
    EXPECT_EQ(await(f->request_sample(1, std::span<const std::int64_t>(&index, 1), {})).value<std::int64_t>(0), 12);
    EXPECT_EQ(elements(await(f->request_sample_variant_a(3, true, {}))), (std::vector<std::int64_t>{30, 31, 32}));
    EXPECT_EQ(elements(await(f->request_sample_variant_b(4, 0, 1, {}))), (std::vector<std::int64_t>{40, 41, 42}));
    EXPECT_EQ(row_elements(await(f->request_range(1, 3, {}, nullptr))),
              (std::vector<std::vector<std::int64_t>>{{10, 11, 12}, {20, 21, 22}}));
    EXPECT_EQ(elements(await(f->request_sample_shape(0, {}))), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(row_elements(await(f->request_range_shape(3, 5, {}))),
              (std::vector<std::vector<std::int64_t>>{{3}, {3}}));
    // One row is three int64 values of 8 bytes, hence 24. The sizes checked after it count rows,
    // not bytes.
    EXPECT_EQ(await(f->request_bytes(1, {})).size(), 24u);
    EXPECT_EQ(await(f->request_range_bytes(0, 2, {})).size(), 2u);
    EXPECT_EQ(await(f->request_shapes({})).size(), 5u);
    EXPECT_EQ(await(f->request_all_bytes({})).size(), 5u);
    // A one-row read is logged as a half-open range, so row 2 appears as 2 to 3, and the
    // subscripted read and both variants appear as plain samples. The reads that take no row show
    // up as 0 to 5, the full extent. Order matters, since the vectors are compared element by
    // element.
    EXPECT_EQ(c->served(), (std::vector<served_request>{{"sample", 2, 3},
                                                        {"sample", 1, 2},
                                                        {"sample", 3, 4},
                                                        {"sample", 4, 5},
                                                        {"range", 1, 3},
                                                        {"shape", 0, 1},
                                                        {"shapes", 3, 5},
                                                        {"bytes", 1, 2},
                                                        {"bytes_range", 0, 2},
                                                        {"shapes", 0, 5},
                                                        {"bytes_range", 0, 5}}));
    // Rows are not normalised on the way: the source sees a negative row as
    // given and refuses it.
    EXPECT_THROW((void)f->request_sample(-1, {}), std::out_of_range);
}

} // namespace
