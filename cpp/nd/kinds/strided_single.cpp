/*
 * Presents an array through one mapping of its first dimension, passing each read on to the
 * source. stride picks the form: the holder's own stride, a view for dynamic shapes, or a view
 * typed by dtype for fixed ones. Building a view does not check the mapped rows; mapped_row and
 * mapped_offset do that on each read, so a bad mapping shows up only then.
 */
#include "nd/kinds/strided_single.hpp"

#include "nd/kinds/strided_index.hpp"

namespace nd {

namespace impl {

using mapping_type = icm::index_mapping_t<long>;

std::int64_t mapped_row(const mapping_type& mapping, std::uint64_t i, std::int64_t rows)
{
    // This test must precede the lookup, so that the mapping is only asked for positions it has.
    if (i >= mapping.size()) {
        throw invalid_operation("Subscript index is out of array bounds.");
    }
    const std::int64_t row = mapping[i];
    check_position(row, rows);
    return row;
}

template <typename T>
template <typename W>
W single_strided_array<T, long>::raw(std::uint64_t i) const
{
    const icm::shape s = source_.shape();
    // When T is numeric and as wide as W, the flat index is translated in one step and the
    // element's bits are returned unchanged. Other combinations fetch the source row and leave the
    // read to its value<W>.
    if constexpr (has_native_read<T> && sizeof(T) == sizeof(W)) {
        const auto j = mapped_offset(i, s, std::span(&mapping_, 1));
        return bits_of<W>(source_.value<T>(static_cast<std::uint64_t>(j)));
    } else {
        std::uint64_t row_volume = 1;
        for (std::size_t d = 1; d < s.size(); ++d) {
            row_volume *= static_cast<std::uint64_t>(s[d]);
        }
        // A single-index view has the shape of the row itself, so i is already an index within
        // that row and must not be split.
        if (single()) {
            const auto row = mapped_row(mapping_, 0, s[0]);
            return source_[static_cast<std::uint64_t>(row)].template value<W>(i);
        }
        // Splits i into a view row and a position inside it. With a {4, 3} source, row_volume is 3
        // and i = 5 gives q = 1 and r = 2: element 2 of the row mapping[1]. The tests for 0 keep a
        // zero extent after the first from causing a division by zero.
        const auto q = row_volume == 0 ? 0 : i / row_volume;
        const auto r = row_volume == 0 ? 0 : i % row_volume;
        const auto row = mapped_row(mapping_, q, s[0]);
        return source_[static_cast<std::uint64_t>(row)].template value<W>(r);
    }
}

// The offset is discarded; it is computed for its bounds checks, so that a bad position is
// reported as such before the dtype is refused.
template <typename T>
nd::dict single_strided_array<T, long>::dict_at(std::uint64_t i) const
    requires std::is_same_v<T, nd::dict>
{
    (void)mapped_offset(i, source_.shape(), std::span(&mapping_, 1));
    throw_object_dtype_not_numeric();
}

template <typename T>
nd::array single_strided_array<T, long>::subscript(std::uint64_t i) const
{
    const auto rows = source_.shape()[0];
    // The single index has used up the first dimension, so i selects within the chosen row: with
    // index 2, subscript(1) gives source_[2][1].
    if (single()) {
        const nd::array row = source_[static_cast<std::uint64_t>(mapped_row(mapping_, 0, rows))];
        if (i >= row.size()) {
            throw invalid_operation("Subscript index is out of array bounds.");
        }
        return row[i];
    }
    return source_[static_cast<std::uint64_t>(mapped_row(mapping_, i, rows))];
}

// The shape is read from the member mapping_, since the parameter has been moved from by then.
// This relies on mapping_ being declared before shape_ in the class.
single_dynamic_strided_array<long>::single_dynamic_strided_array(nd::array source, mapping_type mapping)
    : source_(std::move(source))
    , mapping_(std::move(mapping))
    , shape_{static_cast<std::int64_t>(mapping_.size())}
{
}

template <typename W>
W single_dynamic_strided_array<long>::raw(std::uint64_t i) const
{
    return subscript(i).template value<W>(0);
}
ND_RAW_READS(single_dynamic_strided_array<long>);

// The row limit is the source's size(), as only the view's own row count is kept in shape_.
nd::array single_dynamic_strided_array<long>::subscript(std::uint64_t i) const
{
    return source_[static_cast<std::uint64_t>(mapped_row(mapping_, i, static_cast<std::int64_t>(source_.size())))];
}

// Explicitly instantiating a class does not instantiate its member templates, so raw needs the
// second line. A new element type needs an entry in the list below.
#define ND_SINGLE_STRIDED_INSTANCE(T)                                                                                  \
    template class single_strided_array<T, long>;                                                                      \
    ND_RAW_READS(single_strided_array<T, long>);

ND_SINGLE_STRIDED_INSTANCE(bool)
ND_SINGLE_STRIDED_INSTANCE(std::uint8_t)
ND_SINGLE_STRIDED_INSTANCE(std::uint16_t)
ND_SINGLE_STRIDED_INSTANCE(std::uint32_t)
ND_SINGLE_STRIDED_INSTANCE(std::uint64_t)
ND_SINGLE_STRIDED_INSTANCE(std::int8_t)
ND_SINGLE_STRIDED_INSTANCE(std::int16_t)
ND_SINGLE_STRIDED_INSTANCE(std::int32_t)
ND_SINGLE_STRIDED_INSTANCE(std::int64_t)
ND_SINGLE_STRIDED_INSTANCE(float)
ND_SINGLE_STRIDED_INSTANCE(double)
ND_SINGLE_STRIDED_INSTANCE(std::string_view)
ND_SINGLE_STRIDED_INSTANCE(nd::dict)
ND_SINGLE_STRIDED_INSTANCE(std::span<const std::uint8_t>)
ND_SINGLE_STRIDED_INSTANCE(base::bfloat16)
ND_SINGLE_STRIDED_INSTANCE(base::half)
ND_SINGLE_STRIDED_INSTANCE(__int128)

#undef ND_SINGLE_STRIDED_INSTANCE

} // namespace impl

array stride(const array& a, icm::index_mapping_t<long>&& m)
{
    if ((a.flags() & array::flag_holder_stride) != 0) {
        return a.holder()->stride(std::move(m));
    }
    if (a.is_dynamic()) {
        return array::make_holder<impl::single_dynamic_strided_array<long>>(a.ndim(), a.dtype(),
                                                                            array::flag_dynamic_shape, a, std::move(m));
    }
    return visit_dtype(a.dtype(), [&]<typename T>(std::type_identity<T>) {
        const icm::shape s = a.shape();
        // Must run while m still holds the mapping, which is moved into the holder below. It
        // throws for a source without dimensions, so the views built here can rely on s[0].
        icm::shape view = impl::strided_shape(s, std::span(&m, 1));
        // Taken before view is moved into the holder.
        const auto ndim = array::ndim_of(view);
        return array::make_holder<impl::single_strided_array<T, long>>(ndim, dtype_of_v<T>, 0, std::move(view), a,
                                                                       std::move(m));
    });
}

} // namespace nd
