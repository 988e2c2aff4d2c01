/*
 * Reads a credentials index in place: assign checks the bytes and finds the entries behind the
 * version text, and the lookups decode them on demand.
 */
#include "vek/creds_encoder.hpp"

#include <cstring>

#include "vek/errors.hpp"

namespace vek {

void creds_encoder::assign(base::read_buffer bytes)
{
    const std::uint8_t* entries = nullptr;
    std::uint64_t count = 0;
    if (!bytes.empty()) {
        // The first byte is the length of the version text. With 5 there and 24 bytes in all,
        // entries start at 6, and the 18 bytes left hold two.
        const std::uint64_t start = 1 + std::uint64_t{bytes[0]};
        if (start > bytes.size()) {
            throw dataset_corrupted("credentials index is truncated");
        }
        count = (bytes.size() - start) / 8;
        if (count > UINT32_MAX) {
            throw dataset_corrupted("credentials index is too large");
        }
        entries = bytes.data() + start;
    }
    bytes_ = std::move(bytes);
    entries_ = entries;
    count_ = static_cast<std::uint32_t>(count);
}

std::uint32_t creds_encoder::key_number(std::uint32_t entry) const noexcept
{
    std::uint32_t value = 0;
    // Entries follow a text of arbitrary length, so they may be unaligned and are copied out.
    std::memcpy(&value, entries_ + 8 * std::uint64_t{entry}, sizeof value);
    return value;
}

std::uint32_t creds_encoder::last_row(std::uint32_t entry) const noexcept
{
    std::uint32_t value = 0;
    std::memcpy(&value, entries_ + 8 * std::uint64_t{entry} + 4, sizeof value);
    return value;
}

std::uint32_t creds_encoder::key_number_for_row(std::int64_t row) const noexcept
{
    if (count_ == 0) {
        return 0;
    }
    // The search needs ascending last rows. With 4 and 9, row 5 finds entry 1, and row 12 ends at
    // 2 and falls back to entry 1.
    std::uint32_t low = 0;
    std::uint32_t high = count_;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        if (static_cast<std::int64_t>(last_row(mid)) < row) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return key_number(low == count_ ? count_ - 1 : low);
}

} // namespace vek
