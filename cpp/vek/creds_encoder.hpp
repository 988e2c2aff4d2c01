#pragma once

#include <cstdint>

#include "base/read_buffer.hpp"

namespace vek {

// The credentials index of a link tensor ("creds_index/unsharded"): entries
// of (credentials-key number, last row) viewed inside the file's bytes, which
// the encoder keeps alive. Key number 0 is the empty key; k ≥ 1 names the
// k-th credentials key of the dataset.
class creds_encoder {
public:
    creds_encoder() = default;

    // Replaces the bytes. A file shorter than its version text fails with
    // `vek::dataset_corrupted` and leaves the encoder as it was; a remainder
    // of fewer than 8 bytes is ignored.
    void assign(base::read_buffer bytes);

    std::uint32_t size() const noexcept { return count_; }
    std::uint32_t key_number(std::uint32_t entry) const noexcept;
    std::uint32_t last_row(std::uint32_t entry) const noexcept;

    // The key number that serves `row`: that of the first entry whose last
    // row is not below it; rows beyond the last entry take the last entry's
    // key, and an encoder without entries gives 0 (no credentials).
    std::uint32_t key_number_for_row(std::int64_t row) const noexcept;

private:
    base::read_buffer bytes_;
    const std::uint8_t* entries_ = nullptr;
    std::uint32_t count_ = 0;
};

} // namespace vek
