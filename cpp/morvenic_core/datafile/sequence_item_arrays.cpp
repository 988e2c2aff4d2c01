/*
 * Turns sequence and item indices into checked item ranges, and joins per-item arrays into the
 * array a read returns. The full and the partial chunk reader share these helpers, so both report
 * the same errors and shapes. Ranges come from the sequence table, are checked against the item
 * count, then drive per-item work whose results are stacked either at once or when their promises
 * complete. No state is kept between calls.
 */
#include "morvenic_core/datafile/sequence_item_arrays.hpp"

#include <span>
#include <string>

#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "chunk_format/decode_sample_task.hpp"
#include "chunk_format/exception.hpp"
#include "morvenic_core/datafile/chunk_reader_support.hpp"
#include "morvenic_core/datafile/sequence_chunk_layout.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"

namespace chunk_format::impl {

std::pair<std::uint32_t, std::uint32_t> sequence_items(const sequence_run_table& sequences, std::uint64_t items,
                                                       std::int32_t s)
{
    const auto range = items_of(sequences, s);
    // items_of adds in 32 bits, so the first test catches a wrapped end: start 4294967290 with
    // count 10 would end at 4. A sequence that no run holds arrives as [0, 0) and passes as an
    // empty one.
    if (range.second < range.first || range.second > items) {
        throw chunk_corrupted("sequence " + std::to_string(s) + " lies outside the chunk's " + std::to_string(items) +
                              " items");
    }
    return range;
}

std::uint64_t sequence_item(const sequence_run_table& sequences, std::uint64_t items, std::int32_t s, std::int32_t j)
{
    const auto [first, end] = sequence_items(sequences, items, s);
    // For the range [8, 10), j = 1 gives item 9 and j = 2 throws. An empty range refuses every j.
    if (j < 0 || std::uint64_t(j) >= std::uint64_t(end) - first) {
        throw chunk_corrupted("item " + std::to_string(j) + " is not an item of sequence " + std::to_string(s));
    }
    return std::uint64_t(first) + std::uint64_t(j);
}

nd::array stack_arrays(icm::vector<nd::array>&& arrays)
{
    return nd::impl::make_dynamic_array(std::move(arrays));
}

async::promise<nd::array> stack_when_all(std::vector<async::promise<nd::array>>&& parts)
{
    return async::when_all(std::move(parts))
        .then(
            [](std::vector<nd::array>&& values) {
                // when_all delivers a std::vector while the stacking functions take an
                // icm::vector, so the arrays are moved across one by one.
                icm::vector<nd::array> arrays(std::make_move_iterator(values.begin()),
                                              std::make_move_iterator(values.end()));
                return stack_arrays(std::move(arrays));
            },
            async::continuation_target::any_thread());
}

nd::array stack_items(icm::vector<nd::array>&& items, nd::dtype dtype)
{
    // Stacking nothing would lose the element type, so the dtype has to come from the caller.
    if (items.empty()) {
        return nd::make_empty_array(dtype, icm::shape{0});
    }
    return stack_arrays(std::move(items));
}

// Differs from stack_when_all only in its last step, which keeps the dtype for a sequence without
// items. The dtype is captured by value because the continuation can run after this call has
// returned.
async::promise<nd::array> stack_items_when_all(std::vector<async::promise<nd::array>>&& items, nd::dtype dtype)
{
    return async::when_all(std::move(items))
        .then(
            [dtype](std::vector<nd::array>&& values) {
                icm::vector<nd::array> arrays(std::make_move_iterator(values.begin()),
                                              std::make_move_iterator(values.end()));
                return stack_items(std::move(arrays), dtype);
            },
            async::continuation_target::any_thread());
}

nd::array sequence_shape(const shape_table& shapes, std::uint32_t first, std::uint32_t end, nd::dtype dtype)
{
    if (end > first && std::uint64_t(end) <= shapes.sample_count()) {
        const icm::shape item = shape_of_sample(shapes, first);
        // The combined shape has one dimension more than an item's, so items with 254 or more
        // dimensions are left to the list form below.
        bool uniform = item.ndim() < 254;
        for (std::uint64_t k = std::uint64_t(first) + 1; uniform && k < end; ++k) {
            uniform = shape_of_sample(shapes, k) == item;
        }
        if (uniform) {
            // Three items of shape [2, 5] give one array of shape [3, 2, 5].
            std::vector<std::int64_t> extents{std::int64_t(end - first)};
            extents.insert(extents.end(), item.begin(), item.end());
            return nd::make_empty_array(dtype, icm::shape(std::span<const std::int64_t>(extents)));
        }
    }
    icm::vector<nd::array> items;
    // Reached for mixed shapes and for no items. `end` must not be below `first`, or the unsigned
    // difference wraps; ranges from sequence_items keep to that.
    items.reserve(end - first);
    for (std::uint64_t k = first; k < end; ++k) {
        items.push_back(morvenic_core::impl::empty_sample_shape(shapes, k, dtype));
    }
    return stack_arrays(std::move(items));
}

async::promise<nd::array> decode_item(nd::array stored, icm::shape shape, nd::dtype dtype, std::uint8_t compression,
                                      std::int32_t priority)
{
    // Bytes and shape are moved into the task, so the decode does not depend on the caller's
    // variables.
    decode_sample_task task(std::move(stored), std::move(shape), nd::to_code(dtype), compression);
    return submit_decode_sample(async::general_bg_queue(), std::move(task), priority);
}

} // namespace chunk_format::impl
