/*
 * Decodes the front of a serialised array into an array_header, checking counts against the bytes
 * before using them. The cursor carries state between the steps: parse_prefix reads the fixed
 * fields from it and leaves it just past them, and parse_body must follow for a body with tables,
 * leaving it at the start of the element data. The element accessors then resolve offsets against
 * that final cursor, so they are meaningful only after parse_body has returned.
 */
#include "nd/files/serialized_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace nd {

namespace {

using format::byte_span;

// The dtype byte that is followed by a columnar byte; it has to stay equal to the code the writer
// stores for object arrays.
constexpr std::uint8_t object_code = 12;

// The count reported is whichever number failed a check: usually a number of elements, but the bad
// offset itself when the offset table is out of order.
[[noreturn]] void refuse(byte_span buffer, std::int64_t count, std::int64_t offset)
{
    throw format::truncated_buffer(fmt::format("serialized buffer of {} bytes cannot supply {} elements at offset {}",
                                               buffer.size(), count, offset));
}

// A u64 element count followed by at least `width` bytes per element.
std::int64_t read_table_count(byte_span buffer, std::int64_t& pos, std::int64_t width)
{
    auto [count, next] = format::read_count(buffer, pos);
    // A width below the real entry size is a loose bound, yet it still keeps a loop over count
    // entries no longer than the buffer.
    format::require_elements(buffer, next, count, width);
    pos = next;
    return count;
}

void read_u64_values(byte_span buffer, std::int64_t& pos, std::int64_t count, icm::vector<std::uint64_t>& out)
{
    // Checked before the resize, so a corrupt count is refused instead of causing a huge
    // allocation.
    format::require_elements(buffer, pos, count, 8);
    out.resize(static_cast<std::size_t>(count));
    if (count > 0) {
        std::memcpy(out.data(), buffer.data() + pos, static_cast<std::size_t>(count) * 8);
    }
    pos += count * 8;
}

// Bit count, then the words; bits past the count are cleared.
void read_bits(byte_span buffer, std::int64_t& pos, icm::bit_vector& out)
{
    auto [bits, next] = format::read_count(buffer, pos);
    const auto words = static_cast<std::int64_t>(icm::bit_vector::words_for(static_cast<std::size_t>(bits)));
    format::require_elements(buffer, next, words, 8);
    out = icm::bit_vector(static_cast<std::size_t>(bits));
    if (words > 0) {
        std::memcpy(out.data(), buffer.data() + next, static_cast<std::size_t>(words) * 8);
        // With 70 bits there are two words and used is 6, so the last word is masked with 63. When
        // used is 0 the last word is full, and the mask would wrongly clear it.
        const std::size_t used = static_cast<std::size_t>(bits) % 64;
        if (used != 0) {
            out.data()[words - 1] &= (std::uint64_t{1} << used) - 1;
        }
    }
    pos = next + words * 8;
}

// The older form of the nested marks: one byte per element.
void read_bit_bytes(byte_span buffer, std::int64_t& pos, icm::bit_vector& out)
{
    const std::int64_t count = read_table_count(buffer, pos, 1);
    out = icm::bit_vector(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        if (buffer[static_cast<std::size_t>(pos + i)] != 0) {
            out.set(static_cast<std::size_t>(i));
        }
    }
    pos += count;
}

} // namespace

void array_header::parse_prefix(byte_span buffer)
{
    std::int64_t pos = cursor;
    auto [v, p1] = format::read_u32(buffer, pos);
    version = v;
    auto [nested_byte, p2] = format::read_u8(buffer, p1);
    nested_flag = nested_byte;
    auto [dtype_byte, p3] = format::read_u8(buffer, p2);
    dtype = dtype_byte;
    pos = p3;
    // Versions up to 2 have no null byte here, and null_flag keeps its earlier value.
    if (version > 2) {
        auto [null_byte, p4] = format::read_u8(buffer, pos);
        null_flag = null_byte;
        pos = p4;
    }
    if (dtype == object_code) {
        auto [columnar_byte, p5] = format::read_u8(buffer, pos);
        columnar = columnar_byte;
        pos = p5;
        if (columnar != 0) {
            auto [n, p6] = format::read_count(buffer, pos);
            count = n;
            pos = p6;
        }
    }
    cursor = pos;
}

// Stops after the prefix, because what follows depends on nested_flag: a flat body has one shape
// and then its data, not the tables parse_body expects.
void read_array_header(array_header& header, byte_span input)
{
    header.parse_prefix(input);
}

