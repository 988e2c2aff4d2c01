#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "icm/shape.hpp"

namespace icm {

// A read-only table of per-sample shapes kept in a shared word buffer (a
// stored chunk's shape table). Each row is `width` words: the width - 1
// extents of a run of consecutive samples sharing one shape, then the index
// of the run's last sample. Rows are sorted by that index.
template <typename W>
    requires std::is_unsigned_v<W>
class shape_array {
public:
    shape_array() noexcept = default;
    shape_array(std::shared_ptr<const void> owner, const W* words, std::size_t word_count, std::size_t width) noexcept
        : owner_(std::move(owner))
        , words_(words)
        , word_count_(word_count)
        , width_(width)
    {
    }

    [[nodiscard]] std::size_t width() const noexcept { return width_; }
    [[nodiscard]] std::size_t row_count() const noexcept { return width_ == 0 ? 0 : word_count_ / width_; }
    [[nodiscard]] const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

    // Number of samples the table describes: the last row's index + 1.
    [[nodiscard]] std::uint64_t sample_count() const noexcept
    {
        const auto rows = row_count();
        return rows == 0 ? 0 : static_cast<std::uint64_t>(last_index(rows - 1)) + 1;
    }

    // The shape of sample i (i below sample_count()): the first row whose
    // last index is not below i.
    [[nodiscard]] icm::shape shape_of(W i) const
    {
        std::size_t lo = 0;
        std::size_t n = row_count();
        while (n > 0) {
            const std::size_t half = n / 2;
            const std::size_t mid = lo + half;
            if (last_index(mid) < i) {
                lo = mid + 1;
                n = n - half - 1;
            } else {
                n = half;
            }
        }
        return icm::shape(std::span<const W>(words_ + lo * width_, width_ - 1));
    }

private:
    [[nodiscard]] W last_index(std::size_t row) const noexcept { return words_[row * width_ + width_ - 1]; }

    std::shared_ptr<const void> owner_;
    const W* words_ = nullptr;
    std::size_t word_count_ = 0;
    std::size_t width_ = 0;
};

} // namespace icm
