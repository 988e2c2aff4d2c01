/*
 * Reads the serialised header that stands before the row data: a prefix, then tables of shapes,
 * element marks and offsets, with row counts and keys ahead of them in the columnar form.
 * parse_v2_header builds and cross-checks all tables and throws when they do not fit, while
 * locate_v2_row walks the same layout for one row and reports failure with an empty result. The
 * two must agree on the layout and on what they accept, so a change to one usually needs the other
 * changed. The remaining functions derive row counts and shapes from a parsed header.
 */
#include "morvenic_core/datafile/chunk_datafile_reader_v2_header.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "icm/bit_vector.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_source.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/empty_array.hpp"

namespace morvenic_core::impl {

namespace {

using format::byte_span;

// Compared with the dtype in the prefix. Together with the columnar flag it marks a body whose
// shapes, keys and offsets belong to columns; locate_v2_row turns down this dtype with or without
// the flag.
constexpr std::uint8_t object_code = 12;

[[noreturn]] void refuse(std::string what, std::int64_t offset)
{
    throw format::truncated_buffer(fmt::format("datafile header: {} at offset {}", what, offset));
}

// A u64 count followed by at least `width` bytes per element.
std::int64_t read_table_count(byte_span bytes, std::int64_t& pos, std::int64_t width)
{
    // The count is held against the bytes left before it is returned, so callers can size
    // containers by it without a corrupt count asking for enormous memory. `pos` moves only after
    // that check.
    auto [count, next] = format::read_count(bytes, pos);
    format::require_elements(bytes, next, count, width);
    pos = next;
    return count;
}

void read_u64_values(byte_span bytes, std::int64_t& pos, std::int64_t count, icm::vector<std::uint64_t>& out)
{
    // Checked before the resize, for the same reason, and it also keeps `count * 8` within range.
    format::require_elements(bytes, pos, count, 8);
    out.resize(static_cast<std::size_t>(count));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) {
        std::memcpy(out.data(), bytes.data() + pos, static_cast<std::size_t>(count) * 8);
    }
    pos += count * 8;
}

void read_bits(byte_span bytes, std::int64_t& pos, icm::bit_vector& out)
{
    auto [bits, next] = format::read_count(bytes, pos);
    const auto words = static_cast<std::int64_t>(icm::bit_vector::words_for(static_cast<std::size_t>(bits)));
    format::require_elements(bytes, next, words, 8);
    out = icm::bit_vector(static_cast<std::size_t>(bits));
    if (words > 0) {
        std::memcpy(out.data(), bytes.data() + next, static_cast<std::size_t>(words) * 8);
        // Bits past the count in the last word are cleared so that stray stored bits do not enter
        // the vector. For 70 bits there are 2 words and `used` is 6, so the mask 0x3F keeps bits
        // 64 to 69. When the count is a multiple of 64 the last word is full, and a mask built
        // from 0 would wipe it.
        const std::size_t used = static_cast<std::size_t>(bits) % 64;
        if (used != 0) {
            out.data()[words - 1] &= (std::uint64_t{1} << used) - 1;
        }
    }
    pos = next + words * 8;
}

// Headers before version 3 mark nested elements with one byte each.
void read_bit_bytes(byte_span bytes, std::int64_t& pos, icm::bit_vector& out)
{
    const std::int64_t count = read_table_count(bytes, pos, 1);
    out = icm::bit_vector(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        if (bytes[static_cast<std::size_t>(pos + i)] != 0) {
            out.set(static_cast<std::size_t>(i));
        }
    }
    pos += count;
}

void read_keys(byte_span bytes, std::int64_t& pos, nd::array_header& h)
{
    // One byte per key is a loose lower bound that limits the loop; each key's length, text and
    // dtype byte are checked again as they are read.
    const std::int64_t k = read_table_count(bytes, pos, 1);
    h.keys.clear();
    for (std::int64_t j = 0; j < k; ++j) {
        auto [length, next] = format::read_count(bytes, pos);
        format::require_elements(bytes, next, length, 1);
        nd::array_header::key_entry entry;
        entry.key.assign(reinterpret_cast<const char*>(bytes.data() + next), static_cast<std::size_t>(length));
        auto [key_dtype, after] = format::read_u8(bytes, next + length);
        entry.dtype = key_dtype;
        h.keys.push_back(std::move(entry));
        pos = after;
    }
}

void read_shapes(byte_span bytes, std::int64_t& pos, nd::array_header& h)
{
    // Even a shape without dimensions takes the 8 bytes of its own count, so this bound keeps the
    // reserve below in proportion to the bytes really present.
    const std::int64_t n = read_table_count(bytes, pos, 8);
    h.shapes.clear();
    h.shapes.reserve(static_cast<std::size_t>(n));
    // A header lists one shape per row, and a row has at most a few
    // dimensions: those extents are copied out on the stack, so that a
    // header of many rows costs no allocation per row.
    constexpr std::int64_t short_ndim = 4;
    icm::shape::extent_vector long_extents;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t ndim = read_table_count(bytes, pos, 8);
        std::int64_t short_extents[short_ndim];
        std::int64_t* extents = short_extents;
        // A shape of up to 4 dimensions uses the stack array; a longer one uses the vector, which
        // is declared outside the loop so that its storage can be reused by later long shapes.
        if (ndim > short_ndim) {
            long_extents.resize(static_cast<std::size_t>(ndim));
            extents = long_extents.data();
        }
        if (ndim > 0) {
            std::memcpy(extents, bytes.data() + pos, static_cast<std::size_t>(ndim) * 8);
        }
        pos += ndim * 8;
        h.shapes.emplace_back(std::span<const std::int64_t>(extents, static_cast<std::size_t>(ndim)));
    }
}

