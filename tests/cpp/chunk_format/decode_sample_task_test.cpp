/*
 * Checks decoding a stored sample as a task on a background queue. Each test builds a task from an
 * array, submits it, waits a limited time on the returned promise and only then calls get(), which
 * yields the decoded array or throws the failure. Successful decodes are judged by shape and
 * bytes, failed ones by what get() throws.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/bg_queue.hpp"
#include "chunk_format/decode_sample_task.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using namespace chunk_test;
using id = codecs::compression;

// Polls each millisecond for up to 20 seconds, so the wait ends even if the task never finishes.
// The promise is only borrowed, which leaves it usable for get().
template <typename T>
bool wait_ready(const async::promise<T>& p)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!p.is_ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return p.is_ready();
}

TEST(decode_sample_task, decodes_on_the_queue_with_the_captured_layout)
{
    async::bg_queue queue(2);
    // 24 bytes fit both layouts used here: 2 * 3 float32 values of 4 bytes each, or 24 uint8
    // values.
    const bytes data = pattern(24);
    const auto lz4 = chunk_format::encode_sample(array_of(data, {24}, nd::dtype::uint8), id::lz4);
    const nd::array stored = array_of(to_bytes(lz4), {std::int64_t(lz4.size())}, nd::dtype::uint8);

    auto typed = chunk_format::impl::submit_decode_sample(
        queue, chunk_format::impl::decode_sample_task(stored, {2, 3}, nd::to_code(nd::dtype::float32), code(id::lz4)),
        2147483647);
    ASSERT_TRUE(wait_ready(typed));
    const nd::array a = typed.get();
    EXPECT_EQ(a.shape(), icm::shape({2, 3}));
    EXPECT_EQ(a.dtype(), nd::dtype::float32);
    EXPECT_EQ(bytes_of(a), data);

    // The short form decodes by the sample's own shape, as uint8.
    const nd::array raw = array_of(data, {24}, nd::dtype::uint8);
    auto own =
        chunk_format::impl::submit_decode_sample(queue, chunk_format::impl::decode_sample_task(raw, code(id::none)), 0);
    ASSERT_TRUE(wait_ready(own));
    const nd::array b = own.get();
    EXPECT_EQ(b.shape(), icm::shape({24}));
    EXPECT_EQ(bytes_of(b), data);
}

TEST(decode_sample_task, failures_arrive_through_the_promise)
{
    async::bg_queue queue(1);
    // Submitting a null array does not throw here; the error surfaces at get() with its own type
    // and message.
    auto null_sample = chunk_format::impl::submit_decode_sample(
        queue, chunk_format::impl::decode_sample_task(nd::array(), {4}, 1, code(id::none)), 0);
    ASSERT_TRUE(wait_ready(null_sample));
    try {
        null_sample.get();
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: Null array");
    }
    // Nine pattern bytes labelled as png cannot be decoded, so this failure comes from the codec
    // step.
    auto corrupt = chunk_format::impl::submit_decode_sample(
        queue,
        chunk_format::impl::decode_sample_task(array_of(pattern(9), {9}, nd::dtype::uint8), {3}, 1, code(id::png)), 0);
    ASSERT_TRUE(wait_ready(corrupt));
    EXPECT_ANY_THROW(corrupt.get());
}

} // namespace
