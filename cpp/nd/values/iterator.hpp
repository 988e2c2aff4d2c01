#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>
#include <variant>

#include "icm/shape.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

class array;

// Random-access iterator along the first dimension of an array; dereferencing
// gives the element as an array. Three kinds are kept inline (walking
// contiguous bytes, walking a sequence of arrays); everything else is an owned
// heap holder. Iterators are move-only.
class iterator {
public:
    enum class kind_type : std::uint8_t {
        strided = 0,
        array_pointer = 1,
        heap_holder = 2,
        empty = 255,
    };

    // The interface of the heap-holder kind. Slot order: destroy,
    // destroy_and_free, dereference, increment, advance, decrement, retreat,
    // distance, equals.
    class holder {
    public:
        holder() = default;
        holder(const holder&) = delete;
        holder& operator=(const holder&) = delete;

        virtual void destroy() noexcept = 0;
        virtual void destroy_and_free() noexcept = 0;
        virtual array dereference() const = 0;
        virtual void increment() = 0;
        virtual void advance(std::int32_t n) = 0;
        virtual void decrement() = 0;
        virtual void retreat(std::int32_t n) = 0;
        // Elements from other to this; other must be a holder of the same type.
        virtual std::int64_t distance(const holder& other) const = 0;
        virtual bool equals(const holder& other) const = 0;

    protected:
        ~holder() = default;
    };

    // Binds an iterator object I (with *, ++, --, += n, -= n, a - b, ==).
    template <typename I>
    class concrete_holder;

    // The empty iterator.
    iterator() noexcept : kind_(kind_type::empty) {}

    // Contiguous bytes: one element is `step` bytes of `element_shape`.
    static iterator strided(std::shared_ptr<const void> owner, const std::uint8_t* position, std::int64_t step,
                            icm::shape element_shape, nd::dtype d);
    // A contiguous sequence of arrays, at `position`.
    static iterator over_arrays(const array* position) noexcept;
    // Takes the holder over; it is freed with destroy_and_free.
    static iterator from_holder(holder* h) noexcept;
    // A heap holder over the iterator object I.
    template <typename I>
    static iterator make(I it);

    iterator(iterator&& other) noexcept;
    iterator& operator=(iterator&& other) noexcept;
    iterator(const iterator&) = delete;
    iterator& operator=(const iterator&) = delete;
    ~iterator() { release(); }

    [[nodiscard]] kind_type kind() const noexcept { return kind_; }

    // The element; the empty kind gives a null array of dtype unknown.
    array operator*() const;
    iterator& operator++();
    iterator& operator--();
    // Moves by n elements (heap holders move in steps of at most 2^31 - 1).
    iterator& operator+=(std::int64_t n);
    iterator& operator-=(std::int64_t n);

    // Mixing kinds throws std::bad_variant_access; empty iterators are unequal.
    friend bool operator==(const iterator& a, const iterator& b);
    // Elements from b to a; mixing kinds throws std::bad_variant_access.
    friend std::int64_t operator-(const iterator& a, const iterator& b);

    // Strided kind only.
    [[nodiscard]] const std::uint8_t* position() const noexcept { return body_.strided.position; }
    [[nodiscard]] std::int64_t step() const noexcept { return body_.strided.step; }

private:
    struct strided_body {
        std::shared_ptr<const void> owner;
        const std::uint8_t* position;
        std::int64_t step;
        icm::shape element_shape;
        nd::dtype dtype;
    };
    union body {
        body() noexcept : raw{} {}
        ~body() {}
        strided_body strided;
        const array* pointer;
        holder* heap;
        std::byte raw[72];
    };
    static_assert(sizeof(strided_body) <= 72);

    void release() noexcept;
    void take(iterator& other) noexcept;
    void move_by(std::int64_t n);

    body body_;
    kind_type kind_;
};

template <typename I>
class iterator::concrete_holder final : public iterator::holder {
public:
    explicit concrete_holder(I it) : it_(std::move(it)) {}

    void destroy() noexcept override { this->~concrete_holder(); }
    void destroy_and_free() noexcept override { delete this; }
    array dereference() const override;
    void increment() override { ++it_; }
    void advance(std::int32_t n) override { it_ += n; }
    void decrement() override { --it_; }
    void retreat(std::int32_t n) override { it_ -= n; }
    std::int64_t distance(const holder& other) const override
    {
        return static_cast<std::int64_t>(it_ - same_type(other).it_);
    }
    bool equals(const holder& other) const override { return it_ == same_type(other).it_; }

    [[nodiscard]] const I& get() const noexcept { return it_; }

private:
    static const concrete_holder& same_type(const holder& other)
    {
        if (typeid(other) != typeid(concrete_holder)) {
            throw std::bad_variant_access();
        }
        return static_cast<const concrete_holder&>(other);
    }

    I it_;
};

namespace impl {

// Walks an array through operator[]: the iterator of kinds without their own.
// It refers to the array by address, so the array must outlive it.
class array_index_iterator {
public:
    array_index_iterator(const array* source, std::int64_t position) noexcept : source_(source), position_(position) {}

    array operator*() const;
    array_index_iterator& operator++() noexcept
    {
        ++position_;
        return *this;
    }
    array_index_iterator& operator--() noexcept
    {
        --position_;
        return *this;
    }
    array_index_iterator& operator+=(std::int64_t n) noexcept
    {
        position_ += n;
        return *this;
    }
    array_index_iterator& operator-=(std::int64_t n) noexcept
    {
        position_ -= n;
        return *this;
    }
    friend std::int64_t operator-(const array_index_iterator& a, const array_index_iterator& b) noexcept
    {
        return a.position_ - b.position_;
    }
    friend bool operator==(const array_index_iterator& a, const array_index_iterator& b) noexcept
    {
        return a.source_ == b.source_ && a.position_ == b.position_;
    }

    [[nodiscard]] std::int64_t position() const noexcept { return position_; }

private:
    const array* source_;
    std::int64_t position_;
};

} // namespace impl

} // namespace nd