// The tables must describe one body whose element bytes lie, in order,
// inside the row data of the datafile.
void check_tables(const nd::array_header& h, bool columnar_body, std::uint64_t data_length)
{
    // The number of shapes is the yardstick for the other tables. It counts columns in a columnar
    // body and rows otherwise.
    const auto elements = static_cast<std::int64_t>(h.shapes.size());
    if (columnar_body) {
        if (static_cast<std::int64_t>(h.keys.size()) != elements) {
            refuse(fmt::format("{} keys for {} columns", h.keys.size(), elements), h.cursor);
        }
        if (h.version > 1 && static_cast<std::int64_t>(h.counts.size()) != h.count) {
            refuse(fmt::format("{} row counts for {} rows", h.counts.size(), h.count), h.cursor);
        }
    }
    if (static_cast<std::int64_t>(h.offsets.size()) != elements + 1) {
        refuse(fmt::format("{} offsets for {} elements", h.offsets.size(), elements), h.cursor);
    }
    // Marks may run longer than the elements but not shorter, since they are looked up by element
    // index. Null marks are required from version 3 on, as earlier headers do not store them.
    if (static_cast<std::int64_t>(h.nested.size()) < elements ||
        (h.version > 2 && static_cast<std::int64_t>(h.nulls.size()) < elements)) {
        refuse(fmt::format("element marks shorter than {} elements", elements), h.cursor);
    }
    std::uint64_t previous = 0;
    // Equal neighbours are allowed and mean an element without bytes; a step back, as in 0, 16,
    // 12, is refused. Readers can therefore subtract neighbouring offsets as unsigned numbers
    // without wrapping, and every offset stays inside the row data.
    for (const std::uint64_t offset : h.offsets) {
        if (offset < previous || offset > data_length) {
            refuse(fmt::format("row offset {} outside {} bytes of row data", offset, data_length), h.cursor);
        }
        previous = offset;
    }
}

// Bounds checks that report instead of throwing, for locate_v2_row: `at`
// is the read position, moved past what is read.
class header_walk {
public:
    explicit header_walk(byte_span bytes) : bytes_(bytes) {}

    [[nodiscard]] std::uint64_t at() const noexcept { return at_; }
    // The position is not checked here; has() answers false for a position past the end when it is
    // next asked.
    void seek(std::uint64_t at) noexcept { at_ = at; }

    // A u64 count that, as format::read_count requires, fits a signed count.
    [[nodiscard]] bool count(std::uint64_t& out) noexcept
    {
        // `out` is also written when the count is too large and the answer is false, so it is
        // meaningful only after true.
        if (!has(1, 8)) {
            return false;
        }
        std::memcpy(&out, bytes_.data() + at_, 8);
        at_ += 8;
        return out <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    // `n` elements of `width` bytes from the read position on.
    [[nodiscard]] bool has(std::uint64_t n, std::uint64_t width) const noexcept
    {
        // The position is clamped so that the subtraction cannot wrap, and dividing avoids the
        // overflow that `n * width` could have. With 20 bytes left and a width of 8, 20 / 8 is 2,
        // so 2 elements fit and 3 do not. Zero elements fit even at the very end.
        const std::uint64_t left = bytes_.size() - std::min<std::uint64_t>(at_, bytes_.size());
        return at_ <= bytes_.size() && (n == 0 || left / width >= n);
    }
    // Unchecked: the caller must first have had has() confirm the bytes. memcpy is used because
    // the header's tables need not be aligned.
    [[nodiscard]] std::uint64_t u64(std::uint64_t at) const noexcept
    {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes_.data() + at, 8);
        return v;
    }
    [[nodiscard]] std::uint8_t u8(std::uint64_t at) const noexcept { return bytes_[static_cast<std::size_t>(at)]; }

private:
    byte_span bytes_;
    std::uint64_t at_ = 0;
};

