#include "base/zeroed_buffer.hpp"

namespace base {

byte_vector make_zeroed_buffer(std::size_t n)
{
    return byte_vector(n); // value-initialised: every byte is zero
}

} // namespace base
