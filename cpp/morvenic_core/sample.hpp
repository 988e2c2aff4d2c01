#pragma once

#include <cstdint>

#include "morvenic_core/batch.hpp"

namespace morvenic_core {

// One row of a batch, on which a per-row compiled expression is evaluated.
// The sample does not own the batch, which must outlive every use of it.
struct sample {
    const ::morvenic_core::batch* batch = nullptr;
    // The row's index within the batch.
    std::int32_t row = 0;

    // The value of column c at the row; c < the batch's column count.
    [[nodiscard]] nd::array value(std::size_t c) const
    {
        return batch->columns[c].data[static_cast<std::uint64_t>(row)];
    }
};

} // namespace morvenic_core
