#pragma once

#include <boost/container/vector.hpp>

#include "base/mimalloc_allocator.hpp"

namespace icm {

// The growable vector of the system's own containers.
template <typename T>
using vector = boost::container::vector<T, base::mimalloc_allocator<T>>;

} // namespace icm
