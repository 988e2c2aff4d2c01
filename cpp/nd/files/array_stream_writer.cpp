/*
 * Writes the header of an array stream on construction and then the raw element bytes of the rows
 * handed to append. Nothing is patched afterwards, so shape and total must be known up front.
 * written_ counts elements across the append calls, and finish compares it with the total
 * announced in the header. Write errors stay in the stream's own state and are not looked at here.
 */
#include "nd/files/array_stream_writer.hpp"

#include <bit>
#include <ostream>
#include <span>
#include <string>

#include <fmt/format.h>

#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

// put copies a value's bytes as they lie in memory, which gives the layout's byte order only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "array streams are written little-endian");

template <typename T>
void put(std::ostream& out, T value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

void put_bytes(std::ostream& out, std::span<const std::uint8_t> bytes)
{
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same form (no extents, inline, shared vector, dynamic) and extents.
bool same_shape(const icm::shape& a, const icm::shape& b)
{
    return a.is_dynamic() == b.is_dynamic() && a.size() == b.size() && a == b;
}

} // namespace

array_stream_writer::array_stream_writer(icm::shape shape, nd::dtype d, std::uint8_t dynamic, std::ostream& stream)
    : stream_(stream)
    , shape_(std::move(shape))
    , total_(static_cast<std::uint64_t>(shape_.volume()))
    , dtype_(d)
    , dynamic_(dynamic)
{
    put<std::uint32_t>(stream_, 2);
    put<std::uint8_t>(stream_, dynamic_);
    put<std::uint8_t>(stream_, 8);
    put<std::uint64_t>(stream_, shape_.size());
    stream_.write(reinterpret_cast<const char*>(shape_.data()),
                  static_cast<std::streamsize>(shape_.size() * sizeof(std::int64_t)));
    put<std::uint8_t>(stream_, to_code(dtype_));
    put<std::uint64_t>(stream_, total_);
}

void array_stream_writer::append(const nd::array& a)
{
    if (a.dtype() != dtype_) {
        throw invalid_operation(fmt::format("Can't write an array of dtype {} into an array of dtype {}.",
                                            dtype_name(a.dtype()), dtype_name(dtype_)));
    }
    const icm::shape s = a.shape();
    if (s.empty() && !s.is_dynamic()) {
        if (!shape_.empty()) {
            throw invalid_operation("Can't write scalar as sub-array of the multidimensional array.");
        }
        if (written_ != 0) {
            throw invalid_operation("Trying to write more data, than the actual array requires.");
        }
        put_bytes(stream_, a.data());
        written_ = 1;
        return;
    }
    const std::int64_t n = s.is_dynamic() ? 0 : s[0];
    if (n <= 0) {
        stream_.flush();
        return;
    }
    // The leading extent is dropped: for a target of shape {10, 3, 2} a row has shape {3, 2} and
    // adds 6 to written_.
    const icm::shape row_shape = icm::shape::from_range(shape_.begin() + (shape_.empty() ? 0 : 1), shape_.end());
    for (std::int64_t i = 0; i < n; ++i) {
        const nd::array r = a[static_cast<std::uint64_t>(i)];
        const icm::shape rs = r.shape();
        // Checked before the row's bytes go out, so a mismatch at row 2 leaves rows 0 and 1 both
        // in the stream and in written_.
        if (!same_shape(rs, row_shape)) {
            throw invalid_operation("Shape mismatch of the sub array and main array during write.");
        }
        put_bytes(stream_, r.data());
        written_ += static_cast<std::uint64_t>(rs.volume());
        if (written_ > total_) {
            throw invalid_operation("Trying to write more data, than the actual array requires.");
        }
    }
}

void array_stream_writer::finish() const
{
    // A target of shape {4, 3} given only three rows ends with 9 against 12 and fails here.
    if (written_ != total_) {
        throw invalid_operation(
            fmt::format("The data was not fully written. Expected - {} bytes, written - {} bytes.", total_, written_));
    }
}

} // namespace nd
