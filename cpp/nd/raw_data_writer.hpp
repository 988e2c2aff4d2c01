#pragma once

#include <cstdint>
#include <iosfwd>

#include "icm/shape.hpp"
#include "nd/array.hpp"
#include "nd/dtype.hpp"

namespace nd {

// Streams the element bytes of one stored array file: the constructor writes
// the header (a 32-bit 2, the dynamic-shape flag byte, the byte 8, the extent
// count and the extents as 64-bit values, the dtype byte, the 64-bit element
// count; little-endian), then write() appends arrays row by row and finish()
// checks that the header's element count was reached. The stream is not
// owned and not closed. One caller at a time.
class raw_data_writer {
public:
    raw_data_writer(std::ostream& out, icm::shape shape, nd::dtype d, std::uint8_t dynamic_shape);

    // Appends the stored bytes of a's rows, each of which must have the shape
    // of one row of the target; a scalar is the whole value of a target
    // without extents. Throws nd::invalid_operation for an array of another
    // dtype (nothing written), a row of another shape (the earlier rows of
    // the call are written), more elements than the target holds (the
    // offending row is written first) and rows without stored data.
    void write(const nd::array& a);

    // Throws nd::invalid_operation "The data was not fully written. Expected
    // - {total} bytes, written - {written} bytes." (both count elements)
    // unless every element was written.
    void finish() const;

private:
    std::ostream& out_;
    icm::shape shape_;
    std::int64_t written_ = 0;
    std::int64_t total_;
    nd::dtype dtype_;
    std::uint8_t dynamic_shape_;
};

} // namespace nd
