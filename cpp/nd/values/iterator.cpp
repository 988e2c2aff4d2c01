/*
 * Implements the iterator as a hand-managed tagged union: kind_ tells which member of body_ is
 * alive, and the operations switch on it. Strided iterators move a byte pointer and build a span
 * array when dereferenced, array pointers walk neighbouring arrays, and other iterators are
 * reached through an owned heap holder. Both move operations go through take, which needs a target
 * that holds nothing. Stepping an empty iterator does nothing.
 */
#include "nd/values/iterator.hpp"

#include <limits>

#include "nd/kinds/span_array.hpp"
#include "nd/values/array.hpp"

namespace nd {

iterator iterator::strided(std::shared_ptr<const void> owner, const std::uint8_t* position, std::int64_t step,
                           icm::shape element_shape, nd::dtype d)
{
    // The union starts out with its raw bytes active, so the body is constructed in place. kind_
    // is set only after that: if the construction threw, the destructor would still see an empty
    // iterator and not destroy a body that was never built.
    iterator result;
    ::new (&result.body_.strided) strided_body{std::move(owner), position, step, std::move(element_shape), d};
    result.kind_ = kind_type::strided;
    return result;
}

iterator iterator::over_arrays(const array* position) noexcept
{
    iterator result;
    result.body_.pointer = position;
    result.kind_ = kind_type::array_pointer;
    return result;
}

iterator iterator::from_holder(holder* h) noexcept
{
    iterator result;
    result.body_.heap = h;
    result.kind_ = kind_type::heap_holder;
    return result;
}

iterator::iterator(iterator&& other) noexcept : kind_(kind_type::empty)
{
    take(other);
}

iterator& iterator::operator=(iterator&& other) noexcept
{
    // Without this test a self-move would release the body first and then find nothing left to
    // take.
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

// Precondition: this iterator holds no live body, because kind_ is overwritten here without a
// release. Afterwards other is empty.
void iterator::take(iterator& other) noexcept
{
    switch (other.kind_) {
    case kind_type::strided: ::new (&body_.strided) strided_body(std::move(other.body_.strided)); break;
    case kind_type::array_pointer: body_.pointer = other.body_.pointer; break;
    case kind_type::heap_holder:
        // Ownership moves with the pointer. Clearing it in the source makes the release below skip
        // the holder, which would otherwise be freed twice.
        body_.heap = other.body_.heap;
        other.body_.heap = nullptr;
        break;
    case kind_type::empty: break;
    }
    kind_ = other.kind_;
    // A moved-from strided body is still a live object, so its destructor has to run here.
    other.release();
}

void iterator::release() noexcept
{
    switch (kind_) {
    case kind_type::strided: body_.strided.~strided_body(); break;
    case kind_type::heap_holder:
        if (body_.heap != nullptr) {
            body_.heap->destroy_and_free();
        }
        break;
    default: break;
    }
    kind_ = kind_type::empty;
}

array iterator::operator*() const
{
    switch (kind_) {
    case kind_type::strided: {
        const auto& s = body_.strided;
        return impl::make_span_array(
            {s.owner, {s.position, static_cast<std::size_t>(s.step)}, s.element_shape, s.dtype});
    }
    case kind_type::array_pointer: return *body_.pointer;
    case kind_type::heap_holder: return body_.heap->dereference();
    case kind_type::empty: break;
    }
    return array();
}

iterator& iterator::operator++()
{
    switch (kind_) {
    case kind_type::strided: body_.strided.position += body_.strided.step; break;
    case kind_type::array_pointer: ++body_.pointer; break;
    case kind_type::heap_holder: body_.heap->increment(); break;
    case kind_type::empty: break;
    }
    return *this;
}

iterator& iterator::operator--()
{
    switch (kind_) {
    case kind_type::strided: body_.strided.position -= body_.strided.step; break;
    case kind_type::array_pointer: --body_.pointer; break;
    case kind_type::heap_holder: body_.heap->decrement(); break;
    case kind_type::empty: break;
    }
    return *this;
}

void iterator::move_by(std::int64_t n)
{
    switch (kind_) {
    case kind_type::strided: body_.strided.position += n * body_.strided.step; break;
    case kind_type::array_pointer: body_.pointer += n; break;
    case kind_type::heap_holder: {
        // The holder moves by signed 32-bit counts: larger moves go in steps.
        constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
        // With n = 5000000000 this advances twice by 2147483647 and leaves 705032706 for the last
        // call.
        while (n > most) {
            body_.heap->advance(static_cast<std::int32_t>(most));
            n -= most;
        }
        while (n < -most) {
            body_.heap->retreat(static_cast<std::int32_t>(most));
            n += most;
        }
        // The loops leave n between -(2^31 - 1) and 2^31 - 1, so -n also fits in 32 bits.
        if (n >= 0) {
            body_.heap->advance(static_cast<std::int32_t>(n));
        } else {
            body_.heap->retreat(static_cast<std::int32_t>(-n));
        }
        break;
    }
    case kind_type::empty: break;
    }
}

iterator& iterator::operator+=(std::int64_t n)
{
    move_by(n);
    return *this;
}

iterator& iterator::operator-=(std::int64_t n)
{
    move_by(-n);
    return *this;
}

bool operator==(const iterator& a, const iterator& b)
{
    // Tested before the kinds are compared, so an empty operand gives false and not an exception.
    if (a.kind_ == iterator::kind_type::empty || b.kind_ == iterator::kind_type::empty) {
        return false;
    }
    if (a.kind_ != b.kind_) {
        throw std::bad_variant_access();
    }
    switch (a.kind_) {
    case iterator::kind_type::strided: return a.body_.strided.position == b.body_.strided.position;
    case iterator::kind_type::array_pointer: return a.body_.pointer == b.body_.pointer;
    // Holders of the same kind may still wrap different iterator types; the concrete holder checks
    // that and throws the same exception.
    case iterator::kind_type::heap_holder: return a.body_.heap->equals(*b.body_.heap);
    case iterator::kind_type::empty: break;
    }
    return false;
}

std::int64_t operator-(const iterator& a, const iterator& b)
{
    if (a.kind_ == iterator::kind_type::empty || b.kind_ == iterator::kind_type::empty) {
        return 0;
    }
    if (a.kind_ != b.kind_) {
        throw std::bad_variant_access();
    }
    switch (a.kind_) {
    case iterator::kind_type::strided: {
        // Turns a byte distance into elements: positions 48 bytes apart with a step of 16 are 3
        // elements apart. A step of 0 would divide by zero, so it counts as distance 0.
        const auto step = a.body_.strided.step;
        return step == 0 ? 0 : (a.body_.strided.position - b.body_.strided.position) / step;
    }
    case iterator::kind_type::array_pointer: return a.body_.pointer - b.body_.pointer;
    case iterator::kind_type::heap_holder: return a.body_.heap->distance(*b.body_.heap);
    case iterator::kind_type::empty: break;
    }
    return 0;
}

} // namespace nd
