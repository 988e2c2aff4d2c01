#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace storage {

// How a read is queued and how a whole-object read holds its bytes.
struct fetch_options {
    static constexpr std::int32_t no_preference = std::numeric_limits<std::int32_t>::max();
    // 0: bytes copied into owned memory; 1: local files are mapped; 2: a
    // local file that never changes once written (a datafile) is served from
    // the process's shared mapping of it (`storage::shared_mapping_view`),
    // and copied where it cannot be; every other reader copies.
    static constexpr std::uint8_t copy_policy = 0;
    static constexpr std::uint8_t map_policy = 1;
    static constexpr std::uint8_t shared_mapping_policy = 2;

    std::int32_t priority = no_preference;
    std::uint8_t memory_policy = copy_policy;
    // For `download_into`: kept alive for as long as bytes may still be
    // written to the destination. A caller that cancels the read, or stops
    // waiting because another read failed, may otherwise free the memory
    // while a worker or the kernel is still filling it.
    std::shared_ptr<const void> destination_owner{};
};

} // namespace storage
