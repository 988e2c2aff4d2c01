#include "icm/roaring.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include <roaring/roaring.h>

namespace icm {

namespace impl {

roaring32::roaring32() : bitmap_(roaring_bitmap_create())
{
    if (bitmap_ == nullptr) {
        throw std::bad_alloc();
    }
}

roaring32::roaring32(const roaring32& other) : bitmap_(roaring_bitmap_create())
{
    if (bitmap_ == nullptr || !roaring_bitmap_overwrite(bitmap_, other.bitmap_)) {
        if (bitmap_ != nullptr) {
            roaring_bitmap_free(bitmap_);
        }
        throw std::runtime_error("failed roaring_bitmap_overwrite in constructor");
    }
}

roaring32::roaring32(roaring32&& other) noexcept : bitmap_(other.bitmap_)
{
    other.bitmap_ = nullptr;
}

roaring32& roaring32::operator=(const roaring32& other)
{
    if (this != &other) {
        if (bitmap_ == nullptr) {
            bitmap_ = roaring_bitmap_create();
        }
        if (bitmap_ == nullptr || !roaring_bitmap_overwrite(bitmap_, other.bitmap_)) {
            throw std::runtime_error("failed memory alloc in assignment");
        }
    }
    return *this;
}

roaring32& roaring32::operator=(roaring32&& other) noexcept
{
    if (this != &other) {
        if (bitmap_ != nullptr) {
            roaring_bitmap_free(bitmap_);
        }
        bitmap_ = other.bitmap_;
        other.bitmap_ = nullptr;
    }
    return *this;
}

roaring32::~roaring32()
{
    if (bitmap_ != nullptr) {
        roaring_bitmap_free(bitmap_);
    }
}

} // namespace impl

namespace {

constexpr std::uint32_t high(std::uint64_t value) noexcept
{
    return static_cast<std::uint32_t>(value >> 32);
}

constexpr std::uint32_t low(std::uint64_t value) noexcept
{
    return static_cast<std::uint32_t>(value);
}

} // namespace

void roaring::add(std::uint64_t value)
{
    auto [it, inserted] = buckets_.try_emplace(high(value));
    if (inserted) {
        roaring_bitmap_set_copy_on_write(it->second.get(), copy_on_write_);
    }
    roaring_bitmap_add(it->second.get(), low(value));
}

void roaring::add_many(std::uint32_t high_bits, std::span<const std::uint32_t> low_bits)
{
    if (low_bits.empty()) {
        return;
    }
    auto [it, inserted] = buckets_.try_emplace(high_bits);
    if (inserted) {
        roaring_bitmap_set_copy_on_write(it->second.get(), copy_on_write_);
    }
    roaring_bitmap_add_many(it->second.get(), low_bits.size(), low_bits.data());
}

void roaring::add_range_closed(std::uint64_t first, std::uint64_t last)
{
    if (first > last) {
        return;
    }
    for (std::uint64_t h = high(first); h <= high(last); ++h) {
        const std::uint32_t lo = h == high(first) ? low(first) : 0;
        const std::uint32_t hi = h == high(last) ? low(last) : std::numeric_limits<std::uint32_t>::max();
        auto [it, inserted] = buckets_.try_emplace(static_cast<std::uint32_t>(h));
        if (inserted) {
            roaring_bitmap_set_copy_on_write(it->second.get(), copy_on_write_);
        }
        roaring_bitmap_add_range_closed(it->second.get(), lo, hi);
        if (h == std::numeric_limits<std::uint32_t>::max()) {
            break;
        }
    }
}

void roaring::remove(std::uint64_t value)
{
    auto it = buckets_.find(high(value));
    if (it == buckets_.end()) {
        return;
    }
    roaring_bitmap_remove(it->second.get(), low(value));
    if (roaring_bitmap_is_empty(it->second.get())) {
        buckets_.erase(it);
    }
}

bool roaring::contains(std::uint64_t value) const noexcept
{
    auto it = buckets_.find(high(value));
    return it != buckets_.end() && roaring_bitmap_contains(it->second.get(), low(value));
}

std::uint64_t roaring::cardinality() const
{
    std::uint64_t total = 0;
    for (const auto& [key, bitmap] : buckets_) {
        const std::uint64_t n = roaring_bitmap_get_cardinality(bitmap.get());
        if (n == (std::uint64_t{1} << 32) && buckets_.size() == (std::size_t{1} << 32)) {
            throw std::length_error("bitmap is full, cardinality is 2^64, unable to represent in a 64-bit integer");
        }
        total += n;
    }
    return total;
}

bool roaring::empty() const noexcept
{
    for (const auto& [key, bitmap] : buckets_) {
        if (!roaring_bitmap_is_empty(bitmap.get())) {
            return false;
        }
    }
    return true;
}

std::uint64_t roaring::maximum() const noexcept
{
    for (auto it = buckets_.rbegin(); it != buckets_.rend(); ++it) {
        if (!roaring_bitmap_is_empty(it->second.get())) {
            return (std::uint64_t{it->first} << 32) | roaring_bitmap_maximum(it->second.get());
        }
    }
    return 0;
}

std::uint64_t roaring::minimum() const noexcept
{
    for (const auto& [key, bitmap] : buckets_) {
        if (!roaring_bitmap_is_empty(bitmap.get())) {
            return (std::uint64_t{key} << 32) | roaring_bitmap_minimum(bitmap.get());
        }
    }
    return std::numeric_limits<std::uint64_t>::max();
}

roaring& roaring::operator|=(const roaring& other)
{
    if (this == &other) {
        return *this;
    }
    for (const auto& [key, bitmap] : other.buckets_) {
        auto it = buckets_.find(key);
        if (it == buckets_.end()) {
            buckets_.emplace(key, bitmap);
        } else {
            roaring_bitmap_or_inplace(it->second.get(), bitmap.get());
        }
    }
    return *this;
}

roaring& roaring::operator&=(const roaring& other)
{
    if (this == &other) {
        return *this;
    }
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        auto match = other.buckets_.find(it->first);
        if (match == other.buckets_.end()) {
            it = buckets_.erase(it);
            continue;
        }
        roaring_bitmap_and_inplace(it->second.get(), match->second.get());
        if (roaring_bitmap_is_empty(it->second.get())) {
            it = buckets_.erase(it);
        } else {
            ++it;
        }
    }
    return *this;
}

