#pragma once

// The vector array kinds. Include this only to instantiate a container that
// nd/vector_array.hpp does not list.

#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"

namespace nd::impl {

// Element types stored as records (a view, a handle or a string object)
// rather than as plain numeric bytes.
template <typename T>
inline constexpr bool is_record_element =
    std::is_same_v<T, std::string_view> || std::is_same_v<T, std::span<const std::uint8_t>> ||
    std::is_same_v<T, nd::dict> || std::is_same_v<T, std::string>;

template <typename T>
constexpr nd::dtype element_dtype() noexcept
{
    if constexpr (std::is_same_v<T, std::string>) {
        return nd::dtype::str;
    } else {
        return dtype_of_v<T>;
    }
}

// A record element as an array of its own: the text of a string, the bytes
// of a byte string (both as 0-d views of dtype str or bytes), or the one
// dictionary handle of an object (a 0-d contiguous object view).
template <typename T>
array record_element(const std::shared_ptr<const void>& owner, const T& record)
{
    if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
        return make_span_array({owner, {bytes, record.size()}, icm::shape(), nd::dtype::str});
    } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
        return make_span_array({owner, record, icm::shape(), nd::dtype::bytes});
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        return make_span_array({owner, {bytes, sizeof(T)}, icm::shape(), nd::dtype::object});
    }
}

template <typename T>
array record_view(const std::shared_ptr<const void>& owner, const T* first, icm::shape shape);

// Sub-array i of records laid out row-major with shape s.
template <typename T>
array record_subscript(const std::shared_ptr<const void>& owner, const T* base, const icm::shape& s, std::uint64_t i)
{
    const auto row = static_cast<std::uint64_t>(s.stride0());
    if (s.size() <= 1) {
        return record_element(owner, base[i]);
    }
    return record_view(owner, base + i * row, icm::shape::from_range(s.begin() + 1, s.end()));
}

template <typename T>
icm::shape replace_first_extent(const icm::shape& s, std::int64_t first)
{
    icm::vector<std::int64_t> extents(s.begin(), s.end());
    extents[0] = first;
    return icm::shape::from_extents(extents.data(), extents.size());
}

// Walks the rows of records laid out row-major with shape s (ndim >= 1);
// each element is the row as record_subscript gives it. It shares the
// records' owner, so it and its elements outlive the array it came from.
// Rows are counted by index, so rows of no records are told apart as well.
template <typename T>
class record_row_iterator {
public:
    record_row_iterator(std::shared_ptr<const void> owner, const T* base, icm::shape s, std::int64_t row) noexcept
        : owner_(std::move(owner))
        , base_(base)
        , shape_(std::move(s))
        , row_(row)
    {
    }

    array operator*() const { return record_subscript(owner_, base_, shape_, static_cast<std::uint64_t>(row_)); }
    record_row_iterator& operator++() noexcept
    {
        ++row_;
        return *this;
    }
    record_row_iterator& operator--() noexcept
    {
        --row_;
        return *this;
    }
    record_row_iterator& operator+=(std::int64_t n) noexcept
    {
        row_ += n;
        return *this;
    }
    record_row_iterator& operator-=(std::int64_t n) noexcept
    {
        row_ -= n;
        return *this;
    }
    friend std::int64_t operator-(const record_row_iterator& a, const record_row_iterator& b) noexcept
    {
        return a.row_ - b.row_;
    }
    friend bool operator==(const record_row_iterator& a, const record_row_iterator& b) noexcept
    {
        return a.base_ == b.base_ && a.row_ == b.row_;
    }

private:
    std::shared_ptr<const void> owner_;
    const T* base_;
    icm::shape shape_;
    std::int64_t row_;
};

template <typename T>
nd::iterator record_rows(const std::shared_ptr<const void>& owner, const T* base, const icm::shape& s, bool at_end)
{
    const std::int64_t row = at_end ? s[0] : 0;
    return nd::iterator::make(record_row_iterator<T>(owner, base, s, row));
}

// The zero-copy view over a run of records (sub-arrays and ranges of record
// vectors of rank above one).
template <typename T>
class record_span_array {
public:
    record_span_array(std::shared_ptr<const void> owner, const T* first, icm::shape shape) noexcept
        : owner_(std::move(owner))
        , first_(first)
        , shape_(std::move(shape))
    {
    }

    icm::shape shape() const noexcept { return shape_; }
    std::span<const std::uint8_t> data() const noexcept
    {
        return {reinterpret_cast<const std::uint8_t*>(first_), static_cast<std::size_t>(shape_.volume()) * sizeof(T)};
    }
    template <typename U>
    U raw(std::uint64_t i) const noexcept
    {
        return read_raw<U>(data().data(), i);
    }
    nd::iterator begin() const { return record_rows(owner_, first_, shape_, false); }
    nd::iterator end() const { return record_rows(owner_, first_, shape_, true); }
    array subscript(std::uint64_t i) const
    {
        check_row(shape_, i);
        return record_subscript(owner_, first_, shape_, i);
    }
    array range(std::uint64_t start, std::uint64_t stop) const
    {
        check_rows(shape_, start, stop);
        const auto row = static_cast<std::uint64_t>(shape_.stride0());
        return record_view(owner_, first_ + start * row,
                           replace_first_extent<T>(shape_, static_cast<std::int64_t>(stop - start)));
    }

private:
    std::shared_ptr<const void> owner_;
    const T* first_;
    icm::shape shape_;
};

