#include "nd/kinds/range_array.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

// Rows [first, end) of one piece of a stack: a view of its bytes when they
// lie in one block, so that the rows are copied with one copy later.
array piece_rows(const array& piece, std::int64_t first, std::int64_t end)
{
    const auto rows = static_cast<std::int64_t>(piece.size());
    if (first == 0 && end == rows) {
        return piece;
    }
    if (piece.is_contiguous() && !piece.is_dynamic() && rows > 0) {
        const auto bytes = piece.data();
        const auto row_bytes = bytes.size() / static_cast<std::size_t>(rows);
        if (row_bytes * static_cast<std::size_t>(rows) == bytes.size()) {
            const auto s = piece.shape();
            icm::vector<std::int64_t> extents(s.begin(), s.end());
            extents[0] = end - first;
            auto kept = std::make_shared<const array>(piece);
            return adapt_buffer(base::read_buffer(bytes.data() + static_cast<std::size_t>(first) * row_bytes,
                                                  static_cast<std::size_t>(end - first) * row_bytes, std::move(kept)),
                                icm::shape::from_extents(extents.data(), extents.size()), piece.dtype());
        }
    }
    return range(piece, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(end));
}

// Rows [start, stop) of a stack of pieces of one dtype and row shape as a
// stack of the pieces' rows: it is evaluated piece by piece, as the whole
// stack is, where a range view would be evaluated row by row. Nothing for
// any other array.
std::optional<array> stacked_range(const array& a, std::uint64_t start, std::uint64_t stop)
{
    const auto stack = impl::pieces_of_stack(a);
    if (!stack || stack->pieces.size() != stack->offsets.size() || a.ndim() == 0 || stop > a.size() || start > stop) {
        return std::nullopt;
    }
    impl::piece_list pieces;
    const auto lo = static_cast<std::int64_t>(start);
    const auto hi = static_cast<std::int64_t>(stop);
    for (std::size_t k = 0; k < stack->pieces.size(); ++k) {
        const auto first = stack->offsets[k];
        const auto end = first + static_cast<std::int64_t>(stack->pieces[k].size());
        if (end <= lo || first >= hi) {
            continue;
        }
        pieces.push_back(piece_rows(stack->pieces[k], std::max(lo, first) - first, std::min(hi, end) - first));
    }
    if (pieces.empty()) {
        return std::nullopt;
    }
    return impl::make_vstacked_list_array(a.dtype(), std::move(pieces), std::make_shared<array>(a));
}

// What the holders' default range throws: the kind has no range of its own.
constexpr std::string_view no_range_text = "range() method is not implemented for this array.";

// Holder kinds found to have no range of their own, so that a range of one
// is a look-up rather than a throw and a catch on every call (a training
// loop takes ranges of every column for every batch). A few slots, filled
// once per kind and never emptied; readers take no lock. Past the last
// slot a kind is simply not remembered.
class kind_list {
public:
    [[nodiscard]] bool holds(const std::type_info& kind) const noexcept
    {
        const auto n = std::min(count_.load(std::memory_order_acquire), slots);
        for (std::size_t k = 0; k < n; ++k) {
            if (const auto* known = kinds_[k].load(std::memory_order_acquire); known != nullptr && *known == kind) {
                return true;
            }
        }
        return false;
    }

    void add(const std::type_info& kind) noexcept
    {
        std::lock_guard lock(mutex_);
        if (holds(kind)) {
            return;
        }
        const auto n = count_.load(std::memory_order_relaxed);
        if (n >= slots) {
            return;
        }
        kinds_[n].store(&kind, std::memory_order_release);
        count_.store(n + 1, std::memory_order_release);
    }

private:
    static constexpr std::size_t slots = 32;
    std::array<std::atomic<const std::type_info*>, slots> kinds_{};
    std::atomic<std::size_t> count_{0};
    std::mutex mutex_;
};

kind_list& kinds_without_range()
{
    static kind_list list;
    return list;
}

} // namespace

namespace impl {

icm::shape range_array<nd::array>::shape() const
{
    const auto s = inner_.shape();
    if (s.empty()) {
        return icm::shape();
    }
    icm::vector<std::int64_t> extents(s.begin(), s.end());
    extents[0] = end_ - start_;
    return icm::shape::from_extents(extents.data(), extents.size());
}

template <typename W>
W range_array<nd::array>::raw(std::uint64_t k) const
{
    const auto s = shape();
    const auto row = s.size() <= 1 ? std::uint64_t{1} : static_cast<std::uint64_t>(s.stride0());
    const auto rows = static_cast<std::uint64_t>(end_ - start_);
    if (k / row >= rows) {
        throw index_out_of_bounds(static_cast<std::int64_t>(k), static_cast<std::int64_t>(rows * row));
    }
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
    auto it = inner_.begin();
    it += end_;
    return it;
}

nd::array range_array<nd::array>::subscript(std::uint64_t i) const
{
    if (i >= static_cast<std::uint64_t>(end_ - start_)) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), end_ - start_);
    }
    return inner_[static_cast<std::uint64_t>(start_) + i];
}

nd::array make_range_array(nd::array inner, std::int64_t start, std::int64_t end)
{
    // The reads above trust these bounds, so they are checked once here:
    // rows past the inner array's end would be read from other memory.
    const auto rows = inner.ndim() == 0 ? std::int64_t{0} : static_cast<std::int64_t>(inner.size());
    if (start < 0 || end < start || end > rows) {
        throw index_out_of_bounds(end < start || start < 0 ? start : end, rows);
    }
    const auto ndim = inner.ndim();
    const auto d = inner.dtype();
    const auto flags = static_cast<std::uint8_t>(inner.flags() & array::flag_dynamic_shape);
    return array::make_holder<range_array<nd::array>>(ndim, d, flags, std::move(inner), start, end);
}

} // namespace impl

array range(const array& a, std::uint64_t start, std::uint64_t stop)
{
    if (a.is_null()) {
        throw invalid_operation("Null array");
    }
    if (auto stacked = stacked_range(a, start, stop)) {
        return std::move(*stacked);
    }
    if (const auto* h = a.holder()) {
        const std::type_info& kind = typeid(*h);
        if (!kinds_without_range().holds(kind)) {
            try {
                return h->range(start, stop);
            } catch (const invalid_operation& refused) {
                // The holder's default: the kind has no range of its own,
                // which is remembered so that its next ranges go straight
                // to a range view rather than through another throw.
                if (std::string_view(refused.what()).find(no_range_text) != std::string_view::npos) {
                    kinds_without_range().add(kind);
                }
            }
        }
    }
    return impl::make_range_array(a, static_cast<std::int64_t>(start), static_cast<std::int64_t>(stop));
}

} // namespace nd
