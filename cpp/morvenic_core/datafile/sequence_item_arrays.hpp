#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "chunk_format/header.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// Building the results of sequence chunk reads from their items.
namespace chunk_format::impl {

// The items [first, end) of sequence s, or chunk_corrupted when the chunk's
// `items` do not hold them.
std::pair<std::uint32_t, std::uint32_t> sequence_items(const sequence_run_table& sequences, std::uint64_t items,
                                                       std::int32_t s);

// Item j of sequence s; chunk_corrupted when the sequence has no item j.
std::uint64_t sequence_item(const sequence_run_table& sequences, std::uint64_t items, std::int32_t s, std::int32_t j);

// The items of one sequence, or the sequences of a chunk, as one array whose
// first index runs over them (uint8 of one dimension when there are none).
nd::array stack_arrays(icm::vector<nd::array>&& arrays);
async::promise<nd::array> stack_when_all(std::vector<async::promise<nd::array>>&& parts);

// The decoded items of one sequence as stack_arrays stacks them, except that
// a sequence without items is an empty one-dimensional array of the column's
// dtype, as it was written, rather than uint8.
nd::array stack_items(icm::vector<nd::array>&& items, nd::dtype dtype);
async::promise<nd::array> stack_items_when_all(std::vector<async::promise<nd::array>>&& items, nd::dtype dtype);

// The shape-only answer for items [first, end) of a chunk: when they all have
// one shape, one empty array of shape (items, item extents...), so that a
// sequence of fixed-shape items reports the shape its value has; otherwise
// one shape-only array per item, as a list. No items give the empty list.
nd::array sequence_shape(const shape_table& shapes, std::uint32_t first, std::uint32_t end, nd::dtype dtype);

// Item bytes decoded by the sample compression, one background task each.
async::promise<nd::array> decode_item(nd::array stored, icm::shape shape, nd::dtype dtype, std::uint8_t compression,
                                      std::int32_t priority);

} // namespace chunk_format::impl
