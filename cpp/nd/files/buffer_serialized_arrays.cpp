/*
 * Turns a serialized array held in a read buffer into an array that decodes its elements on
 * request. deserialize_array parses the prefix and picks one of three layouts: columnar
 * dictionaries, a dynamic body addressed through offsets, or a flat block. Reading an element or a
 * column cuts its bytes out of the buffer and passes them to buffer_element, which may meet
 * another nested body and makes a similar choice one level down. Columns are decoded once and
 * shared, while dictionaries are rebuilt from them per row. The remaining functions give bulk
 * readers the stored columns, texts or bytes without an array per element.
 */
#include "nd/files/buffer_serialized_arrays.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/bounded_read.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/vector.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/holder_of.hpp"

namespace nd {

namespace {

using format::byte_span;

// The stored dtype code which, together with the columnar flag, marks a body of dictionaries kept
// as columns.
constexpr std::uint8_t object_code = 12;

// The count is whatever figure shows the buffer to be wrong, not always a number of elements:
// stored_volume passes a negative extent as it is, or the largest 64-bit value after an overflow.
[[noreturn]] void refuse(std::size_t size, std::int64_t count, std::int64_t offset)
{
    throw format::truncated_buffer(
        fmt::format("serialized buffer of {} bytes cannot supply {} elements at offset {}", size, count, offset));
}

// The element count of a stored shape, refused when an extent is negative
// or the product does not fit 64 bits.
std::int64_t stored_volume(std::size_t size, const icm::shape& s, std::int64_t offset)
{
    std::int64_t volume = 1;
    // Each extent is tested by itself, because two negative ones would multiply to a plausible
    // count: -2 times -3 is 6. A shape without extents gives 1, and {4, 0, 3} gives 0.
    for (const std::int64_t extent : s) {
        if (extent < 0) {
            refuse(size, extent, offset);
        }
        if (__builtin_mul_overflow(volume, extent, &volume)) {
            refuse(size, std::numeric_limits<std::int64_t>::max(), offset);
        }
    }
    return volume;
}

// A flat block of typed elements as a view of the buffer.
array flat_elements(base::read_buffer bytes, const icm::shape& s, nd::dtype d)
{
    if (d == nd::dtype::str || d == nd::dtype::bytes) {
        // Characters of one string (or one byte string); elements of arrays
        // with dimensions are never stored flat.
        if (s.size() != 0) {
            refuse(bytes.size(), stored_volume(bytes.size(), s, 0), 0);
        }
        // The length of the text is the length of the slice, so there is no stored count to
        // compare with the bytes.
        return adapt_buffer(std::move(bytes), s, d);
    }
    const std::int64_t volume = stored_volume(bytes.size(), s, 0);
    // The view reads the buffer in place, so the room is checked before it is made: shape {2, 3}
    // with an 8-byte dtype asks for 6 elements of 8 bytes, 48 in all.
    format::require_elements(bytes.span(), 0, volume, static_cast<std::int64_t>(dtype_size(d)));
    return adapt_buffer(std::move(bytes), s, d);
}

// A flat block of dictionaries: u64 count, then per dictionary a u64 length
// and its JSON text.
array flat_dictionaries(const base::read_buffer& bytes, std::int64_t pos)
{
    const byte_span span = bytes.span();
    auto [count, next] = format::read_count(span, pos);
    // A dictionary takes at least the 8 bytes of its length, so this bounds the count by the bytes
    // left before reserve allocates for it.
    format::require_elements(span, next, count, 8);
    pos = next;
    icm::vector<nd::dict> dicts;
    dicts.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        auto [length, after] = format::read_count(span, pos);
        format::require_elements(span, after, length, 1);
        auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(span.data() + after),
                                                        static_cast<std::size_t>(length));
        // The view is taken before the pointer is moved. Moving a shared pointer leaves the string
        // where it is, so the view stays valid and the dictionary receives the owner of its text
        // along with it.
        const std::string_view view(*text);
        dicts.emplace_back(view, std::shared_ptr<const void>(std::move(text)));
        pos = after + length;
    }
    // One dictionary becomes a scalar; any other count, zero included, becomes a vector array.
    if (dicts.size() == 1) {
        return impl::scalar_array::make_holder(std::move(dicts.front()));
    }
    return impl::make_vector_array(std::move(dicts));
}

