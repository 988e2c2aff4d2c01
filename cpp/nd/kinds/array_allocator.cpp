#include "nd/kinds/array_allocator.hpp"

#include <algorithm>

#include "nd/kinds/buffer_array.hpp"

namespace nd {

array_allocator::~array_allocator() = default;

nd::array wrap_read_block(array_allocator& allocator, destination_block&& block, nd::dtype dtype,
                          const icm::shape& shape)
{
    if (dtype == nd::dtype::boolean && block.data != nullptr) {
        // Only the elements of the shape were read: a longer block's tail is
        // not the read's.
        const auto elements = static_cast<std::uint64_t>(shape.volume());
        const auto filled = std::min<std::uint64_t>(block.length, elements);
        impl::make_bool_bytes_sound(std::span<std::uint8_t>(block.data, static_cast<std::size_t>(filled)));
    }
    return allocator.wrap(std::move(block), dtype, shape);
}

} // namespace nd
