/*
 * Stacks a list of arrays along the first dimension, using a table of first-row offsets to find
 * the piece behind a row. The shared base builds that table and the stacked shape once, in its
 * constructor, and offers row lookup and row iteration on top of them. The fixed kind adds bulk
 * copying and evaluation into one buffer, while the dynamic kind adds only element reads through
 * its rows. Two lookup functions recognise such a stack behind a general array and expose its
 * pieces and offsets without copying them.
 */
#include "nd/kinds/stacked_list_array.hpp"

#include <algorithm>
#include <string_view>
#include <typeinfo>

#include "nd/kinds/stacked_reads.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

template <typename Container>
vstacked_list_array_base<Container>::vstacked_list_array_base(Container pieces, std::shared_ptr<void> owner)
    : pieces_(std::move(pieces))
    , owner_(std::move(owner))
{
    // Each offset is the sum of the row counts before it: pieces of 2, 0 and 3 rows give offsets
    // 0, 2, 2 and a running total of 5. An empty piece therefore shares its offset with the piece
    // after it, which the lookups below must allow for.
    offsets_.reserve(pieces_.size());
    std::int64_t running = 0;
    for (const auto& piece : pieces_) {
        offsets_.push_back(running);
        running += static_cast<std::int64_t>(piece.size());
    }
    // Uses pieces_, since the parameter has been moved from. An empty list ends up with shape {0}.
    const icm::shape first = pieces_.empty() ? icm::shape() : pieces_.front().shape();
    icm::shape::extent_vector extents;
    extents.reserve(std::max<std::size_t>(first.size(), 1));
    extents.push_back(running);
    if (first.size() > 1) {
        extents.insert(extents.end(), first.begin() + 1, first.end());
    }
    shape_ = icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
    // The number of elements in one row: 12 for a first piece of shape {2, 3, 4}, and 1 when that
    // piece has at most one dimension.
    stride0_ = first.size() > 1 ? first.volume(1, first.size()) : 1;
}

template <typename Container>
std::int64_t vstacked_list_array_base<Container>::piece_of_row(std::int64_t i) const noexcept
{
    // Finds the first offset greater than i and steps back one. With offsets 0, 2, 2, row 2 gives
    // piece 2 and so passes over the empty piece 1. A row past the end gives the last piece and a
    // negative one gives -1, so callers that index with the result must check the row first.
    const auto it = std::upper_bound(offsets_.begin(), offsets_.end(), i);
    return static_cast<std::int64_t>(it - offsets_.begin()) - 1;
}

template <typename Container>
nd::array vstacked_list_array_base<Container>::subscript(std::uint64_t i) const
{
    const std::int64_t total = shape_[0];
    // This check has to come before the search, which would otherwise map a too large row to the
    // last piece.
    if (i >= static_cast<std::uint64_t>(total)) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), total);
    }
    const std::int64_t row = static_cast<std::int64_t>(i);
    const std::int64_t k = piece_of_row(row);
    // The row is made relative to its piece: with offsets 0, 2, 2, row 3 is row 1 of piece 2.
    return pieces_[static_cast<std::size_t>(k)]
                  [static_cast<std::uint64_t>(row - offsets_[static_cast<std::size_t>(k)])];
}

template <typename Container>
nd::iterator vstacked_list_array_base<Container>::begin() const
{
    // Leading empty pieces are skipped so that the iterator names the piece that really holds row
    // 0. If no piece has rows, it stops at the piece count, as end() does.
    std::int64_t piece = 0;
    const auto count = static_cast<std::int64_t>(pieces_.size());
    while (piece < count && pieces_[static_cast<std::size_t>(piece)].size() == 0) {
        ++piece;
    }
    return nd::iterator::make(iterator(this, piece, 0));
}

template <typename Container>
nd::iterator vstacked_list_array_base<Container>::end() const
{
    const std::int64_t total = shape_.size() == 0 ? 0 : shape_[0];
    // The end position pairs the piece count with the total row count; operator-- recognises that
    // piece number when stepping back.
    return nd::iterator::make(iterator(this, static_cast<std::int64_t>(pieces_.size()), total));
}

template <typename Container>
nd::array vstacked_list_array_base<Container>::iterator::operator*() const
{
    // Goes by row_ alone and searches for the piece again. Dereferencing the end position throws
    // index_out_of_bounds, because its row equals the total.
    return array_->subscript(static_cast<std::uint64_t>(row_));
}

template <typename Container>
auto vstacked_list_array_base<Container>::iterator::operator++() -> iterator&
{
    ++row_;
    const auto count = static_cast<std::int64_t>(array_->pieces_.size());
    const std::int64_t total = array_->shape_[0];
    // Moves on until the piece's end lies beyond the row, which also passes over empty pieces.
    // With offsets 0, 2, 2 and a total of 5, stepping from row 1 to row 2 goes from piece 0 past
    // piece 1 to piece 2. After the last row, piece_ reaches the count.
    while (piece_ < count) {
        const auto k = static_cast<std::size_t>(piece_);
        const std::int64_t piece_end = piece_ + 1 < count ? array_->offsets_[k + 1] : total;
        if (row_ < piece_end) {
            break;
        }
        ++piece_;
    }
    return *this;
}