std::shared_ptr<array_header> parse_columnar(const base::read_buffer& body, std::uint32_t version,
                                             std::int64_t enclosing_count)
{
    auto header = std::make_shared<array_header>();
    header->dtype = object_code;
    header->columnar = 1;
    header->version = version;
    header->count = enclosing_count;
    header->parse_body(body.span());
    // A version 1 body has no item counts, so its number of rows has to come from the array around
    // it. Later versions hold one count per row, and the length of that table replaces the
    // enclosing count.
    if (version > 1) {
        header->count = static_cast<std::int64_t>(header->counts.size());
    }
    return header;
}

std::shared_ptr<array_header> parse_dynamic(const base::read_buffer& body, std::uint32_t version, std::uint8_t d)
{
    auto header = std::make_shared<array_header>();
    header->dtype = d;
    header->version = version;
    header->parse_body(body.span());
    return header;
}

// A byte string held as a one-dimensional bytes array (an encoded file, one
// byte per element) is written as a nested body whose elements are its
// bytes, each a flat scalar right after the one before. Those bytes lie back
// to back in the body: the run is handed back as the one contiguous bytes
// array it was written from, without a copy, so that it evaluates and its
// data() is the byte string again.
std::optional<base::read_buffer> single_byte_run(const array_header& header, const base::read_buffer& body)
{
    const std::size_t n = header.shapes.size();
    // There is one offset more than there are elements, since element i ends where element i + 1
    // begins. Three flat scalars at offsets 5, 6, 7, 8 give the 3 bytes from cursor + 5. With no
    // elements and a single offset the run is empty.
    if (header.offsets.size() != n + 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (header.shapes[i].size() != 0 || header.is_null_element(i) || header.is_nested_element(i) ||
            header.offsets[i + 1] != header.offsets[i] + 1) {
            return std::nullopt;
        }
    }
    const auto start = static_cast<std::size_t>(header.cursor) + static_cast<std::size_t>(header.offsets[0]);
    return body.subspan(start, start + n);
}

array make_full_buffer_array(std::shared_ptr<const array_header> header, base::read_buffer body, nd::dtype d)
{
    // The number of dimensions is judged by element 0 alone, and a body without elements counts as
    // one-dimensional.
    const std::uint8_t ndim = header->shapes.empty() ? 1 : static_cast<std::uint8_t>(1 + header->shapes.front().size());
    return array::make_holder<impl::full_buffer_array>(ndim, d, array::flag_dynamic_shape, std::move(header),
                                                       std::move(body), d);
}

array make_object_buffer_array(std::shared_ptr<const array_header> header, base::read_buffer body, std::int64_t count)
{
    return array::make_holder<impl::object_buffer_array>(1, nd::dtype::object, array::flag_dynamic_shape,
                                                         std::move(header), std::move(body), count);
}

template <typename U>
U first_value(const array& element)
{
    return element.value<U>(0);
}

} // namespace

namespace impl {

// Only the number of elements is reported. Their own shapes may differ from one another, which is
// why the holder is made with the dynamic-shape flag.
icm::shape full_buffer_array::shape() const
{
    return icm::shape{static_cast<std::int64_t>(header_->shapes.size())};
}

// Makes an array for the element on each call just to read its value 0. Readers of many elements
// avoid that cost through text_rows or flat_body_of.
template <typename U>
U full_buffer_array::raw(std::uint64_t i) const
{
    return first_value<U>(subscript(i));
}
ND_RAW_READS(full_buffer_array);

nd::array full_buffer_array::subscript(std::uint64_t i) const
{
    const std::size_t n = header_->shapes.size();
    if (i >= n) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(n));
    }
    // Offsets count from cursor, not from the start of the buffer. With cursor 100 and offsets 0,
    // 24, 40, element 1 is the bytes from 124 up to 140.
    const std::size_t start = static_cast<std::size_t>(header_->cursor) + header_->offsets[i];
    const std::size_t stop = static_cast<std::size_t>(header_->cursor) + header_->offsets[i + 1];
    return buffer_element(*header_, buffer_.subspan(start, stop), dtype_, i);
}

