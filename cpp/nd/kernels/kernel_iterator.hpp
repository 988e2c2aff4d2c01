#pragma once

// The iterator that every lazy kernel array hands out: it walks the
// iterators of the kernel's array operands in lock step and turns their
// current elements into the kernel's element through the kernel's converter.
// It computes nothing itself: a unary converter wraps the element in a new
// lazy kernel, the converters over two operands hand the elements back to
// the kernel factory.
//
// Ownership: the adaptor owns its inner iterators and its converter (which
// may hold a scalar operand). Kernels build their inner iterators with
// owning_iterator, so neither the iterator nor the elements it yields refer
// to the kernel array by address: both stay valid after the kernel array and
// its operands are released. One adaptor is used by one thread at a time.

#include <cstdint>
#include <tuple>
#include <utility>

#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// Walks one or two inner iterators (operand order: left first) in lock
// step; each element is the converter applied to the inner iterators'
// current elements, moved in, first operand first. Distance is the left
// iterator's; equality compares the left pair first and the right pair only
// when the left pair is equal. No element is cached.
template <typename F, typename... Inner>
class chained_iterator {
public:
    static_assert(sizeof...(Inner) == 1 || sizeof...(Inner) == 2);

    chained_iterator(F converter, Inner... inner) : inner_(std::move(inner)...), converter_(std::move(converter)) {}

    nd::array operator*() const
    {
        return std::apply([this](const auto&... it) { return converter_(*it...); }, inner_);
    }
    chained_iterator& operator++()
    {
        std::apply([](auto&... it) { (++it, ...); }, inner_);
        return *this;
    }
    chained_iterator& operator--()
    {
        std::apply([](auto&... it) { (--it, ...); }, inner_);
        return *this;
    }
    chained_iterator& operator+=(std::int64_t n)
    {
        std::apply([n](auto&... it) { ((it += n), ...); }, inner_);
        return *this;
    }
    chained_iterator& operator-=(std::int64_t n)
    {
        std::apply([n](auto&... it) { ((it -= n), ...); }, inner_);
        return *this;
    }
    friend std::int64_t operator-(const chained_iterator& a, const chained_iterator& b)
    {
        return std::get<0>(a.inner_) - std::get<0>(b.inner_);
    }
    friend bool operator==(const chained_iterator& a, const chained_iterator& b)
    {
        if (!(std::get<0>(a.inner_) == std::get<0>(b.inner_))) {
            return false;
        }
        if constexpr (sizeof...(Inner) == 2) {
            return std::get<1>(a.inner_) == std::get<1>(b.inner_);
        } else {
            return true;
        }
    }

private:
    std::tuple<Inner...> inner_;
    F converter_;
};

// The iterator over an array that has no iterator of its own: it keeps a
// copy of the array (a shared reference, not an address), so that it and the
// elements it gives stay valid after the iterated array is released.
class owning_index_iterator {
public:
    owning_index_iterator(nd::array source, std::int64_t position) noexcept
        : source_(std::move(source))
        , position_(position)
    {
    }

    nd::array operator*() const { return source_[static_cast<std::uint64_t>(position_)]; }
    owning_index_iterator& operator++() noexcept
    {
        ++position_;
        return *this;
    }
    owning_index_iterator& operator--() noexcept
    {
        --position_;
        return *this;
    }
    owning_index_iterator& operator+=(std::int64_t n) noexcept
    {
        position_ += n;
        return *this;
    }
    owning_index_iterator& operator-=(std::int64_t n) noexcept
    {
        position_ -= n;
        return *this;
    }
    friend std::int64_t operator-(const owning_index_iterator& a, const owning_index_iterator& b) noexcept
    {
        return a.position_ - b.position_;
    }
    friend bool operator==(const owning_index_iterator& a, const owning_index_iterator& b) noexcept
    {
        return a.position_ == b.position_;
    }

private:
    nd::array source_;
    std::int64_t position_;
};

// The iterator of `a` from position 0 (begin) or past its last row (end)
// that owns everything it refers to: the array's own iterator where its kind
// has one, otherwise an owning_index_iterator over a copy of `a`. Refuses as
// nd::array::begin does: "Null array", "Can't iterate over scalar array.".
nd::iterator owning_iterator(const nd::array& a, bool at_end);

// The heap-holder iterator over a new adaptor.
template <typename F, typename... Inner>
nd::iterator make_chained_iterator(F converter, Inner... inner)
{
    return nd::iterator::make(chained_iterator<F, Inner...>(std::move(converter), std::move(inner)...));
}

} // namespace nd::impl
