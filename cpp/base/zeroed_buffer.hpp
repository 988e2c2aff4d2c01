#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/container/vector.hpp>

#include "base/mimalloc_allocator.hpp"

namespace base {

// The system's byte vector (the same type as `icm::vector<std::uint8_t>`).
using byte_vector = boost::container::vector<std::uint8_t, mimalloc_allocator<std::uint8_t>>;

// A vector of n zero bytes; an allocation failure throws `std::bad_alloc`.
byte_vector make_zeroed_buffer(std::size_t n);

} // namespace base
