#pragma once

// Scratch arrays of plain values whose memory is kept between uses: the
// statistics of a commit list and count millions of values, and that much
// fresh memory costs a page fault for every 4 KiB of it, more than the
// counting itself. A scratch array takes a buffer handed back by an earlier
// one when one of about its size is kept, and hands its own back when it
// goes. An array is its owner's alone; any thread may make or drop one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "icm/vector.hpp"

namespace morvenic_core {

namespace impl {

// A buffer of at least `bytes` bytes, kept or new, of unspecified content.
icm::vector<std::uint8_t> take_scratch_bytes(std::size_t bytes);
// Keeps the buffer for a later take, or frees it.
void give_back_scratch_bytes(icm::vector<std::uint8_t>&& bytes) noexcept;
// The bytes of the buffers kept for later takes.
std::size_t kept_scratch_bytes();

} // namespace impl

template <typename T>
class kept_scratch {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    kept_scratch() = default;
    kept_scratch(const kept_scratch&) = delete;
    kept_scratch& operator=(const kept_scratch&) = delete;
    kept_scratch(kept_scratch&& other) noexcept { swap(other); }
    kept_scratch& operator=(kept_scratch&& other) noexcept
    {
        kept_scratch(std::move(other)).swap(*this);
        return *this;
    }
    ~kept_scratch() { impl::give_back_scratch_bytes(std::move(bytes_)); }

    // Room for `count` values, the values held kept.
    void reserve(std::size_t count)
    {
        if (count > room_) {
            move_to(count);
        }
    }

    void push_back(const T& value)
    {
        if (size_ == room_) {
            move_to(room_ < 1024 ? 1024 : room_ * 2);
        }
        items_[size_++] = value;
    }

    // Room for `count` more values after those held, to be written through
    // the pointer returned before `grown` tells how many were.
    T* room_for(std::size_t count)
    {
        if (count > room_ - size_) {
            move_to(std::max(size_ + count, room_ < 512 ? 1024 : room_ * 2));
        }
        return items_ + size_;
    }
    void grown(std::size_t count) noexcept { size_ += count; }

    // `count` zero values, the values held dropped.
    void assign_zeros(std::size_t count)
    {
        size_ = 0;
        reserve(count);
        std::memset(static_cast<void*>(items_), 0, count * sizeof(T));
        size_ = count;
    }

    // `count` values left to be written, the values held dropped.
    void resize_for_overwrite(std::size_t count)
    {
        size_ = 0;
        reserve(count);
        size_ = count;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] T* data() noexcept { return items_; }
    [[nodiscard]] const T* data() const noexcept { return items_; }
    T& operator[](std::size_t at) noexcept { return items_[at]; }
    const T& operator[](std::size_t at) const noexcept { return items_[at]; }
    [[nodiscard]] const T* begin() const noexcept { return items_; }
    [[nodiscard]] const T* end() const noexcept { return items_ + size_; }

private:
    void swap(kept_scratch& other) noexcept
    {
        std::swap(bytes_, other.bytes_);
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(room_, other.room_);
    }

    void move_to(std::size_t room)
    {
        auto bytes = impl::take_scratch_bytes(room * sizeof(T));
        auto* items = reinterpret_cast<T*>(bytes.data());
        if (size_ != 0) {
            std::memcpy(static_cast<void*>(items), items_, size_ * sizeof(T));
        }
        impl::give_back_scratch_bytes(std::move(bytes_));
        bytes_ = std::move(bytes);
        items_ = items;
        room_ = bytes_.size() / sizeof(T);
    }

    icm::vector<std::uint8_t> bytes_;
    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
};

} // namespace morvenic_core
