#pragma once

#include <cstdint>

#include "icm/vector.hpp"

namespace codecs {

// Owned bytes produced by the codecs.
using byte_vector = icm::vector<std::uint8_t>;

} // namespace codecs