// A table of element marks as parse_v2_header reads it (bits from version 3
// on, one byte per element before): its element count and the mark of `row`.
bool read_mark(header_walk& walk, std::uint32_t version, std::uint64_t row, std::uint64_t& marks, bool& marked)
{
    if (!walk.count(marks)) {
        return false;
    }
    if (version > 2) {
        const std::uint64_t words = icm::bit_vector::words_for(static_cast<std::size_t>(marks));
        if (!walk.has(words, 8)) {
            return false;
        }
        // `row < marks` is tested first so that the lookup stays inside the table just checked.
        // Row 70 is found in the word 8 bytes in, at bit 6. A row beyond the table reads as
        // unmarked, and locate_v2_row later rejects a table shorter than the rows.
        marked = row < marks && ((walk.u64(walk.at() + row / 64 * 8) >> (row % 64)) & 1U) != 0;
        walk.seek(walk.at() + words * 8);
        return true;
    }
    if (!walk.has(marks, 1)) {
        return false;
    }
    marked = row < marks && walk.u8(walk.at() + row) != 0;
    walk.seek(walk.at() + marks);
    return true;
}

// The most bytes the fixed prefix of a header takes (array_header::
// parse_prefix): version, nested flag, dtype, null flag, columnar flag and
// a count.
constexpr std::size_t longest_prefix = 16;

} // namespace

std::optional<v2_row_location> locate_v2_row(format::byte_span bytes, std::uint64_t datafile_length, std::uint64_t row)
{
    // Guarantees that the longest possible prefix is present before it is parsed; a shorter header
    // is left to the full parse.
    if (bytes.size() < longest_prefix) {
        return std::nullopt;
    }
    v2_row_location out;
    nd::array_header& h = out.header;
    h.parse_prefix(bytes);
    if (h.nested_flag == 0 || h.dtype == object_code) {
        return std::nullopt;
    }
    header_walk walk(bytes);
    walk.seek(static_cast<std::uint64_t>(h.cursor));
    std::uint64_t rows = 0;
    if (!walk.count(rows) || !walk.has(rows, 8)) {
        return std::nullopt;
    }
    // Shapes differ in length, so the tables behind them can be reached only by stepping over each
    // one. Just the wanted row's extents are copied, which spares building a shape for every other
    // row.
    for (std::uint64_t i = 0; i < rows; ++i) {
        std::uint64_t ndim = 0;
        if (!walk.count(ndim) || !walk.has(ndim, 8)) {
            return std::nullopt;
        }
        if (i == row) {
            icm::shape::extent_vector extents(static_cast<std::size_t>(ndim));
            for (std::uint64_t d = 0; d < ndim; ++d) {
                extents[static_cast<std::size_t>(d)] = static_cast<std::int64_t>(walk.u64(walk.at() + d * 8));
            }
            h.shapes.emplace_back(std::span<const std::int64_t>(extents.data(), extents.size()));
        }
        walk.seek(walk.at() + ndim * 8);
    }
    if (row >= rows) {
        return std::nullopt;
    }
    std::uint64_t nested = 0;
    bool nested_row = false;
    std::uint64_t nulls = 0;
    bool null_row = false;
    if (!read_mark(walk, h.version, row, nested, nested_row) ||
        (h.version > 2 && !read_mark(walk, h.version, row, nulls, null_row))) {
        return std::nullopt;
    }
    std::uint64_t offsets = 0;
    if (!walk.count(offsets) || !walk.has(offsets, 8)) {
        return std::nullopt;
    }
    const std::uint64_t first_offset = walk.at();
    const std::uint64_t data_start = first_offset + offsets * 8;
    // These are the conditions of check_tables, reported instead of thrown. The comparison with
    // the datafile length has to come before the subtraction below, which is unsigned and would
    // wrap.
    if (data_start > datafile_length || offsets != rows + 1 || nested < rows || (h.version > 2 && nulls < rows)) {
        return std::nullopt;
    }
    const std::uint64_t data_length = datafile_length - data_start;
    std::uint64_t previous = 0;
    // The whole table is checked, not just the two offsets of this row, so a header that the full
    // parse would refuse for its offsets is not accepted here.
    for (std::uint64_t i = 0; i < offsets; ++i) {
        const std::uint64_t offset = walk.u64(first_offset + i * 8);
        if (offset < previous || offset > data_length) {
            return std::nullopt;
        }
        previous = offset;
    }
    out.begin = walk.u64(first_offset + row * 8);
    out.end = walk.u64(first_offset + (row + 1) * 8);
    out.data_start = static_cast<std::int64_t>(data_start);
    h.cursor = out.data_start;
    h.nested = icm::bit_vector(1, nested_row);
    if (h.version > 2) {
        h.nulls = icm::bit_vector(1, null_row);
    }
    // The offsets are rebased to the row's own bytes. For offsets 0, 40, 100 and row 1, `begin` is
    // 40, `end` is 100 and the one-row header gets {0, 60}, matching a buffer that holds only that
    // row.
    h.offsets = {0, out.end - out.begin};
    return out;
}

