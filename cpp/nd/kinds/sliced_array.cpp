/*
 * Builds lazy slices that keep the source's rank and work out positions when read.
 * make_sliced_array resolves the specs once into a start, step and extent per dimension, plus a
 * flag telling whether the view differs from its source at all. Flat reads translate the index
 * through the axes, row access peels off the first axis and wraps the source row in a smaller
 * view, and eval gathers the whole selection into new storage. The rank of view, source and axes
 * must agree throughout, since they are indexed side by side.
 */
#include "nd/kinds/sliced_array.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "icm/vector.hpp"
#include "nd/kinds/strided_gather.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"

namespace nd::impl {

namespace {

std::uint64_t volume_of(const icm::shape& s)
{
    // Starting at 1 gives a shape without extents a volume of one element.
    std::uint64_t n = 1;
    for (const auto e : s) {
        n *= static_cast<std::uint64_t>(e);
    }
    return n;
}

// The product of the extents after each dimension.
boost::container::small_vector<std::int64_t, 4> strides_of(const icm::shape& s)
{
    boost::container::small_vector<std::int64_t, 4> out(s.size(), 1);
    // Runs from the last dimension to the second, so ranks 0 and 1 skip it. Shape [2, 3, 4] gives
    // strides [12, 4, 1].
    for (std::size_t j = s.size(); j-- > 1;) {
        out[j - 1] = out[j] * s[j];
    }
    return out;
}

// The gather's description of a view over a source of the given shape.
boost::container::small_vector<strided_axis, 4> gather_axes(const icm::shape& view, const icm::shape& source,
                                                            const slice_axes& axes)
{
    // Two sets of strides are needed because a flat view index is split by the view's extents
    // while the element is located by the source's. Nothing is checked here: axes and source must
    // have at least the view's rank.
    const auto source_strides = strides_of(source);
    const auto view_strides = strides_of(view);
    boost::container::small_vector<strided_axis, 4> out(view.size());
    for (std::size_t d = 0; d < view.size(); ++d) {
        out[d] = {view[d], axes[d].start, axes[d].step, source_strides[d], view_strides[d]};
    }
    return out;
}

// The exact ceiling of a / b, b not 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    // Integer division truncates toward zero, which is already the ceiling for a negative
    // quotient. So 5 / 2 goes from 2 up to 3, while -5 / 2 stays at -2.
    if (a % b != 0 && ((a > 0) == (b > 0))) {
        ++q;
    }
    return q;
}

bool is_transformed(const icm::shape& view, const icm::shape& source, const slice_axes& axes)
{
    if (!(view == source)) {
        return true;
    }
    // Equal shapes do not settle it: reversing a dimension of 5 keeps its extent but changes the
    // order. A forward slice from make_sliced_array that keeps every extent selects each position
    // in place, so it needs no translation.
    return std::any_of(axes.begin(), axes.end(), [](const slice_axis& a) { return a.step < 0; });
}

} // namespace

slice_translator::slice_translator(icm::shape view, icm::shape source, slice_axes axes)
    : view_(std::move(view))
    , source_(std::move(source))
    , axes_(std::move(axes))
{
    if (view_.size() != source_.size()) {
        throw shape_dimensions_do_not_match(static_cast<std::int64_t>(view_.size()),
                                            static_cast<std::int64_t>(source_.size()));
    }
    if (axes_.size() != view_.size()) {
        throw shape_dimensions_do_not_match(static_cast<std::int64_t>(axes_.size()),
                                            static_cast<std::int64_t>(view_.size()));
    }
}

std::int64_t slice_translator::translate(std::uint64_t i) const
{
    if (view_.size() == 0) {
        return static_cast<std::int64_t>(i);
    }
    const auto axes = gather_axes(view_, source_, axes_);
    // For a source of shape [4, 5] sliced as [::2, 1:3], the view is [2, 2]. Index 3 is view
    // position (1, 1), which is source position (2, 2), so the result is 2 * 5 + 2 = 12.
    return strided_offset(axes, static_cast<std::int64_t>(i)).value_or(static_cast<std::int64_t>(i));
}

template <typename T>
std::uint64_t sliced_array<T, long>::source_index(std::uint64_t i) const
{
    if (!transformed_) {
        return i;
    }
    // The check has to come before translate, which returns an outside index unchanged and would
    // so point at an unrelated source element. An untransformed view skips it and leaves the index
    // to the source.
    const auto count = volume_of(shape_);
    if (i >= count) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count));
    }
    return static_cast<std::uint64_t>(slice_translator(shape_, source_.shape(), axes_).translate(i));
}