nd::array make_dictionary_rows(std::vector<std::pair<std::string, nd::array>> columns, std::uint64_t rows)
{
    auto header = std::make_shared<array_header>();
    // Every element is one dictionary, which the tables of the first
    // version say without an item count per element.
    header->version = 1;
    header->dtype = object_code;
    header->columnar = 1;
    header->nested_flag = 1;
    header->count = static_cast<std::int64_t>(rows);
    // There are no stored bytes to point into, so the offsets are all zero. The holder made below
    // has its columns ready from the start, and object_columns::get returns them without looking
    // at the offsets.
    header->offsets.assign(columns.size() + 1, 0);
    std::vector<nd::array> held;
    held.reserve(columns.size());
    for (auto& [key, column] : columns) {
        // A column without dimensions is refused even for a single row, because it cannot be
        // indexed by row.
        if (column.ndim() == 0 || column.size() != rows) {
            throw invalid_operation("Every column of dictionary rows holds one value per row.");
        }
        // The column's dtype has to be read before the next statement moves the column away.
        header->keys.push_back({key, to_code(column.dtype())});
        held.push_back(std::move(column));
    }
    return array::make_holder<object_buffer_array>(1, nd::dtype::object, array::flag_dynamic_shape,
                                                   std::shared_ptr<const array_header>(std::move(header)),
                                                   std::move(held), static_cast<std::int64_t>(rows));
}

std::optional<dictionary_rows_body> dictionary_rows_body_of(const nd::array& a)
{
    dictionary_rows_body out;
    // Row k of the array is row first + k of the body: a range starting at 10 gives first = 10.
    // One level of range is looked through; a range whose inner array is again a range yields
    // nothing.
    if (const auto* range = holder_of<range_array<nd::array>>(a)) {
        out.body = holder_of<object_buffer_array>(range->inner());
        out.first = static_cast<std::uint64_t>(range->start());
    } else {
        out.body = holder_of<object_buffer_array>(a);
    }
    if (out.body == nullptr || a.ndim() != 1) {
        return std::nullopt;
    }
    const std::uint64_t count = a.size();
    const array_header& header = out.body->header();
    // In version 1 each row is one dictionary by definition. Later versions store an item count
    // per row, and any count other than 1 among the wanted rows, 0 included, rules the array out.
    // Rows of the body outside the range are not examined.
    if (header.version >= 2) {
        if (header.counts.size() < out.first + count) {
            return std::nullopt;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            if (header.counts[out.first + k] != 1) {
                return std::nullopt;
            }
        }
    }
    return out;
}

std::optional<dictionary_row_columns> columns_of_dictionary_rows(const nd::array& a)
{
    const auto rows = dictionary_rows_body_of(a);
    if (!rows || rows->body->header().keys.empty()) {
        return std::nullopt;
    }
    const object_buffer_array* body = rows->body;
    const std::uint64_t first = rows->first;
    const std::uint64_t count = a.size();
    const array_header& header = body->header();
    const std::vector<nd::array>& columns = body->columns();
    dictionary_row_columns out;
    out.rows = count;
    out.columns.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const nd::array& column = columns[j];
        // A column too short for the rows gives no result here instead of an exception. The caller
        // can still read row by row, where object_buffer_element reports the missing value.
        if (column.ndim() == 0 || column.size() < first + count) {
            return std::nullopt;
        }
        // A column that the rows cover entirely is passed on as it is. Otherwise it is cut to the
        // same rows: first 10 and count 4 give the range from 10 up to 14.
        const bool whole = first == 0 && count == column.size();
        out.columns.emplace_back(header.keys[j].key, whole ? column : range(column, first, first + count));
    }
    return out;
}

bool full_buffer_array::text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts,
                                  bool* missing) const
{
    const array_header& header = *header_;
    const std::uint64_t n = header.shapes.size();
    // Subtracting from n, once first > n is ruled out, keeps the unsigned arithmetic from
    // wrapping, which first + count could do.
    if (dtype_ != nd::dtype::str || first > n || count > n - first) {
        return false;
    }
    const byte_span body = buffer_.span();
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        // A false result can come after earlier entries of texts and missing have been filled, so
        // both are meaningless unless the call returns true.
        if (header.is_nested_element(i) || header.shapes[i].size() != 0) {
            return false;
        }
        missing[k] = header.is_null_element(i);
        if (missing[k]) {
            texts[k] = {};
            continue;
        }
        const byte_span text = header.element_bytes(body, i);
        if (text.empty()) {
            return false;
        }
        // The view points into buffer_, so the text must not be used after that buffer is gone.
        texts[k] = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return true;
}

