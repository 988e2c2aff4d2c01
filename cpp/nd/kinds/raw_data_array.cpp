/*
 * Loads an array file in one of two ways: a stream read front to back into owned vectors, or a
 * mapping whose header is parsed once into pointers and a shape that the holders then read in
 * place. Both check a count from the file against the bytes left before it sizes an allocation or
 * gives the next offset. Rows, ranges and iterators of a mapped array pass on the owner of the
 * mapping, through which a later check can tell whether the file was changed.
 */
#include "nd/kinds/raw_data_array.hpp"

#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/f16.hpp"
#include "base/map_file.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

namespace {

using format::byte_span;

// Bytes before the extents: 4 of version, 1 for the dynamic-shape byte, 1 of shape dtype code and
// 8 of extent count, which makes 14.
constexpr std::int64_t extents_offset = 14;

// Element width of the mapped kinds: 1 for the kinds without a fixed width;
// codes above 17 throw nd::unknown_dtype.
std::uint64_t mapped_width(std::uint8_t code)
{
    // With a width of 1 the count of such a kind is taken as bytes: a count of 20 claims 20 bytes
    // of the file.
    if (code == 11 || code == 12 || code == 13 || code == 17) {
        return 1;
    }
    return dtype_size(static_cast<nd::dtype>(code));
}

std::uint64_t read_u64_at(const std::uint8_t* p) noexcept
{
    std::uint64_t v;
    // The count follows a one-byte dtype code, so p may be unaligned and is copied out rather than
    // dereferenced as a 64-bit integer.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The product of the extents, refusing negative extents and products that
// do not fit 63 bits: such a shape cannot describe elements of any file.
std::uint64_t checked_volume(std::span<const std::int64_t> extents)
{
    // Starting at 1 makes a shape without extents need one element; {2, 3} needs 6 and {0} needs
    // none. The product is checked at each step, so {2^62, 4, 0} throws although its last extent
    // is 0.
    std::int64_t volume = 1;
    for (const std::int64_t e : extents) {
        if (e < 0 || __builtin_mul_overflow(volume, e, &volume)) {
            throw invalid_operation(fmt::format("Invalid extent {} in the array file.", e));
        }
    }
    return static_cast<std::uint64_t>(volume);
}

// The elements must cover the shape, so that every read inside the shape
// stays inside the file.
void require_shape_covered(const icm::shape& shape, std::uint64_t count)
{
    const std::uint64_t volume = checked_volume({shape.data(), shape.size()});
    // A surplus is accepted: shape {2, 3} passes with 8 elements and throws with 5.
    if (count < volume) {
        throw format::truncated_buffer(
            fmt::format("array file of {} elements cannot supply the {} elements of its shape", count, volume));
    }
}

template <typename E>
icm::shape mapped_extents(byte_span file, std::int64_t n)
{
    // The caller sized this area by the shape dtype byte, which need not agree with E, so it is
    // checked again at E's width before n sizes the vector.
    format::require_elements(file, extents_offset, n, sizeof(E));
    std::vector<E> extents(static_cast<std::size_t>(n));
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (n > 0) {
        std::memcpy(extents.data(), file.data() + extents_offset, static_cast<std::size_t>(n) * sizeof(E));
    }
    if constexpr (std::is_signed_v<E>) {
        checked_volume(extents);
    }
    return icm::shape(std::span<const E>(extents));
}

std::span<const std::uint8_t> element_area(const raw_data_fields& f)
{
    return {f.elements(), static_cast<std::size_t>(f.count() * mapped_width(*f.data))};
}

} // namespace

std::uint64_t raw_data_fields::count() const noexcept
{
    return read_u64_at(data + 1);
}

std::span<const std::uint8_t> raw_data_array::data() const
{
    return element_area(f_);
}

template <typename U>
U raw_data_array::raw(std::uint64_t i) const noexcept
{
    return read_raw<U>(f_.elements(), i);
}
ND_RAW_READS(raw_data_array);

nd::iterator raw_data_array::begin() const
{
    return span_iterator(f_.buffer.owner(), f_.elements(), f_.shape, f_.dtype());
}

nd::iterator raw_data_array::end() const
{
    // The end of the rows the shape describes, which the element area covers.
    const auto rows = static_cast<std::uint64_t>(f_.shape.empty() ? 0 : f_.shape[0]);
    // The end pointer lies a whole number of row steps past the first element: 3 rows of 16 bytes
    // end at 48. A shape without extents counts 0 rows, so begin and end meet.
    const auto step = static_cast<std::uint64_t>(row_step(f_.shape, f_.dtype()));
    return span_iterator(f_.buffer.owner(), f_.elements() + rows * step, f_.shape, f_.dtype());
}

nd::array raw_data_array::subscript(std::uint64_t i) const
{
    return span_subscript(f_.buffer.owner(), f_.elements(), f_.shape, f_.dtype(), i);
}

nd::array raw_data_array::range(std::uint64_t start, std::uint64_t stop) const
{
    return span_range(f_.buffer.owner(), f_.elements(), f_.shape, f_.dtype(), start, stop);
}

// Records have no index: each is an 8-byte length followed by its bytes, so reaching record i
// walks over those before it and costs time in proportion to i. With lengths 3 and 5, record 0's
// text starts 8 bytes into the element area, record 1's length at 11 and its text at 19.
nd::array raw_dynamic_data_array::subscript(std::uint64_t i) const
{
    const byte_span file = f_.buffer.span();
    auto position = static_cast<std::int64_t>(f_.elements() - f_.buffer.data());
    for (std::uint64_t k = 0;; ++k) {
        const auto [length, text] = format::read_count(file, position);
        // Checked before the record is returned or skipped, so position moves only over bytes the
        // file has.
        format::require_bytes(file, text, static_cast<std::uint64_t>(length));
        if (k == i) {
            const auto start = static_cast<std::size_t>(text);
            const auto stop = start + static_cast<std::size_t>(length);
            return nd::adapt_buffer(f_.buffer.subspan(start, stop), icm::shape{length}, nd::dtype::str);
        }
        position = text + length;
    }
}

// Walks the header in file order, since the place of each part depends on the count before it. Two
// uint32 extents fill bytes 14 to 21, which puts the data dtype code at byte 22, the element count
// at 23 and the elements at 31.
array parse_mapped_array(base::read_buffer&& mapping, bool dynamic)
{
    const byte_span file = mapping.span();
    format::require_bytes(file, 0, extents_offset);
    const std::uint8_t shape_code = file[5];
    const auto [n, after_count] = format::read_count(file, 6);
    // The extent area as the shape dtype byte sizes it must lie in the file;
    // this also bounds n.
    const auto extent_width = static_cast<std::int64_t>(mapped_width(shape_code));
    format::require_elements(file, after_count, n, extent_width);
    const std::uint64_t extent_bytes = static_cast<std::uint64_t>(n * extent_width);
    icm::shape shape;
    if (dynamic) {
        // The record count is the first extent's low 32 bits, whatever the
        // version; the version itself is not read.
        const auto [records, unused] = format::read_u32(file, extents_offset);
        shape = icm::shape{static_cast<std::int64_t>(records)};
    } else {
        const auto [version, unused] = format::read_u32(file, 0);
        if (version == 1) {
            shape = mapped_extents<std::uint32_t>(file, n);
        } else if (version == 2) {
            shape = mapped_extents<std::int64_t>(file, n);
        } else {
            throw invalid_operation("Unsupported version");
        }
    }
    const auto data_offset = extents_offset + static_cast<std::int64_t>(extent_bytes);
    format::require_bytes(file, data_offset, 9);
    const std::uint8_t data_code = file[static_cast<std::size_t>(data_offset)];
    const auto [count, elements_offset] = format::read_count(file, data_offset + 1);
    format::require_elements(file, elements_offset, count, static_cast<std::int64_t>(mapped_width(data_code)));
    // A dynamic shape holds a number of records, which can't be compared with count; its records
    // are checked as subscript walks them.
    if (!dynamic) {
        require_shape_covered(shape, static_cast<std::uint64_t>(count));
    }

    raw_data_fields fields;
    fields.header = file.data() + 5;
    fields.data = file.data() + data_offset;
    fields.shape = std::move(shape);
    // The pointers taken above go on pointing at the mapped bytes, as only the handle to them
    // moves.
    fields.buffer = std::move(mapping);
    const auto ndim = array::ndim_of(fields.shape);
    const auto d = static_cast<nd::dtype>(data_code);
    if (dynamic) {
        return array::make_holder<raw_dynamic_data_array>(ndim, d, array::flag_contiguous, std::move(fields));
    }
    return array::make_holder<raw_data_array>(ndim, d, array::flag_contiguous, std::move(fields));
}

// Lets callers refuse a count before allocating for it. Dividing avoids an overflow of n * width:
// with 10 bytes left and width 4, 10 / 4 is 2, so 3 elements are refused. A width of 0 asks for
// nothing and passes.
void array_file_input::require(std::uint64_t n, std::uint64_t width) const
{
    const std::uint64_t left = size_ - position_;
    if (width != 0 && n > left / width) {
        throw format::truncated_buffer(
            fmt::format("serialized buffer of {} bytes cannot supply {} elements of {} bytes at offset {}", size_, n,
                        width, position_));
    }
}

void array_file_input::read(void* out, std::uint64_t n)
{
    if (n > size_ - position_) {
        throw format::truncated_buffer(
            fmt::format("serialized buffer of {} bytes cannot supply {} bytes at offset {}", size_, n, position_));
    }
    stream_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    // The stream may give less than the measured size, as when the file was shortened after it was
    // measured.
    if (static_cast<std::uint64_t>(stream_.gcount()) != n) {
        throw format::truncated_buffer(
            fmt::format("serialized buffer of {} bytes cannot supply {} bytes at offset {}", size_, n, position_));
    }
    // Moved only after a full read, so a read never takes position_ past size_, which would make
    // the subtractions above wrap.
    position_ += n;
}

namespace {

template <typename E>
icm::shape read_extents(array_file_input& in)
{
    const auto n = in.read<std::uint64_t>();
    // Once this passes, n is bounded by the bytes left in the file, so a false count can neither
    // make the vector huge nor overflow the product below.
    in.require(n, sizeof(E));
    std::vector<E> extents(static_cast<std::size_t>(n));
    in.read(extents.data(), n * sizeof(E));
    if constexpr (std::is_signed_v<E>) {
        checked_volume(extents);
    }
    return icm::shape(std::span<const E>(extents));
}

} // namespace

// out is assigned only when the whole shape was read, so it keeps its value if anything here
// throws.
void read_int64_shape(array_file_input& in, icm::shape& out)
{
    if (in.read<std::uint8_t>() != 8) {
        throw invalid_operation("Dtype mismatch");
    }
    out = read_extents<std::int64_t>(in);
}

template <typename T>
array read_typed_elements(array_file_input& in, std::uint64_t c, icm::shape&& shape)
{
    // Both checks come before the allocation. Elements beyond the shape are still read, so the
    // vector may hold more than the shape needs.
    in.require(c, sizeof(T));
    require_shape_covered(shape, c);
    icm::vector<T> values(static_cast<std::size_t>(c));
    in.read(values.data(), c * sizeof(T));
    return make_vector_array_with_shape<T>(std::move(values), std::move(shape));
}

namespace {

array read_elements(array_file_input& in, std::uint8_t code, std::uint64_t c, icm::shape&& shape)
{
    switch (static_cast<nd::dtype>(code)) {
    case nd::dtype::boolean: return read_typed_elements<bool>(in, c, std::move(shape));
    case nd::dtype::uint8: return read_typed_elements<std::uint8_t>(in, c, std::move(shape));
    case nd::dtype::uint16: return read_typed_elements<std::uint16_t>(in, c, std::move(shape));
    case nd::dtype::uint32: return read_typed_elements<std::uint32_t>(in, c, std::move(shape));
    case nd::dtype::uint64: return read_typed_elements<std::uint64_t>(in, c, std::move(shape));
    case nd::dtype::int8: return read_typed_elements<std::int8_t>(in, c, std::move(shape));
    case nd::dtype::int16: return read_typed_elements<std::int16_t>(in, c, std::move(shape));
    case nd::dtype::int32: return read_typed_elements<std::int32_t>(in, c, std::move(shape));
    case nd::dtype::int64: return read_typed_elements<std::int64_t>(in, c, std::move(shape));
    case nd::dtype::float32: return read_typed_elements<float>(in, c, std::move(shape));
    case nd::dtype::float64: return read_typed_elements<double>(in, c, std::move(shape));
    case nd::dtype::bfloat16: return read_typed_elements<base::bfloat16>(in, c, std::move(shape));
    case nd::dtype::float16: return read_typed_elements<base::half>(in, c, std::move(shape));
    case nd::dtype::int128: return read_typed_elements<__int128>(in, c, std::move(shape));
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes:
        throw invalid_operation(fmt::format("Can't read an array of dtype {} from an array file.",
                                            dtype_name(static_cast<nd::dtype>(code))));
    default: throw unknown_dtype();
    }
}

} // namespace

} // namespace impl

