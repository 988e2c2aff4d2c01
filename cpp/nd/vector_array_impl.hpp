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
#include "nd/array.hpp"
#include "nd/span_array.hpp"
#include "nd/vector_array.hpp"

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
    if constexpr (std::is_same_v<T, std::string>)
        return nd::dtype::str;
    else
        return dtype_of_v<T>;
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
array record_subscript(const std::shared_ptr<const void>& owner, const T* base, const icm::shape& s,
                       std::uint64_t i)
{
    const auto row = static_cast<std::uint64_t>(s.stride0());
    if (s.size() <= 1)
        return record_element(owner, base[i]);
    return record_view(owner, base + i * row, icm::shape::from_range(s.begin() + 1, s.end()));
}

template <typename T>
icm::shape replace_first_extent(const icm::shape& s, std::int64_t first)
{
    icm::vector<std::int64_t> extents(s.begin(), s.end());
    extents[0] = first;
    return icm::shape::from_extents(extents.data(), extents.size());
}

// The zero-copy view over a run of records (sub-arrays and ranges of record
// vectors of rank above one).
template <typename T>
class record_span_array {
public:
    record_span_array(std::shared_ptr<const void> owner, const T* first, icm::shape shape) noexcept
        : owner_(std::move(owner)), first_(first), shape_(std::move(shape))
    {
    }

    icm::shape shape() const noexcept { return shape_; }
    std::span<const std::uint8_t> data() const noexcept
    {
        return {reinterpret_cast<const std::uint8_t*>(first_),
                static_cast<std::size_t>(shape_.volume()) * sizeof(T)};
    }
    template <typename U>
    U raw(std::uint64_t i) const noexcept
    {
        return read_raw<U>(data().data(), i);
    }
    array subscript(std::uint64_t i) const { return record_subscript(owner_, first_, shape_, i); }
    array range(std::uint64_t start, std::uint64_t stop) const
    {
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
    return array::make_holder<record_span_array<T>>(ndim, element_dtype<T>(), array::flag_contiguous,
                                                    owner, first, std::move(shape));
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
    // A one-dimensional array of dictionary handles is walked in place, one
    // handle per step; rows of higher ranks are walked by index (their rows
    // are record views).
    nd::iterator begin() const
        requires(std::is_same_v<element_type, nd::dict>)
    {
        return dict_iterator(base(), "begin() method is not implemented for this array.");
    }
    nd::iterator end() const
        requires(std::is_same_v<element_type, nd::dict>)
    {
        return dict_iterator(base() + data().size(), "end() method is not implemented for this array.");
    }

    array subscript(std::uint64_t i) const
    {
        if constexpr (records)
            return record_subscript(owner(), std::data(state_->values), state_->shape, i);
        else
            return span_subscript(state_, base(), state_->shape, element_dtype<element_type>(), i);
    }
    array range(std::uint64_t start, std::uint64_t stop) const
    {
        if constexpr (records) {
            const auto row = static_cast<std::uint64_t>(state_->shape.stride0());
            return record_view(owner(), std::data(state_->values) + start * row,
                               replace_first_extent<element_type>(state_->shape,
                                                                  static_cast<std::int64_t>(stop - start)));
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
    [[nodiscard]] nd::iterator dict_iterator(const std::uint8_t* position, std::string_view refusal) const
    {
        if (state_->shape.size() != 1)
            throw invalid_operation(refusal);
        return nd::iterator::strided(owner(), position, sizeof(element_type), icm::shape(), nd::dtype::object);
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
    auto state = std::make_shared<const typename kind::holder_t>(
        typename kind::holder_t{std::move(values), icm::shape{count}});
    return array::make_holder<kind>(1, element_dtype<typename kind::element_type>(), array::flag_contiguous,
                                    std::move(state));
}

template <typename T>
array make_vector_array_with_shape(icm::vector<T>&& values, icm::shape&& shape)
{
    using kind = vector_array_with_shape<icm::vector<T>>;
    const auto ndim = array::ndim_of(shape);
    auto state = std::make_shared<const typename kind::holder_t>(
        typename kind::holder_t{std::move(values), std::move(shape)});
    return array::make_holder<kind>(ndim, element_dtype<T>(), array::flag_contiguous, std::move(state));
}

} // namespace nd::impl