namespace {

const text_rows_registration<full_buffer_array> stored_texts;

} // namespace

template <typename U>
U object_buffer_array::raw(std::uint64_t i) const
{
    return first_value<U>(subscript(i));
}
ND_RAW_READS(object_buffer_array);

nd::array object_buffer_array::subscript(std::uint64_t i) const
{
    if (i >= static_cast<std::uint64_t>(count_)) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), count_);
    }
    return object_buffer_element(*this, i);
}

std::optional<flat_body_elements> flat_body_of(const nd::array& a)
{
    const auto* body = holder_of<full_buffer_array>(a);
    if (body == nullptr) {
        return std::nullopt;
    }
    const array_header& header = body->header();
    // Null marks count only in versions above 2. A single nested or null element disqualifies the
    // whole body, since a bulk reader takes every element's bytes at face value.
    if (header.nested.any() || (header.version > 2 && header.nulls.any())) {
        return std::nullopt;
    }
    return flat_body_elements{&header, body->buffer().span()};
}

// The marks in the enclosing header, not the bytes, decide what the slice holds. Null is settled
// first, from shape and dtype alone, so the bytes of a null element are never parsed. Columnar
// objects come next, without asking whether the element is marked nested. A flat element takes its
// shape from the enclosing header, while a nested one parses its own tables from the slice and
// keeps the slice as its buffer.
nd::array buffer_element(const array_header& header, const base::read_buffer& bytes, nd::dtype d, std::uint64_t i)
{
    const auto element = static_cast<std::size_t>(i);
    if (header.is_null_element(element)) {
        return make_none_array(array::ndim_of(header.shapes[element]), d);
    }
    if (header.columnar != 0 && d == nd::dtype::object) {
        auto nested = parse_columnar(bytes, header.version, header.count);
        const std::int64_t count = nested->count;
        return make_object_buffer_array(std::move(nested), bytes, count);
    }
    if (!header.is_nested_element(element)) {
        if (d == nd::dtype::object) {
            return flat_dictionaries(bytes, 0);
        }
        return flat_elements(bytes, header.shapes[element], d);
    }
    auto nested = parse_dynamic(bytes, header.version, to_code(d));
    if (d == nd::dtype::bytes) {
        // An array of longer byte strings fails the test for single bytes and goes on to the
        // general nested form below.
        if (auto run = single_byte_run(*nested, bytes)) {
            return make_buffer_array(std::move(*run), d);
        }
    }
    return make_full_buffer_array(std::move(nested), bytes, d);
}

const std::vector<nd::array>& object_columns::get(const array_header& header, const base::read_buffer& buffer) const
{
    // The acquire load pairs with the release store below, so a thread that sees ready_ set also
    // sees the filled columns_. The vector does not change after that, which is why the reference
    // can be used without the lock.
    if (ready_.load(std::memory_order_acquire)) {
        return columns_;
    }
    std::lock_guard lock(mutex_);
    // Another thread may have decoded the columns while this one waited for the mutex. Relaxed
    // order is enough here because the mutex already orders the two.
    if (!ready_.load(std::memory_order_relaxed)) {
        // Decoding goes into a local vector, so an exception leaves columns_ empty and ready_
        // false.
        std::vector<nd::array> decoded;
        decoded.reserve(header.keys.size());
        for (std::size_t j = 0; j < header.keys.size(); ++j) {
            const std::size_t start = static_cast<std::size_t>(header.cursor) + header.offsets[j];
            const std::size_t stop = static_cast<std::size_t>(header.cursor) + header.offsets[j + 1];
            // In a columnar body the offsets, shapes and null marks are kept per column, not per
            // row, hence j as the element number. The dtype comes from the key's entry, so columns
            // can differ in type.
            decoded.push_back(
                buffer_element(header, buffer.subspan(start, stop), static_cast<nd::dtype>(header.keys[j].dtype), j));
        }
        columns_ = std::move(decoded);
        ready_.store(true, std::memory_order_release);
    }
    return columns_;
}