namespace {

array read_array_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        throw invalid_operation("Can't open specified file for reading.");
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (end < 0) {
        throw invalid_operation("Can't open specified file for reading.");
    }
    impl::array_file_input in(file, static_cast<std::uint64_t>(end));
    const auto version = in.read<std::uint32_t>();
    in.read<std::uint8_t>(); // The dynamic-shape byte is not needed to read the elements.
    icm::shape shape;
    if (version == 1) {
        if (in.read<std::uint8_t>() != 3) {
            throw invalid_operation("Dtype mismatch");
        }
        shape = impl::read_extents<std::uint32_t>(in);
    } else if (version == 2) {
        impl::read_int64_shape(in, shape);
    } else {
        throw invalid_operation(fmt::format("Unsupported version of the array: {}", version));
    }
    const auto code = in.read<std::uint8_t>();
    const auto count = in.read<std::uint64_t>();
    if (code > 16) {
        throw unknown_dtype();
    }
    return impl::read_elements(in, code, count, std::move(shape));
}

} // namespace

array load_array(const std::string& path, bool mapped, bool dynamic)
{
    if (!mapped) {
        return read_array_file(path);
    }
    auto mapping = base::map_file(path);
    // A second handle to the same mapping for the check below, since parsing takes over the first.
    const auto bytes = mapping;
    auto parsed = impl::parse_mapped_array(std::move(mapping), dynamic);
    // The header was read from the mapping: a file cut meanwhile may have
    // given zeros for it.
    base::require_unchanged(bytes);
    return parsed;
}

