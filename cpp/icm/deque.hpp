#pragma once

#include <boost/container/deque.hpp>

#include "base/mimalloc_allocator.hpp"

namespace icm {

// The double-ended queue of the system's own containers. Unlike
// std::deque, an empty one holds no storage: constructing, moving or
// exchanging an empty queue allocates nothing, which matters for the
// queues a column builds and moves on every commit.
template <typename T>
using deque = boost::container::deque<T, base::mimalloc_allocator<T>>;

} // namespace icm
