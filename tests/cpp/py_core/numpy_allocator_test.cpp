/*
 * Checks that rows can be read straight into the memory of a numpy array. The path is the same
 * throughout: make an allocator for a dtype and shape, fill the blocks it hands out, wrap them as
 * native arrays and pass the combined result to settle, which says whether the numpy array now
 * holds it, another array has to take it, or it does not fit. The array itself is fetched after
 * that. Settling and worker threads run without the interpreter lock, while steps that make or
 * inspect numpy objects hold it.
 */
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "conversion_test_support.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/vector_array.hpp"
#include "py_core/numpy_allocator.hpp"

namespace py = pybind11;
using conversion_test::describe;
using settled = py_core::numpy_allocator::settled;

namespace {

// Rows of float32[2] as a read would deliver them through the allocator:
// asked for, filled with first, first + 1, ..., then wrapped.
nd::array read_rows(py_core::numpy_allocator& allocator, std::int64_t rows, float first)
{
    const icm::shape shape{rows, 2};
    // A row is two float32 values of 4 bytes, so the request is 8 bytes per row, 16 for two rows.
    // Byte count, dtype and shape have to agree for the block to come from the array.
    auto block = allocator.allocate(static_cast<std::uint64_t>(rows) * 8, nd::dtype::float32, shape);
    for (std::int64_t i = 0; i < rows * 2; ++i) {
        const float value = first + static_cast<float>(i);
        std::memcpy(block.data + i * 4, &value, 4);
    }
    // The block is moved into the wrapped array and must not be used afterwards.
    return allocator.wrap(std::move(block), nd::dtype::float32, shape);
}

// The same values as read_rows gives for these arguments, but in memory the allocator never handed
// out.
nd::array rows_elsewhere(std::int64_t rows, float first)
{
    icm::vector<float> values;
    for (std::int64_t i = 0; i < rows * 2; ++i) {
        values.push_back(first + static_cast<float>(i));
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape{rows, 2});
}

// Pieces are joined along their first axis: two rows and one row give three rows, with no new
// axis.
nd::array stacked(std::vector<nd::array> pieces)
{
    icm::vector<nd::array> list(pieces.begin(), pieces.end());
    return nd::stack(std::move(list));
}

// The row shape matches read_rows, so its requests fit as long as rows are left.
std::shared_ptr<py_core::numpy_allocator> allocator_of(std::int64_t rows)
{
    return py_core::numpy_allocator::make(nd::dtype::float32, icm::shape{rows, 2});
}

// Calls into Python, so the interpreter lock must be held.
std::string numpy_text(const py::array& array)
{
    return py::str(array.attr("tolist")()).cast<std::string>();
}

} // namespace

TEST(numpy_allocator, reads_in_row_order_land_in_the_array_without_a_copy)
{
    auto allocator = allocator_of(3);
    // Noted before anything is read, so that the later address checks can tell rows written in
    // place from a copy.
    const auto* start = allocator->buffer().data();
    // Declared outside the block so that it can still be inspected once the lock is held again.
    nd::array result;
    {
        py::gil_scoped_release unlocked;
        result = stacked({read_rows(*allocator, 2, 0), read_rows(*allocator, 1, 4)});
        EXPECT_EQ(allocator->settle(result), settled::in_array);
    }
    EXPECT_EQ(result[0].data().data(), start);
    const py::array array = allocator->array();
    EXPECT_EQ(array.data(), start);
    EXPECT_FALSE(array.writeable());
    EXPECT_EQ(numpy_text(array), "[[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]");
    EXPECT_EQ(py::str(array.dtype()).cast<std::string>(), "float32");
}

