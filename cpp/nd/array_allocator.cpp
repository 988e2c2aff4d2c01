#include "nd/array_allocator.hpp"

namespace nd {

array_allocator::~array_allocator() = default;

} // namespace nd