template <typename T>
template <typename W>
W sliced_array<T, long>::raw(std::uint64_t i) const
{
    // When T is read natively at W's width, one flat translation is enough. Other reads descend a
    // dimension at a time through subscript, and the source's own element access does the
    // conversion.
    if constexpr (has_native_read<T> && sizeof(T) == sizeof(W)) {
        return bits_of<W>(source_.value<T>(source_index(i)));
    } else {
        if (shape_.empty()) {
            return source_.value<W>(i);
        }
        std::uint64_t row_volume = 1;
        for (std::size_t d = 1; d < shape_.size(); ++d) {
            row_volume *= static_cast<std::uint64_t>(shape_[d]);
        }
        // Guards the division and remainder below; a zero extent after the first dimension means
        // the view has no elements.
        if (row_volume == 0) {
            throw index_out_of_bounds(static_cast<std::int64_t>(i), 0);
        }
        // In a view of shape [2, 3], index 4 becomes row 1, element 1. Each round drops the
        // leading dimension, so the descent ends.
        return subscript(i / row_volume).template value<W>(i % row_volume);
    }
}

// source_index is called only for its bounds check, which applies to transformed views.
template <typename T>
nd::dict sliced_array<T, long>::dict_at(std::uint64_t i) const
    requires std::is_same_v<T, nd::dict>
{
    (void)source_index(i);
    throw_object_dtype_not_numeric();
}

template <typename T>
nd::array sliced_array<T, long>::subscript(std::uint64_t i) const
{
    if (!transformed_) {
        return source_[i];
    }
    // Without this check a row outside the view could still map to an existing source row: for
    // [0:2] over 5 rows, row 3 would return source row 3.
    if (shape_.empty() || i >= static_cast<std::uint64_t>(shape_[0])) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), shape_.empty() ? 0 : shape_[0]);
    }
    // For a reversed dimension of 5 the axis has start 4 and step -1, so view row 1 is source row
    // 3.
    const auto row = static_cast<std::uint64_t>(axes_[0].start + static_cast<std::int64_t>(i) * axes_[0].step);
    if (source_.shape().size() <= 1) {
        return source_[row];
    }
    nd::array inner = source_[row];
    icm::shape rest = icm::shape::from_range(shape_.begin() + 1, shape_.end());
    slice_axes rest_axes(axes_.begin() + 1, axes_.end());
    // Decided afresh for each row: slicing [1:] over shape [4, 3] changes the whole view, but its
    // rows are complete source rows and simply forward. Flag and ndim are computed before the call
    // that moves inner and rest away.
    const bool transformed = is_transformed(rest, inner.shape(), rest_axes);
    const auto ndim = nd::array::ndim_of(rest);
    return nd::array::make_holder<sliced_array<T, long>>(ndim, dtype_of_v<T>, nd::array::flag_lazy, std::move(inner),
                                                         std::move(rest), std::move(rest_axes), transformed);
}

template <typename T>
nd::array sliced_array<T, long>::eval() const
{
    if (!transformed_) {
        return source_;
    }
    // The translator is built only for its rank checks, which must pass before gather_axes indexes
    // the three lists together.
    const icm::shape source_shape = source_.shape();
    (void)slice_translator(shape_, source_shape, axes_);
    // The source may itself be lazy, so it is evaluated first. The result must stay alive until
    // the gather is done, because bytes points into it.
    const nd::array evaluated = nd::eval(source_);
    const auto count = volume_of(shape_);
    icm::vector<T> out(count);
    if (count != 0) {
        const auto bytes = evaluated.data();
        // The evaluated source must hold one element record per position.
        if (bytes.size() < volume_of(source_shape) * sizeof(T)) {
            throw invalid_dynamic_eval();
        }
        const auto axes = gather_axes(shape_, source_shape, axes_);
        if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0) {
            // Stored bytes off T's alignment: gathered from an aligned copy.
            const std::size_t n = volume_of(source_shape);
            icm::vector<T> aligned(n);
            std::memcpy(static_cast<void*>(aligned.data()), bytes.data(), n * sizeof(T));
            strided_gather<T>(axes, aligned.data(), out.data());
        } else {
            strided_gather<T>(axes, reinterpret_cast<const T*>(bytes.data()), out.data());
        }
    }
    icm::shape view = shape_;
    return make_vector_array_with_shape<T>(std::move(out), std::move(view));
}

