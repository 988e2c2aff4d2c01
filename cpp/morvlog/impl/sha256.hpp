/*
 * Declares the 32-byte SHA-256 digest, which throws when the computation fails.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvlog::impl {

std::array<std::uint8_t, 32> sha256(std::string_view data);

} // namespace morvlog::impl
