#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/download_sink.hpp"

namespace storage {

// Keeps, of the answer to a ranged GET, exactly the bytes of the range that
// was asked for. A 206 answer carries the range itself; any other success
// (a server that ignores Range answers 200 with the whole resource) carries
// the resource from its first byte, so the bytes before the range's start
// are skipped. Nothing past the range is kept, and the transfer is ended as
// soon as the range is complete. Error and redirect answers keep nothing.
// Used by the one thread that performs the transfer.
class http_range_body {
public:
    // Into owned memory; `wanted` is the range's length, or empty for a range
    // that runs to the end of the resource.
    http_range_body(std::int64_t start, std::optional<std::uint64_t> wanted);
    // Into caller memory, which the range is to fill exactly.
    http_range_body(std::int64_t start, std::span<std::uint8_t> destination);

    // One chunk of the body of an answer with `status`; false ends the
    // transfer.
    bool take(std::int32_t status, std::string_view chunk);

    // Bytes kept so far.
    std::uint64_t kept() const noexcept;
    // Whether the answer with `status` held the whole range: false when a
    // bounded range got fewer bytes than it asked for, or when a
    // whole-resource answer ended before the range's start.
    bool complete(std::int32_t status) const noexcept;
    // The bytes kept in owned memory.
    std::string& owned() noexcept { return owned_; }

private:
    std::uint64_t skip_ = 0;
    bool started_ = false;
    std::optional<std::uint64_t> wanted_;
    std::optional<http::download_sink> sink_;
    std::string owned_;
};

} // namespace storage
