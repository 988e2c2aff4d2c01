#pragma once

#include <cstdint>

namespace morvenic {

// When a writable container builds index blocks after a commit.
enum class indexing_mode : std::uint32_t {
    always = 0,
    automatic = 1,
    off = 2,
};

// Whether the light compaction runs after a commit.
enum class compaction_mode : std::uint32_t {
    automatic = 0,
    off = 1,
};

} // namespace morvenic