template <typename T>
array record_view(const std::shared_ptr<const void>& owner, const T* first, icm::shape shape)
{
    const auto ndim = array::ndim_of(shape);
    return array::make_holder<record_span_array<T>>(ndim, element_dtype<T>(), array::flag_contiguous, owner, first,
                                                    std::move(shape));
}

// The shared state of the vector kinds: the values and the shape.
template <typename Container>
struct vector_state {
    Container values;
    icm::shape shape;
};

// The operations of the vector kinds over a shared, immutable state. Views,
// iterators and copies keep the state alive; no element is ever copied.
template <typename Container>
class vector_kind {
public:
    using element_type = std::remove_cvref_t<decltype(*std::data(std::declval<const Container&>()))>;
    using holder_t = vector_state<Container>;
    static constexpr bool records = is_record_element<element_type>;

    explicit vector_kind(std::shared_ptr<const holder_t> state) noexcept : state_(std::move(state)) {}

    icm::shape shape() const noexcept { return state_->shape; }
    std::span<const std::uint8_t> data() const noexcept
    {
        return {base(), static_cast<std::size_t>(std::size(state_->values)) * sizeof(element_type)};
    }
    template <typename U>
    U raw(std::uint64_t i) const noexcept
    {
        return read_raw<U>(base(), i);
    }

    nd::iterator begin() const
        requires(!records)
    {
        return span_iterator(state_, base(), state_->shape, element_dtype<element_type>());
    }
    nd::iterator end() const
        requires(!records)
    {
        return span_iterator(state_, base() + data().size(), state_->shape, element_dtype<element_type>());
    }
    // Records are walked row by row, at every rank: a one-dimensional array
    // of dictionary handles in place, one handle per step (each element is
    // the 0-d view of one handle); everything else by row index, each
    // element being the row as subscript gives it.
    nd::iterator begin() const
        requires(records)
    {
        return record_walk(false);
    }
    nd::iterator end() const
        requires(records)
    {
        return record_walk(true);
    }

    array subscript(std::uint64_t i) const
    {
        if constexpr (records) {
            check_row(state_->shape, i);
            return record_subscript(owner(), std::data(state_->values), state_->shape, i);
        } else {
            return span_subscript(state_, base(), state_->shape, element_dtype<element_type>(), i);
        }
    }
    array range(std::uint64_t start, std::uint64_t stop) const
    {
        if constexpr (records) {
            check_rows(state_->shape, start, stop);
            const auto row = static_cast<std::uint64_t>(state_->shape.stride0());
            return record_view(
                owner(), std::data(state_->values) + start * row,
                replace_first_extent<element_type>(state_->shape, static_cast<std::int64_t>(stop - start)));
        } else {
            return span_range(state_, base(), state_->shape, element_dtype<element_type>(), start, stop);
        }
    }

    [[nodiscard]] const holder_t& state() const noexcept { return *state_; }

private:
    [[nodiscard]] const std::uint8_t* base() const noexcept
    {
        return reinterpret_cast<const std::uint8_t*>(std::data(state_->values));
    }
    [[nodiscard]] std::shared_ptr<const void> owner() const noexcept { return state_; }
    [[nodiscard]] nd::iterator record_walk(bool at_end) const
    {
        const auto* first = std::data(state_->values);
        if constexpr (std::is_same_v<element_type, nd::dict>) {
            if (state_->shape.size() == 1) {
                return nd::iterator::strided(owner(), base() + (at_end ? data().size() : 0), sizeof(element_type),
                                             icm::shape(), nd::dtype::object);
            }
        }
        return record_rows(owner(), first, state_->shape, at_end);
    }

    std::shared_ptr<const holder_t> state_;
};

// A one-dimensional array owning a container; the shape is {element count}.
template <typename Container>
class vector_array : public vector_kind<Container> {
public:
    using vector_kind<Container>::vector_kind;
};

// An array of any rank owning an element vector and an explicit shape.
template <typename Vector>
class vector_array_with_shape : public vector_kind<Vector> {
public:
    using vector_kind<Vector>::vector_kind;
};

template <typename Container>
    requires(!std::is_reference_v<Container>)
array make_vector_array(Container&& values)
{
    using kind = vector_array<Container>;
    const auto count = static_cast<std::int64_t>(std::size(values));
    auto state =
        std::make_shared<const typename kind::holder_t>(typename kind::holder_t{std::move(values), icm::shape{count}});
    return array::make_holder<kind>(1, element_dtype<typename kind::element_type>(), array::flag_contiguous,
                                    std::move(state));
}

template <typename T>
array make_vector_array_with_shape(icm::vector<T>&& values, icm::shape&& shape)
{
    using kind = vector_array_with_shape<icm::vector<T>>;
    const auto ndim = array::ndim_of(shape);
    auto state =
        std::make_shared<const typename kind::holder_t>(typename kind::holder_t{std::move(values), std::move(shape)});
    return array::make_holder<kind>(ndim, element_dtype<T>(), array::flag_contiguous, std::move(state));
}

} // namespace nd::impl
