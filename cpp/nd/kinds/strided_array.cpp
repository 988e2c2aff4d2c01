/*
 * Builds views that apply one selector to each leading dimension of a source array.
 * make_strided_array is the entry point: it returns the source itself for no selectors, slices
 * directly for one, and for more creates a fixed or a dynamic view depending on the source. Taking
 * a row of a view consumes its first selector and calls make_strided_array again with the rest, so
 * the selectors shrink until none is left. Same-width element reads on the fixed view avoid that
 * descent by mapping the flat index straight to a source offset.
 */
#include "nd/kinds/strided_array.hpp"

#include "nd/kinds/strided_index.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/kinds/subscript.hpp"

namespace nd::impl {

namespace {

// Wraps mappings that are already resolved as selectors again, so that a row can go back through
// make_strided_array. Starting at 1 drops the dimension that the caller has just consumed.
dimension_selectors as_selectors(const index_mappings& mappings, std::size_t first)
{
    dimension_selectors out;
    for (std::size_t d = first; d < mappings.size(); ++d) {
        out.emplace_back(std::in_place_index<1>, mappings[d]);
    }
    return out;
}

} // namespace

template <typename T>
template <typename W>
W strided_array<T>::raw(std::uint64_t i) const
{
    if constexpr (has_native_read<T> && sizeof(T) == sizeof(W)) {
        // One step from the view's flat index to the source's flat offset, without building row
        // views.
        const auto j = mapped_offset(i, source_.shape(), std::span(mappings_.data(), mappings_.size()));
        return bits_of<W>(source_.value<T>(static_cast<std::uint64_t>(j)));
    } else {
        // A view of rank 0 has no first dimension to subscript, so its element must be read
        // through the mapping at any width.
        if (shape_.empty()) {
            const auto j = mapped_offset(i, source_.shape(), std::span(mappings_.data(), mappings_.size()));
            return source_.value<W>(static_cast<std::uint64_t>(j));
        }
        // The elements in one row of the view: shape {4, 3, 2} gives 6, so index 15 is position 3
        // of row 2.
        std::uint64_t row_volume = 1;
        for (std::size_t d = 1; d < shape_.size(); ++d) {
            row_volume *= static_cast<std::uint64_t>(shape_[d]);
        }
        // A view with an empty inner dimension has no elements; throwing here also prevents a
        // division by zero below.
        if (row_volume == 0) {
            throw invalid_operation("Subscript index is out of array bounds.");
        }
        return subscript(i / row_volume).template value<W>(i % row_volume);
    }
}

// The offset is computed and dropped; no call returns a dictionary.
template <typename T>
nd::dict strided_array<T>::dict_at(std::uint64_t i) const
    requires std::is_same_v<T, nd::dict>
{
    (void)mapped_offset(i, source_.shape(), std::span(mappings_.data(), mappings_.size()));
    throw_object_dtype_not_numeric();
}

template <typename T>
nd::array strided_array<T>::subscript(std::uint64_t i) const
{
    // Needs at least one mapping. Views made by make_strided_array have two or more, since shorter
    // selector lists return earlier.
    const auto& first = mappings_.front();
    const auto rows = source_.shape()[0];
    // A single index takes its dimension out of the view, so i counts along the next one. With
    // index 2 on the first dimension and a slice from 1 to 4 on the second, i = 0 is element 1 of
    // source row 2.
    if (first.kind() == icm::index_mapping_t<long>::single_index_kind) {
        const nd::array row = source_[static_cast<std::uint64_t>(mapped_row(first, 0, rows))];
        const nd::array view = make_strided_array(row, as_selectors(mappings_, 1));
        if (i >= view.size()) {
            throw invalid_operation("Subscript index is out of array bounds.");
        }
        return view[i];
    }
    const nd::array row = source_[static_cast<std::uint64_t>(mapped_row(first, i, rows))];
    // The remaining mappings apply inside the chosen row.
    return make_strided_array(row, as_selectors(mappings_, 1));
}

strided_dynamic_array::strided_dynamic_array(nd::array source, icm::index_mapping_t<long> first_mapping,
                                             dimension_selectors remaining_selectors)
    : shape_{static_cast<std::int64_t>(first_mapping.size())}
    , source_(std::move(source))
    , first_mapping_(std::move(first_mapping))
    , remaining_selectors_(std::move(remaining_selectors))
{
}

template <typename W>
W strided_dynamic_array::raw(std::uint64_t i) const
{
    // The view has a single extent, so a flat index is a row number and the read takes that row's
    // element 0.
    return subscript(i).template value<W>(0);
}
ND_RAW_READS(strided_dynamic_array);

nd::array strided_dynamic_array::subscript(std::uint64_t i) const
{
    const auto row = mapped_row(first_mapping_, i, static_cast<std::int64_t>(source_.size()));
    // The remaining selectors are resolved only now, against this row's own shape, because rows of
    // a dynamic source can differ.
    return make_strided_array(source_[static_cast<std::uint64_t>(row)], remaining_selectors_);
}

template <typename T>
nd::array make_strided_holder(nd::array source, index_mappings mappings)
{
    // Must be computed before source and mappings are moved into the holder.
    icm::shape view = strided_shape(source.shape(), std::span(mappings.data(), mappings.size()));
    const auto ndim = nd::array::ndim_of(view);
    return nd::array::make_holder<strided_array<T>>(ndim, dtype_of_v<T>, 0, std::move(view), std::move(source),
                                                    std::move(mappings));
}

nd::array make_strided_array(nd::array source, const dimension_selectors& selectors)
{
    if (selectors.empty()) {
        return source;
    }
    if (selectors.size() == 1) {
        return slice_first_dimension(std::move(source), selectors.front());
    }
    const icm::shape s = source.shape();
    if (source.is_dynamic()) {
        if (s.empty()) {
            throw invalid_operation("Can't slice empty array.");
        }
        // Only the first selector can be resolved up front; the other extents are not known until
        // a row is taken.
        auto first = to_index_mapping(selectors.front(), s[0]);
        dimension_selectors rest(selectors.begin() + 1, selectors.end());
        // Saved before source is moved from in the call below.
        const auto ndim = source.ndim();
        const auto d = source.dtype();
        return nd::array::make_holder<strided_dynamic_array>(ndim, d, nd::array::flag_dynamic_shape, std::move(source),
                                                             std::move(first), std::move(rest));
    }
    // Fewer selectors than dimensions are fine: once they run out, rows are returned whole.
    if (s.size() < selectors.size()) {
        throw invalid_operation("Can't slice array with more dimensions");
    }
    index_mappings mappings;
    for (std::size_t d = 0; d < selectors.size(); ++d) {
        // Each selector is resolved against the extent of its own dimension.
        mappings.push_back(to_index_mapping(selectors[d], s[d]));
    }
    return visit_dtype(source.dtype(), [&]<typename T>(std::type_identity<T>) {
        return make_strided_holder<T>(std::move(source), std::move(mappings));
    });
}

nd::array slice_first_dimension(nd::array source, const dimension_selector& selector)
{
    const icm::shape s = source.shape();
    // A scalar has no first extent to resolve the selector against.
    if (s.empty()) {
        throw invalid_operation("Can't slice empty array.");
    }
    return nd::subscript(source, to_index_mapping(selector, s[0]));
}

// Besides the class and its raw reads, this instantiates the holder factory for each element type,
// as its definition is in this source file.
#define ND_STRIDED_INSTANCE(T)                                                                                         \
    template class strided_array<T>;                                                                                   \
    ND_RAW_READS(strided_array<T>);                                                                                    \
    template nd::array make_strided_holder<T>(nd::array, index_mappings);

ND_STRIDED_INSTANCE(bool)
ND_STRIDED_INSTANCE(std::uint8_t)
ND_STRIDED_INSTANCE(std::uint16_t)
ND_STRIDED_INSTANCE(std::uint32_t)
ND_STRIDED_INSTANCE(std::uint64_t)
ND_STRIDED_INSTANCE(std::int8_t)
ND_STRIDED_INSTANCE(std::int16_t)
ND_STRIDED_INSTANCE(std::int32_t)
ND_STRIDED_INSTANCE(std::int64_t)
ND_STRIDED_INSTANCE(float)
ND_STRIDED_INSTANCE(double)
ND_STRIDED_INSTANCE(std::string_view)
ND_STRIDED_INSTANCE(nd::dict)
ND_STRIDED_INSTANCE(std::span<const std::uint8_t>)
ND_STRIDED_INSTANCE(base::bfloat16)
ND_STRIDED_INSTANCE(base::half)
ND_STRIDED_INSTANCE(__int128)

#undef ND_STRIDED_INSTANCE

} // namespace nd::impl
