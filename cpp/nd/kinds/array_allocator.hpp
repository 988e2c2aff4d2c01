#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic_core {
class datafile_reader;
} // namespace morvenic_core

namespace nd {

// Memory a caller hands out for one read to land in.
struct destination_block {
    std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    // Keeps the memory alive.
    std::shared_ptr<void> owner;
};

// Lets a caller have datafile reads land directly in memory it owns. A
// reader that has one asks it for a block before the read and asks it to
// wrap the filled block afterwards; a reader without one allocates its own.
class array_allocator {
public:
    array_allocator() = default;
    array_allocator(const array_allocator&) = delete;
    array_allocator& operator=(const array_allocator&) = delete;
    virtual ~array_allocator();

    // A block of `bytes` bytes for a read of fixed-shape elements.
    virtual destination_block allocate(std::uint64_t bytes, nd::dtype dtype, const icm::shape& shape) = 0;
    // The array over a block filled by the read.
    virtual nd::array wrap(destination_block&& block, nd::dtype dtype, const icm::shape& shape) = 0;

    // True when ranged string reads of rows [start, end) of `reader` should
    // go through this allocator.
    virtual bool accepts_range(const morvenic_core::datafile_reader& reader, std::int32_t start, std::int32_t end) = 0;
    // A block for `rows` strings of `total_bytes` bytes together, whose
    // sizes are `row_bytes`; a block of length 0 declines.
    virtual destination_block allocate_strings(std::uint64_t rows, std::uint64_t total_bytes,
                                               std::span<const std::uint32_t> row_bytes) = 0;
    // The array of the strings in a filled block, stored back to back.
    virtual nd::array wrap_strings(destination_block&& block, std::uint64_t rows,
                                   std::span<const std::uint32_t> row_bytes) = 0;
};

// The allocator's array over a block that a read filled from storage. Bool
// bytes other than 0 and 1 are made 1 in the block itself first (the shape's
// elements of it), so that the
// caller's memory holds sound values as well as the array.
nd::array wrap_read_block(array_allocator& allocator, destination_block&& block, nd::dtype dtype,
                          const icm::shape& shape);

} // namespace nd
