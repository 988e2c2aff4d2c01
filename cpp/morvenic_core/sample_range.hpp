#pragma once

#include <cstddef>
#include <cstdint>

#include "icm/index_mapping.hpp"
#include "morvenic_core/batch.hpp"

namespace morvenic_core {

// The rows of one batch on which a compiled expression is evaluated, each
// given by its index within the batch. The range does not own the batch,
// which must outlive every use of the range.
struct sample_range {
    const ::morvenic_core::batch* batch = nullptr;
    icm::index_mapping_t<long> indices;

    // The rows [start, end) of the batch, step 1.
    static sample_range slice(const ::morvenic_core::batch& source, std::int64_t start, std::int64_t end);

    [[nodiscard]] std::size_t size() const noexcept { return indices.size(); }
    // The k-th selected row's index within the batch; k < size().
    [[nodiscard]] std::int64_t row(std::size_t k) const noexcept { return indices[k]; }
    // The k-th selected row's position among all rows being read: the
    // batch's offset plus its index within the batch; k < size().
    [[nodiscard]] std::int64_t position(std::size_t k) const noexcept { return batch->offset + indices[k]; }
};

} // namespace morvenic_core
