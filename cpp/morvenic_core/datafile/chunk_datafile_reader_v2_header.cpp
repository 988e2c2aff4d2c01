#include "morvenic_core/datafile/chunk_datafile_reader_v2_header.hpp"

#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "icm/bit_vector.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_source.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/array_makers.hpp"
#include "nd/empty_array.hpp"

namespace morvenic_core::impl {

namespace {

using format::byte_span;

constexpr std::uint8_t object_code = 12;

[[noreturn]] void refuse(std::string what, std::int64_t offset)
{
    throw format::truncated_buffer(fmt::format("datafile header: {} at offset {}", what, offset));
}

// A u64 count followed by at least `width` bytes per element.
std::int64_t read_table_count(byte_span bytes, std::int64_t& pos, std::int64_t width)
{
    auto [count, next] = format::read_count(bytes, pos);
    format::require_elements(bytes, next, count, width);
    pos = next;
    return count;
}

void read_u64_values(byte_span bytes, std::int64_t& pos, std::int64_t count, icm::vector<std::uint64_t>& out)
{
    format::require_elements(bytes, pos, count, 8);
    out.resize(static_cast<std::size_t>(count));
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
    if (static_cast<std::int64_t>(h.nested.size()) < elements ||
        (h.version > 2 && static_cast<std::int64_t>(h.nulls.size()) < elements)) {
        refuse(fmt::format("element marks shorter than {} elements", elements), h.cursor);
    }
    std::uint64_t previous = 0;
    for (const std::uint64_t offset : h.offsets) {
        if (offset < previous || offset > data_length) {
            refuse(fmt::format("row offset {} outside {} bytes of row data", offset, data_length), h.cursor);
        }
        previous = offset;
    }
}

} // namespace

nd::array_header parse_v2_header(format::byte_span bytes, std::uint64_t datafile_length)
{
    nd::array_header h;
    h.parse_prefix(bytes);
    const bool columnar_body = h.dtype == object_code && h.columnar != 0;
    if (h.nested_flag == 0 && !columnar_body) {
        throw exception("The datafile header describes rows of one shape stored at a fixed stride, "
                        "not rows listed one by one");
    }
    std::int64_t pos = h.cursor;
    if (columnar_body) {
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
        h.nulls = icm::bit_vector();
    }
    auto [offset_count, next] = format::read_count(bytes, pos);
    pos = next;
    read_u64_values(bytes, pos, offset_count, h.offsets);
    h.cursor = pos;

    if (static_cast<std::uint64_t>(pos) > datafile_length) {
        refuse(fmt::format("header of {} bytes in a datafile of {} bytes", pos, datafile_length), pos);
    }
    check_tables(h, columnar_body, datafile_length - static_cast<std::uint64_t>(pos));
    return h;
}

std::uint64_t v2_header_rows(const nd::array_header& header) noexcept
{
    if (header.dtype == object_code && header.columnar != 0) {
        return header.version > 1 ? header.counts.size() : static_cast<std::uint64_t>(header.count);
    }
    return header.shapes.size();
}

icm::shape v2_header_row_shape(const nd::array_header& header, std::uint64_t row, bool rows_of_items)
{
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