namespace {

// The owner of the bytes an array reads in place, for the kinds that read
// bytes they were handed (a mapping among them); null for every other kind.
// A range view is looked through to the array it ranges over, a step at a
// time, since ranges of ranges nest.
std::shared_ptr<const void> viewed_bytes_owner(const array& a)
{
    // at points into holders that a keeps alive, so no step copies an array. A null holder ends
    // the loop, as dynamic_cast gives null for null, and then falls through to the null result.
    const array* at = &a;
    while (const auto* ranged = dynamic_cast<const impl::holder_core_<impl::range_array<array>>*>(at->holder())) {
        at = &ranged->impl().inner();
    }
    const auto* holder = at->holder();
    if (const auto* fixed = dynamic_cast<const impl::holder_core_<impl::raw_data_array>*>(holder)) {
        return fixed->impl().fields().buffer.owner();
    }
    if (const auto* text = dynamic_cast<const impl::holder_core_<impl::raw_dynamic_data_array>*>(holder)) {
        return text->impl().fields().buffer.owner();
    }
    if (const auto* view = dynamic_cast<const impl::holder_core_<impl::std_span_array_nd>*>(holder)) {
        return view->impl().owner();
    }
    if (const auto* bytes = dynamic_cast<const impl::holder_core_<impl::buffer_array_with_shape>*>(holder)) {
        return bytes->impl().owner();
    }
    if (const auto* bytes = dynamic_cast<const impl::holder_core_<impl::buffer_array>*>(holder)) {
        return bytes->impl().owner();
    }
    return nullptr;
}

} // namespace

void require_file_unchanged(const array& a)
{
    // Rows, ranges and the records of a mapped array keep the mapping as
    // their owner: the check of a view is the check of the whole mapping,
    // which is what a cut damages.
    if (auto owner = viewed_bytes_owner(a)) {
        // The check needs only the owner, so it is given an empty buffer that carries nothing
        // else.
        base::require_unchanged(base::read_buffer(nullptr, 0, std::move(owner)));
    }
}

} // namespace nd
