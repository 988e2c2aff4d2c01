#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "nd/values/array.hpp"

namespace heimdall {

// A column that may serve the values of listed rows at once on the calling
// thread, without a request: views over it read scattered rows this way.
class rows_read_now {
public:
    rows_read_now() = default;
    rows_read_now(const rows_read_now&) = delete;
    rows_read_now& operator=(const rows_read_now&) = delete;
    virtual ~rows_read_now() = default;

    // The values of the rows at `positions` (each below the row count), in
    // that order: `single`, the one row's value; else the rows stacked along
    // a new first dimension. Nothing when the rows cannot be served at once:
    // they are then requested the usual way.
    virtual std::optional<nd::array> read_rows_now(std::span<const std::uint64_t> positions, bool single) = 0;
};

} // namespace heimdall
