/*
 * Stores the extents of an n-dimensional value in a union whose live member is chosen by kind_:
 * three inline words, or a shared pointer to an immutable vector. Construction starts from kind 0
 * and fills the storage through assign_extents or assign_widened. Copies and moves go through
 * copy_from and move_from, which build over raw storage, so assignment has to call release first.
 * Readers look at the kind before they touch the union.
 */
#include "icm/shape.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace icm {

shape::shape(std::initializer_list<std::int64_t> extents) : kind_(scalar_kind)
{
    assign_extents(extents.begin(), extents.size(), true);
}

shape::shape(std::span<const std::int64_t> extents) : kind_(scalar_kind)
{
    assign_extents(extents.data(), extents.size(), true);
}

shape::shape(std::span<const std::uint32_t> extents) : kind_(scalar_kind)
{
    assign_widened(extents.data(), extents.size(), false);
}

shape::shape(std::span<const std::uint64_t> extents) : kind_(scalar_kind)
{
    assign_widened(extents.data(), extents.size(), false);
}

shape::shape(const shape& other) noexcept : kind_(scalar_kind)
{
    copy_from(other);
}

shape::shape(shape&& other) noexcept : kind_(scalar_kind)
{
    move_from(other);
}

shape& shape::operator=(const shape& other) noexcept
{
    // Without this test, self-assignment would lose the extents, because release sets the kind to
    // 0 before copy_from reads it.
    if (this != &other) {
        release();
        copy_from(other);
    }
    return *this;
}

shape& shape::operator=(shape&& other) noexcept
{
    if (this != &other) {
        release();
        move_from(other);
    }
    return *this;
}

shape::~shape()
{
    release();
}

shape shape::from_extents(const std::int64_t* extents, std::size_t count)
{
    shape s;
    s.assign_extents(extents, count, true);
    return s;
}

shape shape::from_range(const_iterator first, const_iterator last)
{
    return from_extents(first, static_cast<std::size_t>(last - first));
}

shape shape::from_dims(std::span<const std::int32_t> extents)
{
    return from_dims(extents.data(), extents.size());
}

shape shape::from_dims(const std::int32_t* extents, std::size_t count)
{
    shape s;
    s.assign_widened(extents, count, true);
    return s;
}

shape shape::dynamic() noexcept
{
    shape s;
    s.kind_ = dynamic_kind;
    return s;
}

std::size_t shape::size() const noexcept
{
    switch (kind_) {
    case one_kind:
    case two_kind:
    case three_kind: return kind_;
    // A moved-from heap shape keeps kind 4 with an empty pointer and so reports no dimensions.
    // data() makes the same test, which leaves begin() and end() an empty range.
    case heap_kind: return heap_ ? heap_->size() : 0;
    default: return 0;
    }
}

const std::int64_t* shape::data() const noexcept
{
    switch (kind_) {
    case one_kind:
    case two_kind:
    case three_kind: return inline_;
    case heap_kind: return heap_ ? heap_->data() : nullptr;
    default: return nullptr;
    }
}

std::int64_t shape::operator[](std::size_t i) const noexcept
{
    switch (kind_) {
    case one_kind: return inline_[0];
    case two_kind:
    case three_kind: return inline_[i];
    case heap_kind: return (*heap_)[i];
    // For the scalar shape and the dynamic marker, back() passes size() - 1, which wraps to the
    // largest size_t; this branch never uses the position.
    default: return 0;
    }
}

std::int64_t shape::volume() const noexcept
{
    return volume(0, size());
}

std::int64_t shape::volume(std::size_t first, std::size_t last) const noexcept
{
    const std::int64_t* d = data();
    std::int64_t product = 1;
    // Extents are multiplied as stored, so an unknown one flips the sign: (3, None, 2) gives -6.
    for (std::size_t i = first; i < last; ++i) {
        product *= d[i];
    }
    return product;
}