template <typename Container>
auto vstacked_list_array_base<Container>::iterator::operator--() -> iterator&
{
    --row_;
    const auto count = static_cast<std::int64_t>(array_->pieces_.size());
    // Testing for the piece count first keeps offsets_ from being read one past its end when
    // stepping back from end().
    while (piece_ > 0 && (piece_ == count || row_ < array_->offsets_[static_cast<std::size_t>(piece_)])) {
        --piece_;
    }
    return *this;
}

template <typename Container>
auto vstacked_list_array_base<Container>::iterator::operator+=(std::int64_t n) -> iterator&
{
    row_ += n;
    // A jump can cross many pieces, so the piece is searched for afresh. Landing on the total
    // gives the last piece, not the count as operator++ does; the iterator still equals end()
    // because comparison looks only at rows.
    piece_ = array_->piece_of_row(row_);
    return *this;
}

template <typename Container>
auto vstacked_list_array_base<Container>::iterator::operator-=(std::int64_t n) -> iterator&
{
    row_ -= n;
    piece_ = array_->piece_of_row(row_);
    return *this;
}

template <typename T, typename Container>
template <typename U>
U vstacked_list_array<T, Container>::raw(std::uint64_t i) const
{
    // Both branches find the row first: with 12 elements per row, index 30 is position 6 of row 2.
    // They differ in the read, which takes the element as T and returns its bits when the widths
    // match, and otherwise asks the row for a U.
    if constexpr (stacked::has_own_width_read<T> && sizeof(U) == sizeof(T)) {
        const auto [row, p] = stacked::split_index(i, this->stride0_);
        return stacked::element_bits<U, T>(this->subscript(row), p);
    } else {
        const auto [row, p] = stacked::split_index(i, this->shape_.stride0());
        return this->subscript(row).template value<U>(p);
    }
}

// The row is looked up only for its bounds check, so an index outside the stack reports that error
// before the dtype error.
template <typename T, typename Container>
nd::dict vstacked_list_array<T, Container>::dict_at(std::uint64_t i) const
    requires std::is_same_v<T, nd::dict>
{
    const auto [row, p] = stacked::split_index(i, this->stride0_);
    static_cast<void>(p);
    static_cast<void>(this->subscript(row));
    throw_object_dtype_not_numeric();
}

template <typename T, typename Container>
void vstacked_list_array<T, Container>::copy_data(std::span<std::uint8_t> destination) const
{
    const std::uint64_t total = static_cast<std::uint64_t>(this->shape_.volume()) * sizeof(T);
    // A destination shorter than the stack receives only the leading bytes. With rows of 12 bytes,
    // pieces of 2 and 3 rows and 40 bytes of room, the pieces get 24 and 16 bytes. Since offset
    // never exceeds room, the subtraction below can't wrap around.
    const std::uint64_t room = std::min<std::uint64_t>(total, destination.size());
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(this->stride0_) * sizeof(T);
    std::uint64_t offset = 0;
    for (const auto& piece : this->pieces_) {
        const std::uint64_t bytes = std::min<std::uint64_t>(piece.size() * row_bytes, room - offset);
        copy_array_data(piece, destination.data() + offset, bytes);
        offset += bytes;
    }
}

template <typename T, typename Container>
nd::array vstacked_list_array<T, Container>::eval() const
{
    const std::uint64_t n = static_cast<std::uint64_t>(this->shape_.volume());
    // copy_data writes every element (the pieces' rows add up to the
    // stacked shape), so numbers need no zero-fill first; dictionary handles
    // and views must start as valid empty values.
    constexpr bool starts_empty = std::is_same_v<T, nd::dict> || std::is_same_v<T, std::string_view> ||
                                  std::is_same_v<T, std::span<const std::uint8_t>>;
    icm::vector<T> values = starts_empty ? icm::vector<T>(n) : icm::vector<T>(n, boost::container::default_init);
    copy_data(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(values.data()), n * sizeof(T)));
    // Copied because eval is const and the factory takes the shape by move.
    icm::shape s = this->shape_;
    return make_vector_array_with_shape<T>(std::move(values), std::move(s));
}

template <typename T, typename Container>
template <typename U>
U dynamic_vstacked_list_array<T, Container>::raw(std::uint64_t i) const
{
    // The split uses the stacked shape, and with it the first piece's row shape, whichever piece
    // the row comes from.
    const auto [row, p] = stacked::split_index(i, this->shape_.stride0());
    return this->subscript(row).template value<U>(p);
}