// Rows that did not come through the allocator are copied into the array
// when nothing else was read into it; with some rows read into it they may
// lie below their place, so another array takes the copy.
TEST(numpy_allocator, results_from_elsewhere_are_copied_where_no_read_can_be_overwritten)
{
    struct settle_case {
        const char* name;
        int reads_through; // pieces of the result read through the allocator, from the front
        settled expected;
    };
    const std::vector<settle_case> cases = {
        {"nothing read into the array", 0, settled::in_array},
        {"the first piece read into it", 1, settled::needs_other_array},
        {"every piece read into it", 3, settled::in_array},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto allocator = allocator_of(3);
        // Declared after the allocator, so it is destroyed first and the lock is held again when
        // the allocator goes.
        py::gil_scoped_release unlocked;
        std::vector<nd::array> pieces;
        // Piece k holds 2k and 2k + 1, whichever way it is made, so the result is always 0 to 5.
        // With reads_through at 1, piece 0 comes through the allocator and pieces 1 and 2 from
        // elsewhere.
        for (int k = 0; k < 3; ++k) {
            const float first = static_cast<float>(2 * k);
            pieces.push_back(k < c.reads_through ? read_rows(*allocator, 1, first) : rows_elsewhere(1, first));
        }
        const nd::array result = stacked(pieces);
        ASSERT_EQ(allocator->settle(result), c.expected);
        if (c.expected == settled::in_array) {
            const auto* values = reinterpret_cast<const float*>(allocator->buffer().data());
            EXPECT_EQ(std::vector<float>(values, values + 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));
        }
    }
}