std::int64_t shape::stride0() const noexcept
{
    const std::size_t n = size();
    // For (4, 3, 2) this multiplies positions 1 and 2 and gives 6; a single extent leaves an empty
    // range and gives 1.
    return n == 0 ? 1 : volume(1, n);
}

bool operator==(const shape& a, const shape& b) noexcept
{
    // The scalar shape and the dynamic marker both have empty ranges, so only the kind tells them
    // apart.
    if (a.kind_ != b.kind_) {
        return false;
    }
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string shape::to_string() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const shape& s)
{
    if (s.is_dynamic()) {
        return os << "(unknown)";
    }
    os << '(';
    bool first = true;
    for (std::int64_t extent : s) {
        if (!first) {
            os << ", ";
        }
        first = false;
        if (extent == shape::unknown_extent) {
            os << "None";
        } else {
            os << extent;
        }
    }
    return os << ')';
}

void shape::assign_extents(const std::int64_t* extents, std::size_t count, bool allow_dynamic)
{
    // Only called on a shape of kind 0.
    if (count == 0) {
        return;
    }
    // -2 is the marker only when it stands alone: {-2} becomes the dynamic kind, while {-2, 3} is
    // stored as two ordinary extents.
    if (count == 1 && allow_dynamic && extents[0] == dynamic_extent) {
        kind_ = dynamic_kind;
        return;
    }
    if (count <= 3) {
        std::copy_n(extents, count, inline_);
        kind_ = static_cast<std::uint8_t>(count);
        return;
    }
    // The allocation comes before any change to the shape, so if it throws, the kind is still 0
    // and no pointer is left to destroy.
    auto vec = std::make_shared<extent_vector>(extents, extents + count);
    // Placement new starts the pointer's lifetime; a plain assignment would treat raw union bytes
    // as a live shared_ptr.
    new (&heap_) std::shared_ptr<const extent_vector>(std::move(vec));
    kind_ = heap_kind;
}

template <typename E>
void shape::assign_widened(const E* extents, std::size_t count, bool allow_dynamic)
{
    if (count <= 3) {
        std::int64_t wide[3] = {0, 0, 0};
        for (std::size_t i = 0; i < count; ++i) {
            wide[i] = static_cast<std::int64_t>(extents[i]);
        }
        // The flag matters for unsigned input: a lone 64-bit value of 2^64 - 2 converts to -2 and
        // must stay an ordinary extent.
        assign_extents(wide, count, allow_dynamic);
        return;
    }
    auto vec = std::make_shared<extent_vector>(count, std::int64_t{0});
    for (std::size_t i = 0; i < count; ++i) {
        (*vec)[i] = static_cast<std::int64_t>(extents[i]);
    }
    new (&heap_) std::shared_ptr<const extent_vector>(std::move(vec));
    kind_ = heap_kind;
}

void shape::release() noexcept
{
    if (kind_ == heap_kind) {
        heap_.~shared_ptr();
    }
    // Back at kind 0, a second release, such as the destructor's, does not destroy the pointer
    // again.
    kind_ = scalar_kind;
}

void shape::copy_from(const shape& other) noexcept
{
    kind_ = other.kind_;
    if (kind_ == heap_kind) {
        new (&heap_) std::shared_ptr<const extent_vector>(other.heap_);
    } else if (kind_ >= one_kind && kind_ <= three_kind) {
        std::copy_n(other.inline_, kind_, inline_);
    }
}

// Afterwards a source with inline extents still has its value, and one with heap extents is empty.
// Its kind matches its live union member either way, so it can be destroyed or assigned as usual.
void shape::move_from(shape& other) noexcept
{
    kind_ = other.kind_;
    if (kind_ == heap_kind) {
        // The source keeps its kind with an empty pointer.
        new (&heap_) std::shared_ptr<const extent_vector>(std::move(other.heap_));
    } else if (kind_ >= one_kind && kind_ <= three_kind) {
        std::copy_n(other.inline_, kind_, inline_);
    }
}

} // namespace icm