void array_header::parse_body(byte_span buffer)
{
    std::int64_t pos = cursor;
    const bool columnar_body = dtype == object_code && columnar != 0;
    if (columnar_body) {
        // Version 1 columnar bodies carry no item counts, so counts is left as it was.
        if (version > 1) {
            auto [n, next] = format::read_count(buffer, pos);
            pos = next;
            read_u64_values(buffer, pos, n, counts);
        }
        const std::int64_t k = read_table_count(buffer, pos, 1);
        keys.clear();
        for (std::int64_t j = 0; j < k; ++j) {
            auto [length, next] = format::read_count(buffer, pos);
            format::require_elements(buffer, next, length, 1);
            key_entry entry;
            entry.key.assign(reinterpret_cast<const char*>(buffer.data() + next), static_cast<std::size_t>(length));
            auto [key_dtype, after] = format::read_u8(buffer, next + length);
            entry.dtype = key_dtype;
            keys.push_back(std::move(entry));
            pos = after;
        }
    }

    const std::int64_t n = read_table_count(buffer, pos, 1);
    shapes.clear();
    // Each shape takes at least 8 bytes for its dimension count, which caps the reservation: with
    // 1000 bytes left and n at 900, room for 125 is reserved.
    shapes.reserve(
        static_cast<std::size_t>(std::min<std::int64_t>(n, (static_cast<std::int64_t>(buffer.size()) - pos) / 8)));
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t ndim = read_table_count(buffer, pos, 8);
        const auto count = static_cast<std::size_t>(ndim);
        // The extents are copied out of the (unaligned) bytes: on the stack
        // for the few dimensions a shape holds inline, so that a table of
        // many elements makes no allocation per element.
        std::array<std::int64_t, 3> few{};
        icm::shape::extent_vector many;
        std::int64_t* extents = few.data();
        // Up to three extents stay in few; a fourth moves them all to many. Zero dimensions give
        // an empty span, the shape of a single value.
        if (count > few.size()) {
            many.resize(count);
            extents = many.data();
        }
        if (count > 0) {
            std::memcpy(extents, buffer.data() + pos, count * 8);
        }
        pos += ndim * 8;
        shapes.emplace_back(std::span<const std::int64_t>(extents, count));
    }

    if (version > 2) {
        read_bits(buffer, pos, nested);
        read_bits(buffer, pos, nulls);
    } else {
        read_bit_bytes(buffer, pos, nested);
        // Emptied so that no marks from an earlier parse remain.
        nulls = icm::bit_vector();
    }

    auto [offset_count, next] = format::read_count(buffer, pos);
    pos = next;
    read_u64_values(buffer, pos, offset_count, offsets);
    // Must be set before the checks below, which measure the data area from here.
    cursor = pos;

    // The tables must describe one body: one shape, mark and offset per
    // element, and element bytes inside the data area, in order.
    const auto elements = static_cast<std::int64_t>(shapes.size());
    if (columnar_body && static_cast<std::int64_t>(keys.size()) != elements) {
        refuse(buffer, static_cast<std::int64_t>(keys.size()), cursor);
    }
    if (static_cast<std::int64_t>(offsets.size()) != elements + 1) {
        refuse(buffer, elements + 1, cursor);
    }
    if (static_cast<std::int64_t>(nested.size()) < elements) {
        refuse(buffer, elements, cursor);
    }
    if (version > 2 && static_cast<std::int64_t>(nulls.size()) < elements) {
        refuse(buffer, elements, cursor);
    }
    const std::uint64_t area = buffer.size() - static_cast<std::uint64_t>(cursor);
    std::uint64_t previous = 0;
    // Offsets may repeat but not fall: 0, 5, 5, 12 in an area of 12 bytes gives elements of 5, 0
    // and 7 bytes. This order keeps the unsigned subtraction in element_bytes from wrapping.
    for (const std::uint64_t offset : offsets) {
        if (offset < previous || offset > area) {
            // Clamped because an offset above INT64_MAX would turn negative in the message.
            refuse(buffer, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)), cursor);
        }
        previous = offset;
    }
}

// Expects the same whole buffer that was parsed and an i below the number of shapes, since
// offsets[i + 1] is read without a check.
format::byte_span array_header::element_bytes(format::byte_span body, std::size_t i) const noexcept
{
    const auto start = static_cast<std::size_t>(cursor) + offsets[i];
    return body.subspan(start, offsets[i + 1] - offsets[i]);
}

bool array_header::is_null_element(std::size_t i) const noexcept
{
    return version > 2 && i < nulls.size() && nulls.test(i);
}

// An index past the marks counts as not nested.
bool array_header::is_nested_element(std::size_t i) const noexcept
{
    return i < nested.size() && nested.test(i);
}

} // namespace nd
