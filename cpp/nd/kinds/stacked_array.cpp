/*
 * Presents two arrays as one, the rows of the first followed by the rows of the second, and reads
 * through to whichever piece holds the data. Row access goes through piece_of, which picks the
 * piece and rebases the row number; element reads either index the pieces directly or split the
 * flat index into a row and a position in it. The fixed-shape kind can also turn itself into a
 * plain vector array: eval allocates the buffer and copy_data fills it, first piece first. The
 * dynamic kind knows only its row count and leaves everything else to its rows.
 */
#include "nd/kinds/stacked_array.hpp"

#include <string_view>

#include "icm/vector.hpp"
#include "nd/kinds/stacked_reads.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

namespace {

// Only the first piece supplies the row shape, so the caller must have matched the pieces. With 5
// rows in total, a first shape of {2, 3} gives {5, 3}, and one of {2} or {} gives {5}.
icm::shape stacked_shape(std::uint64_t rows, const icm::shape& first_shape)
{
    icm::shape::extent_vector extents;
    extents.reserve(first_shape.size() == 0 ? 1 : first_shape.size());
    extents.push_back(static_cast<std::int64_t>(rows));
    if (first_shape.size() > 1) {
        extents.insert(extents.end(), first_shape.begin() + 1, first_shape.end());
    }
    return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
}

std::uint64_t total_rows(const nd::array& first, const nd::array& second)
{
    return first.size() + second.size();
}

// Rebases row in place when it falls in the second piece: with 3 rows in first, row 4 becomes row
// 1 of second. The total is not checked here, so a larger index is handed on to second, rebased.
const nd::array& piece_of(const nd::array& first, const nd::array& second, std::uint64_t& row)
{
    const std::uint64_t n = first.size();
    if (row < n) {
        return first;
    }
    row -= n;
    return second;
}

} // namespace

template <typename T>
vstacked_array<T>::vstacked_array(nd::array first, nd::array second)
    : first_(std::move(first))
    , second_(std::move(second))
{
    // Read the members here, not the parameters, which have already been moved from.
    const std::uint64_t rows = total_rows(first_, second_);
    shape_ = stacked_shape(rows, first_.shape());
}

template <typename T>
template <typename U>
U vstacked_array<T>::raw(std::uint64_t i) const
{
    // Same-width reads skip building a row array: if first_ has 6 elements, flat index 8 is
    // element 2 of second_.
    if constexpr (stacked::has_own_width_read<T> && sizeof(U) == sizeof(T)) {
        const std::uint64_t n = first_.element_count();
        return i < n ? stacked::element_bits<U, T>(first_, i) : stacked::element_bits<U, T>(second_, i - n);
    } else {
        // Other reads go through the row: in a {5, 3} stack, index 7 is position 1 of row 2. A row
        // volume of 0 throws in split_index before any division.
        auto [row, k] = stacked::split_index(i, shape_.stride0());
        return subscript(row).template value<U>(k);
    }
}

template <typename T>
nd::dict vstacked_array<T>::dict_at(std::uint64_t) const
    requires std::is_same_v<T, nd::dict>
{
    throw_object_dtype_not_numeric();
}

template <typename T>
nd::array vstacked_array<T>::subscript(std::uint64_t i) const
{
    std::uint64_t row = i;
    // piece_of changes row before the brackets read it; C++17 guarantees that order for the
    // subscript operator.
    return piece_of(first_, second_, row)[row];
}

template <typename T>
void vstacked_array<T>::copy_data(std::span<std::uint8_t> destination) const
{
    const std::uint64_t rows = static_cast<std::uint64_t>(shape_[0]);
    if (rows == 0) {
        return;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(shape_.volume()) * sizeof(T);
    // The byte where the second piece starts. Pieces of 2 and 3 rows with 4 floats each give a
    // share of 32 bytes out of 80, leaving 48. The destination's own size is not consulted, so it
    // must hold the full 80.
    const std::uint64_t first_share = first_.size() * static_cast<std::uint64_t>(shape_.stride0()) * sizeof(T);
    copy_array_data(first_, destination.data(), first_share);
    copy_array_data(second_, destination.data() + first_share, total - first_share);
}

template <typename T>
nd::array vstacked_array<T>::eval() const
{
    const std::uint64_t n = static_cast<std::uint64_t>(shape_.volume());
    icm::vector<T> values(n);
    copy_data(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(values.data()), n * sizeof(T)));
    icm::shape s = shape_;
    return make_vector_array_with_shape<T>(std::move(values), std::move(s));
}

dynamic_vstacked_array::dynamic_vstacked_array(nd::array first, nd::array second)
    : first_(std::move(first))
    , second_(std::move(second))
{
    // Rows may differ in shape, so the row count is the only extent that holds for the whole
    // stack.
    shape_ = icm::shape{static_cast<std::int64_t>(total_rows(first_, second_))};
}

template <typename U>
U dynamic_vstacked_array::raw(std::uint64_t i) const
{
    // One extent: element 0 of row i.
    return subscript(i).template value<U>(0);
}
ND_RAW_READS(dynamic_vstacked_array);

nd::array dynamic_vstacked_array::subscript(std::uint64_t i) const
{
    std::uint64_t row = i;
    return piece_of(first_, second_, row)[row];
}

nd::array make_vstacked_array(nd::array first, nd::array second)
{
    // Taken before first is moved into the value; it selects the element type for both pieces.
    const nd::dtype d = first.dtype();
    return visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        vstacked_array<T> value(std::move(first), std::move(second));
        const std::uint8_t ndim = nd::array::ndim_of(value.shape());
        return nd::array::make_holder<vstacked_array<T>>(ndim, d, nd::array::flag_lazy | nd::array::flag_lazy_copy,
                                                         std::move(value));
    });
}

nd::array make_dynamic_vstacked_array(nd::array first, nd::array second)
{
    // Both properties are saved up front because first is moved from within the call below.
    const std::uint8_t ndim = first.ndim();
    const nd::dtype d = first.dtype();
    return nd::array::make_holder<dynamic_vstacked_array>(ndim, d, nd::array::flag_dynamic_shape,
                                                          dynamic_vstacked_array(std::move(first), std::move(second)));
}

// The member templates are defined in this source file, so each element type that visit_dtype can
// select needs its instance here.
#define ND_VSTACKED_INSTANCE(T)                                                                                        \
    template class vstacked_array<T>;                                                                                  \
    ND_RAW_READS(vstacked_array<T>);
ND_VSTACKED_INSTANCE(bool)
ND_VSTACKED_INSTANCE(std::uint8_t)
ND_VSTACKED_INSTANCE(std::uint16_t)
ND_VSTACKED_INSTANCE(std::uint32_t)
ND_VSTACKED_INSTANCE(std::uint64_t)
ND_VSTACKED_INSTANCE(std::int8_t)
ND_VSTACKED_INSTANCE(std::int16_t)
ND_VSTACKED_INSTANCE(std::int32_t)
ND_VSTACKED_INSTANCE(std::int64_t)
ND_VSTACKED_INSTANCE(float)
ND_VSTACKED_INSTANCE(double)
ND_VSTACKED_INSTANCE(std::string_view)
ND_VSTACKED_INSTANCE(nd::dict)
ND_VSTACKED_INSTANCE(std::span<const std::uint8_t>)
ND_VSTACKED_INSTANCE(base::bfloat16)
ND_VSTACKED_INSTANCE(base::half)
ND_VSTACKED_INSTANCE(__int128)
#undef ND_VSTACKED_INSTANCE

} // namespace nd::impl
