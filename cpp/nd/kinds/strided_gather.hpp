#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace nd::impl {

// One dimension of a strided view over a contiguous row-major source: view
// position p of the dimension is source position start + p * step.
// `source_stride` counts the source elements per position of the dimension
// (the product of the source extents after it), `view_stride` the view
// elements (the product of the view extents after it).
struct strided_axis {
    std::int64_t extent = 0;
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::int64_t source_stride = 1;
    std::int64_t view_stride = 1;
};

// Copies the view's elements, in row-major view order, from the source to the
// destination, starting at dimension d with the given bases. Every selected
// position must lie inside the source. The last dimension is a plain loop
// (a copy of one run when its step is 1), so the inner copy vectorises for
// the fixed-width element types.
template <typename T>
void strided_gather(std::span<const strided_axis> axes, const T* source, T* destination, std::size_t d = 0)
{
    if (d >= axes.size()) {
        return;
    }
    const strided_axis& a = axes[d];
    if (d + 1 == axes.size()) {
        const T* from = source + a.start;
        if (a.step == 1) {
            for (std::int64_t i = 0; i < a.extent; ++i) {
                destination[i] = from[i];
            }
            return;
        }
        for (std::int64_t i = 0; i < a.extent; ++i) {
            destination[i] = from[i * a.step];
        }
        return;
    }
    for (std::int64_t i = 0; i < a.extent; ++i) {
        strided_gather(axes, source + (a.start + i * a.step) * a.source_stride, destination + i * a.view_stride, d + 1);
    }
}

// The source offset of the view element with flat index `index`, or nothing
// when the index lies outside the view. Steps straight to the position in
// each dimension, the same offset the gather reads that element from.
inline std::optional<std::int64_t> strided_offset(std::span<const strided_axis> axes, std::int64_t index)
{
    if (axes.empty()) {
        return index;
    }
    std::int64_t offset = 0;
    std::int64_t rest = index;
    for (std::size_t d = 0; d < axes.size(); ++d) {
        const strided_axis& a = axes[d];
        if (rest < 0 || a.extent <= 0 || a.view_stride <= 0) {
            return std::nullopt;
        }
        const std::int64_t p = rest / a.view_stride;
        if (p >= a.extent) {
            return std::nullopt;
        }
        rest -= p * a.view_stride;
        offset += (a.start + p * a.step) * a.source_stride;
    }
    return offset;
}

} // namespace nd::impl
