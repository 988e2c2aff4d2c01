/*
 * Makes buffers that share ownership of their bytes: a copy fills a new allocation, while a
 * subrange points into the existing one.
 */
#include "base/read_buffer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/exception.hpp"

namespace base {

read_buffer read_buffer::copy_of(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) {
        return {};
    }
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    // Read before `copy` is moved from, because the order of argument evaluation is unspecified.
    const auto* data = copy.get();
    return read_buffer(data, bytes.size(), std::move(copy));
}

read_buffer read_buffer::copy_of(std::string_view bytes)
{
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

read_buffer read_buffer::subspan(std::size_t first, std::size_t last) const
{
    if (first > last || last > size_) {
        throw exception(
            fmt::format("Buffer range [{}, {}) is out of bounds of a buffer of {} bytes.", first, last, size_));
    }
    // An empty default buffer passes the check only as [0, 0) and stays null.
    return read_buffer(data_ == nullptr ? nullptr : data_ + first, last - first, owner_);
}

} // namespace base