nd::array make_vstacked_list_array(nd::dtype d, piece_list pieces, std::shared_ptr<void> owner)
{
    return visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        vstacked_list_array<T, piece_list> value(std::move(pieces), std::move(owner));
        // The rank must be read before value is moved into the holder.
        const std::uint8_t ndim = nd::array::ndim_of(value.shape());
        return nd::array::make_holder<vstacked_list_array<T, piece_list>>(
            ndim, d, nd::array::flag_lazy | nd::array::flag_lazy_copy, std::move(value));
    });
}

nd::array make_dynamic_vstacked_list_array(nd::dtype d, piece_list pieces, std::shared_ptr<void> owner)
{
    return visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        // Read before pieces is moved from. An empty list counts as one dimension, matching its
        // shape of {0}.
        const std::uint8_t ndim = pieces.empty() ? 1 : pieces.front().ndim();
        dynamic_vstacked_list_array<T, piece_list> value(std::move(pieces), std::move(owner));
        return nd::array::make_holder<dynamic_vstacked_list_array<T, piece_list>>(
            ndim, d, nd::array::flag_dynamic_shape, std::move(value));
    });
}

std::optional<stacked_pieces> pieces_of_stack(const nd::array& a)
{
    // Turns away arrays that can't match before visit_dtype runs. Stacks of a dtype that
    // is_numeric rejects give nothing, even when they are of the fixed stacked kind.
    if (a.holder() == nullptr || a.is_dynamic() || !is_numeric(a.dtype())) {
        return std::nullopt;
    }
    return visit_dtype(a.dtype(), [&](auto tag) -> std::optional<stacked_pieces> {
        using T = typename decltype(tag)::type;
        using holder = nd::array::concrete_holder_<vstacked_list_array<T, piece_list>>;
        // The element type is part of the holder's type, so the cast can be tried only once the
        // dtype has been resolved to T. The spans point into the holder and own nothing.
        const auto* stack = dynamic_cast<const holder*>(a.holder());
        if (stack == nullptr) {
            return std::nullopt;
        }
        const auto& value = stack->impl();
        return stacked_pieces{{value.pieces().data(), value.pieces().size()},
                              {value.offsets().data(), value.offsets().size()}};
    });
}

std::optional<stacked_pieces> pieces_of_dynamic_stack(const nd::array& a)
{
    // An unknown dtype must be refused here, since visit_dtype throws for it and this function
    // should answer with nothing instead.
    if (a.holder() == nullptr || !a.is_dynamic() || a.dtype() == nd::dtype::unknown) {
        return std::nullopt;
    }
    return visit_dtype(a.dtype(), [&](auto tag) -> std::optional<stacked_pieces> {
        using T = typename decltype(tag)::type;
        using holder = nd::array::concrete_holder_<dynamic_vstacked_list_array<T, piece_list>>;
        const auto* h = a.holder();
        // An exact type comparison, which makes the static_cast below valid.
        if (typeid(*h) != typeid(holder)) {
            return std::nullopt;
        }
        const auto& value = static_cast<const holder&>(*h).impl();
        return stacked_pieces{{value.pieces().data(), value.pieces().size()},
                              {value.offsets().data(), value.offsets().size()}};
    });
}

// The base does not depend on the element type, so one instance serves both kinds for every T.
template class vstacked_list_array_base<piece_list>;

// The factories name both kinds for whatever type visit_dtype selects, so each type needs the pair
// of classes and their raw reads.
#define ND_VSTACKED_LIST_INSTANCE(T)                                                                                   \
    template class vstacked_list_array<T, piece_list>;                                                                 \
    template class dynamic_vstacked_list_array<T, piece_list>;                                                         \
    ND_RAW_READS(vstacked_list_array<T, piece_list>);                                                                  \
    ND_RAW_READS(dynamic_vstacked_list_array<T, piece_list>);
ND_VSTACKED_LIST_INSTANCE(bool)
ND_VSTACKED_LIST_INSTANCE(std::uint8_t)
ND_VSTACKED_LIST_INSTANCE(std::uint16_t)
ND_VSTACKED_LIST_INSTANCE(std::uint32_t)
ND_VSTACKED_LIST_INSTANCE(std::uint64_t)
ND_VSTACKED_LIST_INSTANCE(std::int8_t)
ND_VSTACKED_LIST_INSTANCE(std::int16_t)
ND_VSTACKED_LIST_INSTANCE(std::int32_t)
ND_VSTACKED_LIST_INSTANCE(std::int64_t)
ND_VSTACKED_LIST_INSTANCE(float)
ND_VSTACKED_LIST_INSTANCE(double)
ND_VSTACKED_LIST_INSTANCE(std::string_view)
ND_VSTACKED_LIST_INSTANCE(nd::dict)
ND_VSTACKED_LIST_INSTANCE(std::span<const std::uint8_t>)
ND_VSTACKED_LIST_INSTANCE(base::bfloat16)
ND_VSTACKED_LIST_INSTANCE(base::half)
ND_VSTACKED_LIST_INSTANCE(__int128)
#undef ND_VSTACKED_LIST_INSTANCE

} // namespace nd::impl
