#pragma once

#include <cstdint>
#include <optional>

#include "nd/values/array.hpp"

namespace nd {

namespace impl {
struct window_source;
} // namespace impl

// Windows of consecutive rows of one contiguous array of numbers, such as
// the batches cut from one read of several batches' rows. Every window
// holds the array through one shared source, counted by the windows
// themselves, and keeps its first row and row count by value: a window is
// stored inside its nd::array, so that cutting and freeing one allocates
// and frees nothing. The source (and the array it keeps) goes with the
// last window, on whichever thread lets it go.
//
// A window is a contiguous array of the source's dtype and rank whose rows
// are the source's rows [first, first + count); its range is another
// window of the same source.
class row_windows {
public:
    // Nothing when `whole` is not a contiguous array of fixed-width numbers
    // with at least one dimension, or has more rows than a window counts
    // (2^32 - 1): such arrays are cut with nd::range instead.
    static std::optional<row_windows> of(const nd::array& whole);

    row_windows(const row_windows& other) noexcept;
    row_windows& operator=(const row_windows& other) noexcept;
    ~row_windows();

    // Rows [start, stop) of the source; throws nd::index_out_of_bounds past
    // its rows or when start > stop.
    [[nodiscard]] nd::array window(std::uint64_t start, std::uint64_t stop) const;

private:
    explicit row_windows(impl::window_source* source) noexcept : source_(source) {}

    impl::window_source* source_;
};

} // namespace nd
