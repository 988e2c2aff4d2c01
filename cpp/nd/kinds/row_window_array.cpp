#include "nd/kinds/row_window_array.hpp"

#include <atomic>
#include <limits>
#include <span>
#include <utility>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

// What every window of one array shares. `references` counts the windows
// and the row_windows that cut them; the last one to go deletes the source.
struct window_source {
    // The shape is the one the caller checked; copying it may allocate.
    window_source(nd::array a, icm::shape s, std::uint64_t rows)
        : whole(std::move(a))
        , bytes(whole.data())
        , shape(std::move(s))
        , row_bytes(static_cast<std::uint64_t>(row_step(shape, whole.dtype())))
        , rows(rows)
    {
    }

    std::atomic<std::uint64_t> references{1};
    const nd::array whole;
    const std::span<const std::uint8_t> bytes;
    const icm::shape shape;
    const std::uint64_t row_bytes;
    const std::uint64_t rows;
};

namespace {

void add_reference(window_source* source) noexcept
{
    source->references.fetch_add(1, std::memory_order_relaxed);
}

// The release orders this holder's reads before the delete; the acquire of
// the last one orders every other holder's reads before it.
void drop_reference(window_source* source) noexcept
{
    if (source->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete source;
    }
}

// The window kind: its source plus first row and row count, 16 bytes, held
// inside the nd::array.
class row_window_array {
public:
    row_window_array(window_source* source, std::uint32_t first, std::uint32_t count) noexcept
        : source_(source)
        , first_(first)
        , count_(count)
    {
        add_reference(source_);
    }
    row_window_array(const row_window_array& other) noexcept
        : source_(other.source_)
        , first_(other.first_)
        , count_(other.count_)
    {
        add_reference(source_);
    }
    row_window_array(row_window_array&& other) noexcept
        : source_(std::exchange(other.source_, nullptr))
        , first_(other.first_)
        , count_(other.count_)
    {
    }
    row_window_array& operator=(const row_window_array&) = delete;
    row_window_array& operator=(row_window_array&&) = delete;
    ~row_window_array()
    {
        if (source_ != nullptr) {
            drop_reference(source_);
        }
    }

    [[nodiscard]] icm::shape shape() const
    {
        icm::vector<std::int64_t> extents(source_->shape.begin(), source_->shape.end());
        extents[0] = count_;
        return icm::shape::from_extents(extents.data(), extents.size());
    }

    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept
    {
        return source_->bytes.subspan(first_ * source_->row_bytes, count_ * source_->row_bytes);
    }

    template <typename U>
    U raw(std::uint64_t i) const noexcept
    {
        return read_raw<U>(source_->bytes.data() + first_ * source_->row_bytes, i);
    }

    [[nodiscard]] nd::array subscript(std::uint64_t i) const
    {
        if (i >= count_) {
            throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count_));
        }
        return source_->whole[first_ + i];
    }

    [[nodiscard]] nd::array range(std::uint64_t start, std::uint64_t stop) const;

private:
    window_source* source_;
    std::uint32_t first_;
    std::uint32_t count_;
};

static_assert(sizeof(row_window_array) == 16, "a window is held inside its nd::array");

nd::array make_window(window_source* source, std::uint64_t start, std::uint64_t stop)
{
    if (stop > source->rows) {
        throw index_out_of_bounds(static_cast<std::int64_t>(stop), static_cast<std::int64_t>(source->rows));
    }
    if (start > stop) {
        throw index_out_of_bounds(static_cast<std::int64_t>(start), static_cast<std::int64_t>(stop));
    }
    // Both fit: the source has no more rows than a window counts.
    return array::make_holder<row_window_array>(source->whole.ndim(), source->whole.dtype(), array::flag_contiguous,
                                                source, static_cast<std::uint32_t>(start),
                                                static_cast<std::uint32_t>(stop - start));
}

nd::array row_window_array::range(std::uint64_t start, std::uint64_t stop) const
{
    if (stop > count_ || start > stop) {
        throw index_out_of_bounds(static_cast<std::int64_t>(stop > count_ ? stop : start),
                                  static_cast<std::int64_t>(count_));
    }
    return make_window(source_, first_ + start, first_ + stop);
}

} // namespace

} // namespace nd::impl

namespace nd {

std::optional<row_windows> row_windows::of(const nd::array& whole)
{
    if (whole.is_null() || whole.is_null_value() || !whole.is_contiguous() || whole.ndim() == 0 ||
        !is_numeric(whole.dtype())) {
        return std::nullopt;
    }
    const auto shape = whole.shape();
    if (shape.empty() || shape[0] < 0 ||
        static_cast<std::uint64_t>(shape[0]) > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const auto rows = static_cast<std::uint64_t>(shape[0]);
    // Windows read their rows from the bytes: the array must hold them all.
    impl::check_fits(shape, whole.dtype(), whole.data().size());
    return row_windows(new impl::window_source(whole, shape, rows));
}

row_windows::row_windows(const row_windows& other) noexcept : source_(other.source_)
{
    impl::add_reference(source_);
}

row_windows& row_windows::operator=(const row_windows& other) noexcept
{
    impl::add_reference(other.source_);
    impl::drop_reference(source_);
    source_ = other.source_;
    return *this;
}

row_windows::~row_windows()
{
    impl::drop_reference(source_);
}

nd::array row_windows::window(std::uint64_t start, std::uint64_t stop) const
{
    return impl::make_window(source_, start, stop);
}

} // namespace nd