template <typename T>
nd::array make_sliced_array(nd::array source, slice_specs specs)
{
    const icm::shape s = source.shape();
    const std::size_t r = s.size();
    if (specs.size() > r) {
        throw shape_dimensions_do_not_match(static_cast<std::int64_t>(r), static_cast<std::int64_t>(specs.size()));
    }
    // A default spec has no start or stop and step 1, so unnamed trailing dimensions are taken
    // whole.
    specs.resize(r, slice_spec{});
    boost::container::small_vector<std::int64_t, 4> extents(r, 0);
    slice_axes axes(r);
    for (std::size_t j = 0; j < r; ++j) {
        const std::int64_t e = s[j];
        const slice_spec& spec = specs[j];
        std::int64_t step = 1;
        std::int64_t start = 0;
        std::int64_t extent = 0;
        // A single index keeps its dimension with extent 1. An index outside the dimension gives
        // extent 0 instead of an error.
        if (spec.is_single_index()) {
            start = spec.start.value_or(0);
            if (start < 0) {
                start += e;
            }
            extent = (start >= 0 && start < e) ? 1 : 0;
        } else {
            step = spec.step;
            if (step == 0) {
                throw invalid_operation("slice step cannot be zero");
            }
            // A backward slice without a start begins at the last position. Calls through
            // nd::slice never bring negative values here, so the negative handling serves direct
            // callers.
            start = spec.start ? *spec.start : (step > 0 ? 0 : e - 1);
            if (start < 0) {
                start += e;
            }
            bool empty = false;
            // The start is wrapped once and then bounded: over 5 elements, -7 becomes -2 and then
            // 0 going forward, but going backward it selects nothing.
            if (step > 0) {
                empty = start >= e;
                start = std::max<std::int64_t>(start, 0);
            } else {
                empty = start < 0;
                start = std::min(start, e - 1);
            }
            // The default backward stop of -1 means just before position 0. It must not pass
            // through the wrap below, which would read it as the last position and lose elements.
            std::int64_t stop = step > 0 ? e : -1;
            if (spec.stop) {
                stop = *spec.stop;
                if (stop < 0) {
                    stop += e;
                }
                stop = std::clamp<std::int64_t>(stop, -1, e);
            }
            // Over 5 elements, [::2] gives ceil(5 / 2) = 3 for positions 0, 2, 4, and [4:1:-2]
            // gives ceil(-3 / -2) = 2 for positions 4, 2. A stop on the wrong side of the start
            // gives a negative count, raised to 0.
            extent = empty ? 0 : std::max<std::int64_t>(ceil_div(stop - start, step), 0);
        }
        extents[j] = extent;
        axes[j] = slice_axis{step, start};
    }
    icm::shape view = icm::shape::from_extents(extents.data(), extents.size());
    const bool transformed = is_transformed(view, s, axes);
    const auto ndim = nd::array::ndim_of(view);
    return nd::array::make_holder<sliced_array<T, long>>(ndim, dtype_of_v<T>, nd::array::flag_lazy, std::move(source),
                                                         std::move(view), std::move(axes), transformed);
}

// The template bodies live in this source file, so an element type must be listed below to be
// linkable from elsewhere. raw is a member template, which instantiating the class does not cover,
// hence the separate ND_RAW_READS.
#define ND_SLICED_INSTANCE(T)                                                                                          \
    template class sliced_array<T, long>;                                                                              \
    ND_RAW_READS(sliced_array<T, long>);                                                                               \
    template nd::array make_sliced_array<T>(nd::array, slice_specs);

ND_SLICED_INSTANCE(bool)
ND_SLICED_INSTANCE(std::uint8_t)
ND_SLICED_INSTANCE(std::uint16_t)
ND_SLICED_INSTANCE(std::uint32_t)
ND_SLICED_INSTANCE(std::uint64_t)
ND_SLICED_INSTANCE(std::int8_t)
ND_SLICED_INSTANCE(std::int16_t)
ND_SLICED_INSTANCE(std::int32_t)
ND_SLICED_INSTANCE(std::int64_t)
ND_SLICED_INSTANCE(float)
ND_SLICED_INSTANCE(double)
ND_SLICED_INSTANCE(std::string_view)
ND_SLICED_INSTANCE(nd::dict)
ND_SLICED_INSTANCE(std::span<const std::uint8_t>)
ND_SLICED_INSTANCE(base::bfloat16)
ND_SLICED_INSTANCE(base::half)
ND_SLICED_INSTANCE(__int128)

#undef ND_SLICED_INSTANCE

} // namespace nd::impl
