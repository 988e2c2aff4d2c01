/*
 * Exposes a contiguous run of an array's rows as a view that keeps the inner array and two row
 * bounds. Reads shift the index by the start and delegate to the inner array. The bounds are
 * checked once at construction, while subscripts and raw reads check their own index against the
 * run's length.
 */
#include "nd/range_array.hpp"

#include "icm/vector.hpp"
#include "nd/exceptions.hpp"

namespace nd {

namespace impl {

icm::shape range_array<nd::array>::shape() const
{
    const auto s = inner_.shape();
    if (s.empty())
        return icm::shape();
    icm::vector<std::int64_t> extents(s.begin(), s.end());
    extents[0] = end_ - start_;
    return icm::shape::from_extents(extents.data(), extents.size());
}

template <typename W>
W range_array<nd::array>::raw(std::uint64_t k) const
{
    const auto s = shape();
    // Elements per row. For inner shape [10, 4] and rows 2 to 5, raw(6) has row 4 and rows 3, so
    // it reads element 2 of inner row 2 + 1 = 3.
    const auto row = s.size() <= 1 ? std::uint64_t{1} : static_cast<std::uint64_t>(s.stride0());
    const auto rows = static_cast<std::uint64_t>(end_ - start_);
    if (k / row >= rows)
        throw index_out_of_bounds(static_cast<std::int64_t>(k), static_cast<std::int64_t>(rows * row));
    const auto sub = inner_[static_cast<std::uint64_t>(start_) + k / row];
    const auto index = k % row;
    switch (inner_.dtype()) {
    case nd::dtype::float32:
    case nd::dtype::float64:
    case nd::dtype::bfloat16:
    case nd::dtype::float16:
        // Floating elements: the stored bits.
        return sub.raw<W>(index);
    default: return sub.value<W>(index);
    }
}
ND_RAW_READS(range_array<nd::array>);

nd::iterator range_array<nd::array>::begin() const
{
    auto it = inner_.begin();
    it += start_;
    return it;
}

nd::iterator range_array<nd::array>::end() const
{
    // Counted from the inner begin, because the run may stop before the inner end.
    auto it = inner_.begin();
    it += end_;
    return it;
}

nd::array range_array<nd::array>::subscript(std::uint64_t i) const
{
    if (i >= static_cast<std::uint64_t>(end_ - start_))
        throw index_out_of_bounds(static_cast<std::int64_t>(i), end_ - start_);
    return inner_[static_cast<std::uint64_t>(start_) + i];
}

nd::array make_range_array(nd::array inner, std::int64_t start, std::int64_t end)
{
    // The reads above trust these bounds, so they are checked once here:
    // rows past the inner array's end would be read from other memory.
    const auto rows = inner.ndim() == 0 ? std::int64_t{0} : static_cast<std::int64_t>(inner.size());
    // An empty run (start equal to end) is accepted, even at the very end of the array.
    if (start < 0 || end < start || end > rows)
        throw index_out_of_bounds(end < start || start < 0 ? start : end, rows);
    const auto ndim = inner.ndim();
    const auto d = inner.dtype();
    const auto flags = static_cast<std::uint8_t>(inner.flags() & array::flag_dynamic_shape);
    return array::make_holder<range_array<nd::array>>(ndim, d, flags, std::move(inner), start, end);
}

} // namespace impl

array range(const array& a, std::uint64_t start, std::uint64_t stop)
{
    if (a.is_null())
        throw invalid_operation("Null array");
    // The holder's own range is preferred; an invalid_operation from it is swallowed and the
    // generic view is built instead.
    if (const auto* h = a.holder()) {
        try {
            return h->range(start, stop);
        } catch (const invalid_operation&) {
        }
    }
    // A bound above the int64 maximum turns negative in the cast, and make_range_array then
    // refuses it.
    return impl::make_range_array(a, static_cast<std::int64_t>(start), static_cast<std::int64_t>(stop));
}

} // namespace nd