void roaring::set_copy_on_write(bool value) noexcept
{
    copy_on_write_ = value;
    for (auto& [key, bitmap] : buckets_) {
        roaring_bitmap_set_copy_on_write(bitmap.get(), value);
    }
}

icm::vector<std::uint64_t> roaring::to_vector() const
{
    icm::vector<std::uint64_t> result;
    result.reserve(static_cast<std::size_t>(cardinality()));
    icm::vector<std::uint32_t> low;
    for (const auto& [key, bitmap] : buckets_) {
        low.resize(static_cast<std::size_t>(roaring_bitmap_get_cardinality(bitmap.get())));
        roaring_bitmap_to_uint32_array(bitmap.get(), low.data());
        const std::uint64_t high = static_cast<std::uint64_t>(key) << 32;
        for (const std::uint32_t value : low) {
            result.push_back(high | value);
        }
    }
    return result;
}

bool operator==(const roaring& a, const roaring& b) noexcept
{
    auto ia = a.buckets_.begin();
    auto ib = b.buckets_.begin();
    // Empty buckets do not count.
    while (true) {
        while (ia != a.buckets_.end() && roaring_bitmap_is_empty(ia->second.get())) {
            ++ia;
        }
        while (ib != b.buckets_.end() && roaring_bitmap_is_empty(ib->second.get())) {
            ++ib;
        }
        if (ia == a.buckets_.end() || ib == b.buckets_.end()) {
            return ia == a.buckets_.end() && ib == b.buckets_.end();
        }
        if (ia->first != ib->first || !roaring_bitmap_equals(ia->second.get(), ib->second.get())) {
            return false;
        }
        ++ia;
        ++ib;
    }
}

roaring::iterator roaring::begin() const
{
    iterator it;
    it.bucket_ = buckets_.begin();
    it.last_ = buckets_.end();
    it.settle();
    return it;
}

roaring::iterator roaring::end() const
{
    iterator it;
    it.bucket_ = buckets_.end();
    it.last_ = buckets_.end();
    return it;
}

void roaring::iterator::settle() noexcept
{
    // Stand on the smallest value of the first non-empty bucket from here.
    while (bucket_ != last_) {
        roaring_init_iterator(bucket_->second.get(), &inner_);
        if (inner_.has_value) {
            current_ = (std::uint64_t{bucket_->first} << 32) | inner_.current_value;
            return;
        }
        ++bucket_;
    }
}

roaring::iterator& roaring::iterator::operator++() noexcept
{
    if (roaring_advance_uint32_iterator(&inner_)) {
        current_ = (std::uint64_t{bucket_->first} << 32) | inner_.current_value;
        return *this;
    }
    ++bucket_;
    settle();
    return *this;
}

} // namespace icm
