#pragma once

#include <cstdint>
#include <iosfwd>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// Writes one array as an array stream: the constructor writes the header at
// once (little-endian, no padding: a 32-bit 2, the dynamic-shape byte, the
// byte 8, the 64-bit extent count, the extents as 64-bit values, the dtype
// byte and the 64-bit element count, the product of the extents), append()
// then writes rows and finish() checks that every element was written. This
// is also the layout of an array file. The stream is not owned and not
// closed; the caller keeps it open and examines its state for write errors.
// One caller at a time.
class array_stream_writer {
public:
    array_stream_writer(icm::shape shape, nd::dtype d, std::uint8_t dynamic, std::ostream& stream);

    // Appends the element bytes of a's rows, each of which must have the shape
    // of one row of the target; a scalar is the whole value of a target
    // without extents. The stream is flushed when a has no rows. Throws
    // nd::invalid_operation for an array of another dtype (nothing written), a
    // row of another shape (the earlier rows of the call are written), more
    // elements than the target holds (the offending row is written first) and
    // rows without stored data ("Null array" for a null row).
    void append(const nd::array& a);

    // Throws nd::invalid_operation "The data was not fully written. Expected
    // - {total} bytes, written - {written} bytes." (both count elements)
    // unless every element was written.
    void finish() const;

    [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

private:
    std::ostream& stream_;
    icm::shape shape_;
    std::uint64_t written_ = 0;
    std::uint64_t total_;
    nd::dtype dtype_;
    std::uint8_t dynamic_;
};

} // namespace nd
