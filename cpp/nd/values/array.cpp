/*
 * Implements the storage and access rules of the type-erased array. mode_ decides what the 24
 * storage bytes hold: nothing, a length byte with a short value, a holder built in place, or a
 * shared pointer to a holder. Copy, move and release switch on it, so it must agree with the bytes
 * at every point where release() can run. Accessors answer inline values themselves, pass other
 * reads to the holder, and throw for the null array.
 */
#include "nd/values/array.hpp"

#include <cassert>
#include <stdexcept>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace nd {

array array::inline_value(nd::dtype d, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > max_inline_bytes) {
        throw invalid_operation(
            fmt::format("Inline value of {} bytes is longer than {} bytes.", bytes.size(), max_inline_bytes));
    }
    array result;
    result.set_inline(d, bytes.data(), bytes.size());
    return result;
}

array array::inline_value(nd::dtype d, std::string_view bytes)
{
    return inline_value(d, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Overwrites the storage without releasing it, so the array must own no holder, and `length` must
// be at most 23.
void array::set_inline(nd::dtype d, const void* bytes, std::size_t length) noexcept
{
    // Byte 0 holds the length and the value starts at byte 1: an int32 stores 4 there and fills
    // bytes 1 to 4.
    storage_[0] = static_cast<std::byte>(length);
    if (length != 0) {
        std::memcpy(storage_ + 1, bytes, length);
    }
    ndim_ = 0;
    dtype_ = d;
    mode_ = storage_mode::inline_value;
    flags_ = flag_contiguous;
}

// Delegating to the default constructor makes this a complete null array first; if copy_from
// throws, the destructor runs and finds nothing to release.
array::array(const array& other) : array()
{
    copy_from(other);
}

array::array(array&& other) noexcept : array()
{
    move_from(other);
}

array& array::operator=(const array& other)
{
    if (this != &other) {
        // The copy is finished before the old contents go, so a throwing copy leaves this array
        // unchanged, and `other` may even live inside the holder being released.
        array copy(other);
        release();
        move_from(copy);
    }
    return *this;
}

array& array::operator=(array&& other) noexcept
{
    if (this != &other) {
        release();
        move_from(other);
    }
    return *this;
}

// Expects a target that owns nothing. The mode is set last: should copy_into throw, the target
// still reads as null and no half-built holder is destroyed. A shared holder is not duplicated,
// the copy becomes one more user of it.
void array::copy_from(const array& other)
{
    switch (other.mode_) {
    case storage_mode::null: break;
    case storage_mode::inline_value: {
        const auto length = static_cast<std::size_t>(other.storage_[0]);
        std::memcpy(storage_, other.storage_, 1 + length);
        break;
    }
    case storage_mode::inline_holder: other.holder()->copy_into(storage_); break;
    case storage_mode::shared_holder:
        ::new (static_cast<void*>(storage_)) shared_holder_ptr(other.shared_ptr_storage());
        break;
    }
    ndim_ = other.ndim_;
    dtype_ = other.dtype_;
    flags_ = other.flags_;
    mode_ = other.mode_;
}

void array::move_from(array& other) noexcept
{
    switch (other.mode_) {
    case storage_mode::null: break;
    case storage_mode::inline_value: {
        const auto length = static_cast<std::size_t>(other.storage_[0]);
        std::memcpy(storage_, other.storage_, 1 + length);
        break;
    }
    case storage_mode::inline_holder: {
        auto* source = const_cast<holder_*>(other.holder());
        // The source's holder may now only be destroyed, which the release() below does while
        // other.mode_ still names it.
        source->move_into(storage_);
        break;
    }
    case storage_mode::shared_holder:
        ::new (static_cast<void*>(storage_)) shared_holder_ptr(std::move(other.shared_ptr_storage()));
        break;
    }
    ndim_ = other.ndim_;
    dtype_ = other.dtype_;
    flags_ = other.flags_;
    mode_ = other.mode_;
    // The source is left as the null array, so that any later use of it
    // reports "Null array" instead of reaching a moved-from holder.
    other.release();
    std::memset(other.storage_, 0, storage_size);
    other.ndim_ = 0;
    other.dtype_ = nd::dtype::unknown;
    other.flags_ = 0;
}

// Ends the lifetime of what the storage holds and resets the mode alone; ndim, dtype and flags
// stay stale until the caller refills or clears them.
void array::release() noexcept
{
    switch (mode_) {
    case storage_mode::inline_holder: const_cast<holder_*>(holder())->destroy(); break;
    case storage_mode::shared_holder: shared_ptr_storage().~shared_holder_ptr(); break;
    default: break;
    }
    mode_ = storage_mode::null;
}

const array::holder_* array::holder() const noexcept
{
    switch (mode_) {
    // The holder was constructed in raw bytes, hence launder; the cast relies on the holder_ base
    // lying at the start of the concrete holder.
    case storage_mode::inline_holder: return std::launder(reinterpret_cast<const holder_*>(storage_));
    case storage_mode::shared_holder: return shared_ptr_storage().get();
    default: return nullptr;
    }
}

long array::use_count() const noexcept
{
    return mode_ == storage_mode::shared_holder ? shared_ptr_storage().use_count() : 0;
}

// Inline values have no holder either, so callers deal with that mode first; otherwise they would
// be reported as "Null array".
const array::holder_& array::checked_holder() const
{
    const auto* h = holder();
    if (h == nullptr) {
        throw invalid_operation("Null array");
    }
    return *h;
}

icm::shape array::shape() const
{
    if (mode_ == storage_mode::null) {
        throw invalid_operation("Null array");
    }
    if (mode_ == storage_mode::inline_value) {
        return icm::shape();
    }
    return checked_holder().shape();
}

std::span<const std::uint8_t> array::data() const
{
    if (mode_ == storage_mode::null) {
        throw invalid_operation("Null array");
    }
    if (mode_ == storage_mode::inline_value) {
        // The span points into this array object, so it dangles once the array is destroyed and
        // does not follow a move.
        return {reinterpret_cast<const std::uint8_t*>(storage_ + 1), static_cast<std::size_t>(storage_[0])};
    }
    return checked_holder().data();
}

namespace {

template <typename W>
W read_inline(const std::byte* storage, std::uint64_t i) noexcept
{
    // Bounds the read by the storage: at 8 bytes, index 1 ends at byte 17 and passes, index 2
    // would end at 25 and fails. The check after it is tighter and uses the stored length.
    assert(1 + (i + 1) * sizeof(W) <= array::storage_size);
    MORVENIC_DEBUG_ASSERT(i < static_cast<std::uint64_t>(storage[0]) / sizeof(W),
                          "a raw element read past the array's bytes");
    W value;
    // The value starts at offset 1 and is therefore unaligned for wider types, so it is copied out
    // rather than read through a cast pointer.
    std::memcpy(&value, storage + 1 + i * sizeof(W), sizeof(W));
    return value;
}

// Callers may not rely on a bounds check of the raw reads, but where
// MORVENIC_CHECKS is on a raw read of a contiguous array or an inline value
// past its bytes aborts instead of reading what lies behind them. Other kinds
// count their indices their own way and check them themselves, and
// operator[] is left to the kinds: they answer a row past the end with
// nd::index_out_of_bounds, which callers catch.
template <typename W>
void expect_raw_index([[maybe_unused]] const array& a, [[maybe_unused]] std::uint64_t i)
{
#if defined(MORVENIC_CHECKS)
    // Kinds without element bytes (runs of null values, none arrays) answer
    // every read without reading, so only arrays that hold bytes are checked.
    if (a.is_contiguous() && !a.is_null() && !a.data().empty()) {
        // The index counts elements of W, not of the dtype: 12 bytes allow indices 0 to 2 at four
        // bytes and 0 to 11 at one.
        MORVENIC_DEBUG_ASSERT(i < a.data().size() / sizeof(W), "a raw element read past the array's bytes");
    }
#endif
}

} // namespace

std::uint8_t array::raw_u8(std::uint64_t i) const
{
    expect_raw_index<std::uint8_t>(*this, i);
    // A null array passes the check above and is refused here by checked_holder().
    return mode_ == storage_mode::inline_value ? read_inline<std::uint8_t>(storage_, i) : checked_holder().raw_u8(i);
}

std::uint16_t array::raw_u16(std::uint64_t i) const
{
    expect_raw_index<std::uint16_t>(*this, i);
    return mode_ == storage_mode::inline_value ? read_inline<std::uint16_t>(storage_, i) : checked_holder().raw_u16(i);
}

std::uint32_t array::raw_u32(std::uint64_t i) const
{
    expect_raw_index<std::uint32_t>(*this, i);
    return mode_ == storage_mode::inline_value ? read_inline<std::uint32_t>(storage_, i) : checked_holder().raw_u32(i);
}

std::uint64_t array::raw_u64(std::uint64_t i) const
{
    expect_raw_index<std::uint64_t>(*this, i);
    return mode_ == storage_mode::inline_value ? read_inline<std::uint64_t>(storage_, i) : checked_holder().raw_u64(i);
}

iterator array::begin() const
{
    if (mode_ == storage_mode::null) {
        throw invalid_operation("Null array");
    }
    if (mode_ == storage_mode::inline_value || checked_holder().shape().empty()) {
        throw invalid_operation("Can't iterate over scalar array.");
    }
    // A kind without its own iterator throws from the default begin(), and the walk then goes
    // through operator[]. end() repeats the same steps, and both must take the same branch for the
    // pair to be comparable.
    try {
        return holder()->begin();
    } catch (const invalid_operation&) {
        return iterator::make(impl::array_index_iterator(this, 0));
    }
}

iterator array::end() const
{
    if (mode_ == storage_mode::null) {
        throw invalid_operation("Null array");
    }
    if (mode_ == storage_mode::inline_value || checked_holder().shape().empty()) {
        throw invalid_operation("Can't iterate over scalar array.");
    }
    try {
        return holder()->end();
    } catch (const invalid_operation&) {
        // size() gives 0 for the dynamic-shape marker, which makes this fallback range empty.
        return iterator::make(impl::array_index_iterator(this, static_cast<std::int64_t>(size())));
    }
}

array array::operator[](std::uint64_t i) const
{
    if (mode_ == storage_mode::null) {
        throw invalid_operation("Null array");
    }
    if (mode_ == storage_mode::inline_value || checked_holder().shape().empty()) {
        throw invalid_operation("Can't subscript scalar array.");
    }
    return holder()->subscript(i);
}

std::uint64_t array::size() const
{
    const auto s = shape();
    // This tests the shape's own marker, not the array's dynamic flag: a flagged array whose shape
    // has a first extent still reports its rows.
    if (s.is_dynamic()) {
        return 0;
    }
    if (s.empty()) {
        throw invalid_operation("Can't get size of scalar array.");
    }
    return static_cast<std::uint64_t>(s[0]);
}

std::uint64_t array::volume() const
{
    if (is_dynamic()) {
        const auto rows = size();
        std::uint64_t total = 0;
        // Rows may differ in size, so each is fetched and asked in turn: rows of 2, 0 and 3
        // elements give 5. The cost grows with the row count.
        for (std::uint64_t k = 0; k < rows; ++k) {
            total += (*this)[k].volume();
        }
        return total;
    }
    if (is_contiguous() && mode_ != storage_mode::null) {
        const auto length = mode_ == storage_mode::inline_value ? static_cast<std::uint64_t>(storage_[0])
                                                                : checked_holder().data().size();
        // Derived from the bytes without building a shape: 12 bytes of a 4-byte dtype are 3
        // elements.
        return length / dtype_width(dtype_);
    }
    return static_cast<std::uint64_t>(shape().volume());
}

bool array::empty() const
{
    if (is_dynamic()) {
        // Only rows are counted here, so a dynamic array whose rows are all empty is not empty
        // although its volume() is 0.
        return size() == 0;
    }
    if (is_contiguous() && mode_ != storage_mode::null) {
        return data().empty();
    }
    const auto s = shape();
    for (const auto extent : s) {
        if (extent == 0) {
            return true;
        }
    }
    // Also reached by a shape without extents, so a scalar counts as non-empty; a null array has
    // already thrown in shape().
    return false;
}

// With n = 5, -1 gives 4 and -5 gives 0, while 5 and -6 throw. With n = 0 no index is accepted.
std::int64_t normalize_index(std::int64_t i, std::int64_t n)
{
    if (i >= 0 && i < n) {
        return i;
    }
    if (i < 0 && i >= -n) {
        return i + n;
    }
    throw std::out_of_range(fmt::format("Index {} is out of range. Allowed range is from {} to {}.", i, -n, n - 1));
}

array impl::array_index_iterator::operator*() const
{
    return (*source_)[static_cast<std::uint64_t>(position_)];
}

} // namespace nd
