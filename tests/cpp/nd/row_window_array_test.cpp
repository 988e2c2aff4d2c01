/*
 * Cuts windows of rows out of float32 buffers whose element k is k, so that a window's values tell
 * which source rows it covers. A test builds a source with rows_of, asks nd::row_windows::of for
 * windows on it, which may come back empty, and compares what floats_of reads with expected_rows.
 * The last two tests also watch the flag in owned_rows, which rises when the buffer is deleted.
 * They must clear source.array first, since it holds the buffer too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/row_window_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// A buffer of `rows` rows of `width` float32 whose element k is k, and a
// flag raised when the buffer is freed.
struct owned_rows {
    nd::array array;
    std::shared_ptr<std::atomic<bool>> freed = std::make_shared<std::atomic<bool>>(false);
};

owned_rows rows_of(std::int64_t rows, std::int64_t width)
{
    owned_rows made;
    const auto count = static_cast<std::size_t>(rows * width);
    // The deleter holds its own reference to the flag, so the flag can still be read after the
    // array is gone. The vector is handed to the read buffer as its owner, which keeps the values
    // alive once this function returns.
    auto values =
        std::shared_ptr<std::vector<float>>(new std::vector<float>(count), [freed = made.freed](std::vector<float>* v) {
            freed->store(true);
            delete v;
        });
    for (std::size_t k = 0; k < count; ++k) {
        (*values)[k] = static_cast<float>(k);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values->data());
    made.array = nd::adapt_buffer(base::read_buffer(bytes, count * sizeof(float), values), icm::shape{rows, width},
                                  nd::dtype::float32);
    return made;
}

std::vector<float> floats_of(const nd::array& a)
{
    const auto bytes = a.data();
    std::vector<float> out(bytes.size() / sizeof(float));
    // An empty window may hold no bytes at all, not even an address.
    if (!bytes.empty()) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
    return out;
}

std::vector<float> expected_rows(std::int64_t first, std::int64_t count, std::int64_t width)
{
    std::vector<float> out;
    // With first 4, count 5 and width 3 the values run from 12 to 26. A count of 0 gives an empty
    // vector.
    for (auto k = first * width; k < (first + count) * width; ++k) {
        out.push_back(static_cast<float>(k));
    }
    return out;
}

TEST(row_window_array, windows_hold_the_rows_of_the_source_in_place)
{
    struct window_case {
        const char* name;
        std::uint64_t start;
        std::uint64_t stop;
    };
    const window_case cases[] = {
        {"first rows", 0, 3}, {"middle rows", 4, 9}, {"last rows", 7, 10},
        {"every row", 0, 10}, {"empty", 5, 5},       {"empty at the end", 10, 10},
    };
    const auto source = rows_of(10, 3);
    const auto windows = nd::row_windows::of(source.array);
    ASSERT_TRUE(windows.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = windows->window(c.start, c.stop);
        const auto count = static_cast<std::int64_t>(c.stop - c.start);
        EXPECT_EQ(w.mode(), nd::array::storage_mode::inline_holder);
        EXPECT_TRUE(w.is_contiguous());
        EXPECT_EQ(w.dtype(), nd::dtype::float32);
        EXPECT_EQ(w.shape(), (icm::shape{count, 3}));
        EXPECT_EQ(floats_of(w), expected_rows(static_cast<std::int64_t>(c.start), count, 3));
        // In place: the window's bytes are the source's.
        EXPECT_EQ(w.data().data(), source.array.data().data() + c.start * 3 * sizeof(float));
        // An empty window has no element 1 and no last row to read. For start 4 and stop 9,
        // element 1 is 4 * 3 + 1 = 13, and the last row is source row 8 with 24, 25 and 26.
        if (count > 0) {
            EXPECT_EQ(w.raw<std::uint32_t>(1), std::bit_cast<std::uint32_t>(static_cast<float>(c.start * 3 + 1)));
            const auto row = w[static_cast<std::uint64_t>(count - 1)];
            EXPECT_EQ(floats_of(row), expected_rows(static_cast<std::int64_t>(c.stop) - 1, 1, 3));
        }
    }
}

TEST(row_window_array, a_range_of_a_window_is_a_window_of_its_rows)
{
    const auto source = rows_of(20, 2);
    const auto w = nd::row_windows::of(source.array)->window(5, 15);
    // A range counts from the window's own first row: 2 to 6 in a window that starts at source row
    // 5 means source rows 7 to 10, so the values are 14 to 21.
    const auto inner = w.holder()->range(2, 6);
    EXPECT_EQ(inner.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(inner.shape(), (icm::shape{4, 2}));
    EXPECT_EQ(floats_of(inner), expected_rows(7, 4, 2));
}

TEST(row_window_array, rows_past_the_source_or_the_window_are_refused)
{
    const auto source = rows_of(10, 2);
    const auto windows = nd::row_windows::of(source.array);
    EXPECT_THROW(static_cast<void>(windows->window(0, 11)), nd::index_out_of_bounds);
    EXPECT_THROW(static_cast<void>(windows->window(6, 5)), nd::index_out_of_bounds);
    // This window has four rows, source rows 2 to 5. Row 6 exists in the source, yet range(0, 5)
    // and w[4], which would reach it, must be refused.
    const auto w = windows->window(2, 6);
    EXPECT_THROW(static_cast<void>(w.holder()->range(0, 5)), nd::index_out_of_bounds);
    EXPECT_THROW(static_cast<void>(w.holder()->range(3, 2)), nd::index_out_of_bounds);
    EXPECT_THROW(static_cast<void>(w[4]), nd::index_out_of_bounds);
}

TEST(row_window_array, arrays_that_are_not_contiguous_numbers_with_rows_get_no_windows)
{
    const auto strings = nd::adapt_buffer(base::read_buffer::of_string(std::make_shared<const std::string>("abc")),
                                          icm::shape{3}, nd::dtype::str);
    // A null array, a scalar and a buffer of str elements each give an empty optional, not an
    // exception.
    EXPECT_FALSE(nd::row_windows::of(nd::array()).has_value());
    EXPECT_FALSE(nd::row_windows::of(nd::array(3.5f)).has_value());
    EXPECT_FALSE(nd::row_windows::of(strings).has_value());
}

TEST(row_window_array, the_source_lives_until_its_last_window_goes)
{
    auto source = rows_of(8, 4);
    const auto freed = source.freed;
    std::optional<nd::array> kept;
    {
        // When this scope ends, the windows object, the dropped window and the source array have
        // all let go, so kept alone must hold the buffer.
        auto windows = nd::row_windows::of(source.array);
        const auto dropped = windows->window(0, 2);
        kept = windows->window(6, 8);
        source.array = nd::array();
    }
    EXPECT_FALSE(freed->load());
    // The copy is a further holder, while the move passes on the one kept had. Clearing copied
    // must therefore leave the buffer to moved, and clearing moved must free it.
    nd::array copied = *kept;
    nd::array moved = std::move(*kept);
    kept.reset();
    EXPECT_EQ(floats_of(copied), expected_rows(6, 2, 4));
    copied = nd::array();
    EXPECT_FALSE(freed->load());
    EXPECT_EQ(floats_of(moved), expected_rows(6, 2, 4));
    moved = nd::array();
    EXPECT_TRUE(freed->load());
}

// Windows are cut on one thread and copied, read and freed on others, as a
// loop's batches are: the count of the source's holders is the only state
// they share, and the source goes once, after every read.
TEST(row_window_array, windows_copied_and_freed_on_several_threads_free_their_source_once)
{
    constexpr int threads = 4;
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        auto source = rows_of(64, 2);
        const auto freed = source.freed;
        std::vector<nd::array> handed;
        {
            const auto windows = nd::row_windows::of(source.array);
            for (int t = 0; t < threads; ++t) {
                // Window t covers rows 16t to 16t + 15, so the four windows share out all 64 rows.
                handed.push_back(
                    windows->window(static_cast<std::uint64_t>(t) * 16, static_cast<std::uint64_t>(t) * 16 + 16));
            }
            source.array = nd::array();
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // Each worker owns its window, and mutable lets it clear that window at the end. The
            // moved-from arrays stay in handed while the flag is checked, so a move must leave no
            // holder behind.
            workers.emplace_back([&, t, w = std::move(handed[static_cast<std::size_t>(t)])]() mutable {
                for (int k = 0; k < 20; ++k) {
                    const nd::array copy = w;
                    if (floats_of(copy) != expected_rows(t * 16, 16, 2)) {
                        wrong.fetch_add(1);
                    }
                }
                w = nd::array();
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        ASSERT_EQ(wrong.load(), 0);
        ASSERT_TRUE(freed->load());
    }
}

} // namespace
