#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// Read-only bytes together with the shared owner that keeps them alive.
// Copies share the owner and never copy bytes.
class read_buffer {
public:
    read_buffer() noexcept = default;
    read_buffer(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner) noexcept
        : data_(data)
        , size_(size)
        , owner_(std::move(owner))
    {
    }

    // Spans a shared string.
    static read_buffer of_string(std::shared_ptr<const std::string> text) noexcept
    {
        const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
        const auto size = text->size();
        return read_buffer(data, size, std::move(text));
    }

    // Takes a contiguous byte container (std::string, a byte vector, ...) over
    // without copying its bytes; the buffer spans all of it.
    template <typename Container>
        requires(!std::is_lvalue_reference_v<Container> && sizeof(*std::declval<Container&>().data()) == 1)
    static read_buffer adopt(Container&& bytes)
    {
        auto holder = std::make_shared<const std::remove_cvref_t<Container>>(std::move(bytes));
        const auto* data = reinterpret_cast<const std::uint8_t*>(holder->data());
        const auto size = static_cast<std::size_t>(holder->size());
        return read_buffer(size == 0 ? nullptr : data, size, std::move(holder));
    }

    // Copies the bytes into a new allocation that the buffer owns.
    static read_buffer copy_of(std::span<const std::uint8_t> bytes);
    static read_buffer copy_of(std::string_view bytes);

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view as_string_view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

    // The bytes [first, last) with the same owner. Throws `base::exception`
    // unless first <= last <= size().
    read_buffer subspan(std::size_t first, std::size_t last) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> owner_;
};

} // namespace base
