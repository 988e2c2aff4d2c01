#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace http {

// Stores a response body into caller memory as it arrives, contiguously from
// the first byte, and never at or past the end of that memory. It owns
// nothing: the memory belongs to the caller and outlives the one transfer
// that feeds it. Used by one thread, the one that performs the transfer.
class download_sink {
public:
    explicit download_sink(std::span<std::uint8_t> destination) noexcept : destination_(destination) {}

    // Copies what fits of `chunk`. False when the chunk did not fit whole:
    // the destination is then full and the transfer is to stop.
    bool take(std::string_view chunk) noexcept;

    // Bytes stored so far.
    std::uint64_t stored() const noexcept { return stored_; }
    bool full() const noexcept { return stored_ == destination_.size(); }
    // True once a chunk was cut: the body was longer than the destination.
    bool overflowed() const noexcept { return overflowed_; }

private:
    std::span<std::uint8_t> destination_;
    std::uint64_t stored_ = 0;
    bool overflowed_ = false;
};

} // namespace http