nd::array_header parse_v2_header(format::byte_span bytes, std::uint64_t datafile_length)
{
    nd::array_header h;
    h.parse_prefix(bytes);
    const bool columnar_body = h.dtype == object_code && h.columnar != 0;
    // Such a header lists no shape per row, so the tables read below would not be there. It is
    // reported with a different exception from inconsistent tables because the header itself may
    // be well formed.
    if (h.nested_flag == 0 && !columnar_body) {
        throw exception("The datafile header describes rows of one shape stored at a fixed stride, "
                        "not rows listed one by one");
    }
    std::int64_t pos = h.cursor;
    if (columnar_body) {
        // Version 1 stores no row counts; its number of rows is taken from the prefix and each row
        // holds one value, as v2_header_rows and v2_header_row_shape assume.
        if (h.version > 1) {
            auto [n, next] = format::read_count(bytes, pos);
            pos = next;
            read_u64_values(bytes, pos, n, h.counts);
        }
        read_keys(bytes, pos, h);
    }
    read_shapes(bytes, pos, h);
    if (h.version > 2) {
        read_bits(bytes, pos, h.nested);
        read_bits(bytes, pos, h.nulls);
    } else {
        read_bit_bytes(bytes, pos, h.nested);
        // Older headers carry no null marks, so the vector is left empty and check_tables does not
        // ask for it.
        h.nulls = icm::bit_vector();
    }
    auto [offset_count, next] = format::read_count(bytes, pos);
    pos = next;
    read_u64_values(bytes, pos, offset_count, h.offsets);
    h.cursor = pos;

    // Must precede the subtraction in the next call, which would wrap to a huge row data length
    // and let bad offsets through.
    if (static_cast<std::uint64_t>(pos) > datafile_length) {
        refuse(fmt::format("header of {} bytes in a datafile of {} bytes", pos, datafile_length), pos);
    }
    check_tables(h, columnar_body, datafile_length - static_cast<std::uint64_t>(pos));
    return h;
}

std::uint64_t v2_header_rows(const nd::array_header& header) noexcept
{
    // In a columnar body `shapes` has one entry per column, so its size would give the wrong
    // number of rows.
    if (header.dtype == object_code && header.columnar != 0) {
        return header.version > 1 ? header.counts.size() : static_cast<std::uint64_t>(header.count);
    }
    return header.shapes.size();
}

icm::shape v2_header_row_shape(const nd::array_header& header, std::uint64_t row, bool rows_of_items)
{
    // `row` is not checked here; both callers in this file check it first. With counts {1, 3}, row
    // 0 has the shape of a scalar, or {1} when `rows_of_items` is set, and row 1 has {3} either
    // way.
    if (header.dtype == object_code && header.columnar != 0) {
        const std::uint64_t values = header.version > 1 ? header.counts[row] : 1;
        if (values == 1 && !rows_of_items) {
            return icm::shape();
        }
        if (values > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            refuse(fmt::format("row of {} values", values), header.cursor);
        }
        return icm::shape{static_cast<std::int64_t>(values)};
    }
    return header.shapes[row];
}

nd::array v2_header_row_shapes(const nd::array_header& header, nd::dtype dtype, std::int64_t start, std::int64_t end,
                               bool rows_of_items)
{
    // Comes first because the reserve and the casts below rely on bounds that are in order and not
    // negative.
    check_row_range(start, end, v2_header_rows(header));
    nd::shape_list shapes;
    shapes.reserve(static_cast<std::size_t>(end - start));
    for (auto r = static_cast<std::uint64_t>(start); r < static_cast<std::uint64_t>(end); ++r) {
        shapes.push_back(v2_header_row_shape(header, r, rows_of_items));
    }
    return nd::make_empty_multidimensional_array(dtype, std::move(shapes));
}

nd::array v2_header_row_shape_array(const nd::array_header& header, nd::dtype dtype, std::int64_t row,
                                    bool rows_of_items)
{
    check_row(row, v2_header_rows(header));
    return nd::make_empty_array(dtype, v2_header_row_shape(header, static_cast<std::uint64_t>(row), rows_of_items));
}

} // namespace morvenic_core::impl