nd::array object_buffer_element(const object_buffer_array& holder, std::uint64_t i)
{
    const array_header& header = holder.header();
    // Without keys there are no columns to rebuild a dictionary from, so the row reads as a null
    // object.
    if (header.keys.empty()) {
        return make_none_array(0, nd::dtype::object);
    }
    const std::vector<array>& decoded = holder.columns();
    std::map<std::string, array> columns;
    for (std::size_t j = 0; j < header.keys.size(); ++j) {
        const array& column = decoded[j];
        // Every column holds one value per element.
        if (column.size() <= i) {
            const std::size_t start = static_cast<std::size_t>(header.cursor) + header.offsets[j];
            const std::size_t stop = static_cast<std::size_t>(header.cursor) + header.offsets[j + 1];
            refuse(stop - start, static_cast<std::int64_t>(i) + 1, static_cast<std::int64_t>(start));
        }
        // The map orders the columns by key, and emplace keeps the first column if a key is
        // repeated.
        columns.emplace(header.keys[j].key, column);
    }
    // The number of dictionaries in row i, which is one for each row of version 1.
    std::uint64_t c = 1;
    if (header.version >= 2) {
        if (i >= header.counts.size()) {
            refuse(holder.buffer().size(), static_cast<std::int64_t>(i) + 1, 0);
        }
        c = header.counts[i];
    }
    // A row without items takes no value of any column: its slot in a column
    // of dictionaries is a placeholder without extents.
    if (c > 1) {
        // For a row of several dictionaries, slot i of each column is itself an array with a value
        // per dictionary: c = 3 needs at least 3 values there.
        for (const auto& [key, column] : columns) {
            if (column[i].size() < c) {
                refuse(holder.buffer().size(), static_cast<std::int64_t>(c), 0);
            }
        }
    }
    return rows_from_columns(c, columns, i);
}

} // namespace impl

array deserialize_array(base::read_buffer buffer)
{
    array_header prefix;
    prefix.parse_prefix(buffer.span());
    // Positions from here on count from the end of the prefix. parse_body sees only this part, so
    // cursor and offsets fit body and not buffer.
    base::read_buffer body = buffer.subspan(static_cast<std::size_t>(prefix.cursor), buffer.size());
    const auto d = static_cast<nd::dtype>(prefix.dtype);

    // Tested before nested_flag because a columnar body can carry both flags, as the header built
    // by make_dictionary_rows does.
    if (prefix.columnar != 0 && prefix.dtype == object_code) {
        auto header = parse_columnar(body, prefix.version, prefix.count);
        // From version 2 on the row count is stated twice, in the prefix and by the length of the
        // item counts, and a buffer where the two differ is refused.
        if (prefix.version > 1 && header->count != prefix.count) {
            refuse(buffer.size(), prefix.count, prefix.cursor);
        }
        header->count = prefix.count;
        return make_object_buffer_array(std::move(header), std::move(body), prefix.count);
    }
    if (prefix.nested_flag != 0) {
        auto header = parse_dynamic(body, prefix.version, prefix.dtype);
        return make_full_buffer_array(std::move(header), std::move(body), d);
    }

    const byte_span span = body.span();
    std::int64_t pos = 0;
    auto [ndim, next] = format::read_count(span, pos);
    // Bounds ndim by the bytes left before the extent vector is sized from it.
    format::require_elements(span, next, ndim, 8);
    pos = next;
    icm::shape::extent_vector extents(static_cast<std::size_t>(ndim));
    if (ndim > 0) {
        // Copied, not read through a cast pointer, because the position in the buffer need not be
        // aligned for 64-bit values.
        std::memcpy(extents.data(), span.data() + pos, static_cast<std::size_t>(ndim) * 8);
    }
    pos += ndim * 8;
    const icm::shape s(std::span<const std::int64_t>(extents.data(), extents.size()));
    // A null array still has a number of dimensions, so the extents are read before this test.
    if (prefix.null_flag != 0) {
        return impl::make_none_array(array::ndim_of(s), d);
    }
    if (d == nd::dtype::object) {
        // Flat dictionaries carry their own count at pos, so the shape is not used for them.
        return flat_dictionaries(body, pos);
    }
    return flat_elements(body.subspan(static_cast<std::size_t>(pos), body.size()), s, d);
}

array from_base64(const icm::const_simd_json& element)
{
    const std::string_view text = element.get_string();
    // The array reads these bytes in place after this function returns, so the decoded string is
    // held by a shared pointer that the buffer takes over.
    auto decoded = std::make_shared<const std::string>(base::base64_decode(text));
    return deserialize_array(base::read_buffer::of_string(std::move(decoded)));
}

} // namespace nd