TEST(numpy_allocator, requests_that_are_not_rows_of_the_array_get_memory_of_their_own)
{
    struct request_case {
        const char* name;
        std::uint64_t bytes;
        nd::dtype dtype;
        icm::shape shape;
    };
    // Each case breaks one condition for a request on the array of three float32[2] rows, 24 bytes
    // in all. The last asks for one row, which takes 8 bytes, but names 4.
    const std::vector<request_case> cases = {
        {"another dtype", 8, nd::dtype::int32, icm::shape{1, 2}},
        {"another row shape", 12, nd::dtype::float32, icm::shape{1, 3}},
        {"more rows than are left", 32, nd::dtype::float32, icm::shape{4, 2}},
        {"a byte count that is not the rows'", 4, nd::dtype::float32, icm::shape{1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto allocator = allocator_of(3);
        py::gil_scoped_release unlocked;
        const auto array_memory = allocator->buffer();
        auto block = allocator->allocate(c.bytes, c.dtype, c.shape);
        EXPECT_EQ(block.length, c.bytes);
        // Outside the array means before its first byte or at or past its end; the block must
        // still have the full length asked for.
        EXPECT_TRUE(block.data < array_memory.data() || block.data >= array_memory.data() + array_memory.size());
        // Once a read went elsewhere, the rows read into the array may not
        // lie where they belong.
        EXPECT_EQ(allocator->settle(rows_elsewhere(3, 0)), settled::needs_other_array);
    }
}

TEST(numpy_allocator, results_of_another_dtype_or_shape_or_ragged_rows_do_not_fit)
{
    // One allocator expects two rows of two values, the other just two numbers; the second is
    // needed for the missing row at the end.
    auto allocator = allocator_of(2);
    auto numbers = py_core::numpy_allocator::make(nd::dtype::float32, icm::shape{2});
    icm::vector<nd::array> ragged;
    ragged.push_back(rows_elsewhere(1, 0)[0]);
    ragged.push_back(nd::impl::make_vector_array_with_shape<float>(icm::vector<float>{1, 2, 3}, icm::shape{3}));
    icm::vector<nd::array> uniform;
    uniform.push_back(rows_elsewhere(1, 0)[0]);
    uniform.push_back(rows_elsewhere(1, 2)[0]);
    py::gil_scoped_release unlocked;
    // Three rows against two, then float64 against float32, an empty array and rows of lengths 2
    // and 3. None of these refusals spoils the allocator: the uniform rows are settled into the
    // same one afterwards.
    EXPECT_EQ(allocator->settle(rows_elsewhere(3, 0)), settled::not_fitting);
    EXPECT_EQ(allocator->settle(
                  nd::impl::make_vector_array_with_shape<double>(icm::vector<double>{1, 2, 3, 4}, icm::shape{2, 2})),
              settled::not_fitting);
    EXPECT_EQ(allocator->settle(nd::array()), settled::not_fitting);
    EXPECT_EQ(allocator->settle(nd::impl::make_dynamic_array(std::move(ragged))), settled::not_fitting);
    // Rows of one shape evaluate to one array of the allocator's shape.
    EXPECT_EQ(allocator->settle(nd::impl::make_dynamic_array(std::move(uniform))), settled::in_array);

    // A missing row has the shape of a number and no number to copy.
    icm::vector<nd::array> with_missing;
    with_missing.push_back(nd::array(1.5f));
    with_missing.push_back(nd::impl::make_none_array(0, nd::dtype::float32));
    EXPECT_EQ(numbers->settle(nd::impl::make_dynamic_array(std::move(with_missing))), settled::not_fitting);
}

// A refusal is a null pointer, not an exception, so callers must test the result before using it.
// The extent -1 stands for an open dimension, for which no array size can be computed.
TEST(numpy_allocator, dtypes_without_a_numpy_twin_and_open_shapes_make_no_allocator)
{
    EXPECT_EQ(py_core::numpy_allocator::make(nd::dtype::str, icm::shape{2}), nullptr);
    EXPECT_EQ(py_core::numpy_allocator::make(nd::dtype::int128, icm::shape{2}), nullptr);
    EXPECT_EQ(py_core::numpy_allocator::make(nd::dtype::float32, icm::shape{2, -1}), nullptr);
    EXPECT_NE(py_core::numpy_allocator::make(nd::dtype::float16, icm::shape{2, 3}), nullptr);
}

TEST(numpy_allocator, the_array_outlives_the_allocator_and_the_read_rows)
{
    py::array array;
    {
        auto allocator = allocator_of(2);
        nd::array rows;
        {
            py::gil_scoped_release unlocked;
            rows = read_rows(*allocator, 2, 7);
            ASSERT_EQ(allocator->settle(rows), settled::in_array);
        }
        // Fetched while the lock is held, and kept in the outer scope: after the block it is the
        // only owner left, and must still read 7 to 10.
        array = allocator->array();
        // The thread below needs the interpreter lock, so holding it across the join would block
        // both threads for good.
        py::gil_scoped_release unlocked;
        // The last native owners go on another thread, which takes the
        // interpreter lock to drop the array's reference.
        std::thread([a = std::move(allocator), r = std::move(rows)]() mutable {
            r = nd::array();
            a.reset();
        }).join();
    }
    EXPECT_EQ(numpy_text(array), "[[7.0, 8.0], [9.0, 10.0]]");
}

TEST(numpy_allocator, concurrent_requests_get_disjoint_blocks_that_fill_the_array)
{
    constexpr int threads = 4;
    constexpr int per_thread = 64;
    auto allocator = allocator_of(threads * per_thread);
    // Sized before the threads start, and each worker appends only to its own list, so the lists
    // need no lock.
    std::vector<std::vector<nd::destination_block>> blocks(threads);
    {
        py::gil_scoped_release unlocked;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int k = 0; k < per_thread; ++k) {
                    blocks[static_cast<std::size_t>(t)].push_back(
                        allocator->allocate(8, nd::dtype::float32, icm::shape{1, 2}));
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
    }
    std::vector<const std::uint8_t*> starts;
    for (auto& list : blocks) {
        for (auto& block : list) {
            starts.push_back(block.data);
        }
    }
    // Which thread got which block is left open. Once sorted, the 256 starts must be 0, 8, 16 and
    // so on up to 2040 bytes from the base; an overlap or a gap would shift one of them.
    std::sort(starts.begin(), starts.end());
    const auto* base = allocator->buffer().data();
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(threads * per_thread));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i], base + i * 8);
    }
    blocks.clear();
}
