#pragma once

// The key of an ORDER BY of several items with a text among them: the
// items packed as `packed_order_key` packs numbers, a text as its first
// bytes and its length, so that most rows order by their words alone. Only
// a row whose text goes on past its first bytes (or whose later items find
// no room in the words) keeps the rest of its key as bytes, compared when
// the words tie. A key is as cheap to copy as a packed key and one pointer,
// where a byte string per row would cost an allocation and a memcmp.

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "query_core/packed_order_key.hpp"

namespace query_core {

// Immutable bytes shared by the copies of a key: a copy costs a count, not
// an allocation. Empty without an allocation; one pointer wide, so that a
// key fits where a text key does.
class shared_key_bytes {
public:
    shared_key_bytes() noexcept = default;

    explicit shared_key_bytes(std::string_view bytes)
    {
        if (bytes.empty()) {
            return;
        }
        void* memory = ::operator new(sizeof(header) + bytes.size());
        block_ = new (memory) header{{1}, bytes.size()};
        std::memcpy(reinterpret_cast<char*>(block_ + 1), bytes.data(), bytes.size());
    }

    shared_key_bytes(const shared_key_bytes& other) noexcept : block_(other.block_)
    {
        if (block_ != nullptr) {
            block_->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // A key moved out of a variant is read through the variant's index,
    // which GCC does not follow: it takes the pointer for one it may not
    // have written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    shared_key_bytes(shared_key_bytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
#pragma GCC diagnostic pop

    shared_key_bytes& operator=(const shared_key_bytes& other) noexcept
    {
        if (this != &other) {
            if (other.block_ != nullptr) {
                other.block_->refs.fetch_add(1, std::memory_order_relaxed);
            }
            release();
            block_ = other.block_;
        }
        return *this;
    }

    shared_key_bytes& operator=(shared_key_bytes&& other) noexcept
    {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }

    ~shared_key_bytes() { release(); }

    std::string_view view() const noexcept
    {
        return block_ == nullptr ? std::string_view{}
                                 : std::string_view(reinterpret_cast<const char*>(block_ + 1), block_->size);
    }

    bool empty() const noexcept { return block_ == nullptr; }

private:
    struct header {
        std::atomic<std::size_t> refs;
        std::size_t size;
    };

    void release() noexcept
    {
        if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block_->~header();
            ::operator delete(static_cast<void*>(block_));
        }
        block_ = nullptr;
    }

    header* block_ = nullptr;
};

struct prefixed_order_key {
    static constexpr unsigned capacity_bits = packed_order_key::capacity_bits;

    std::array<std::uint64_t, capacity_bits / 64> words{};
    // The key's bytes past its words, in unsigned byte order.
    shared_key_bytes rest;

    friend std::strong_ordering operator<=>(const prefixed_order_key& a, const prefixed_order_key& b) noexcept
    {
        if (const auto words = a.words <=> b.words; words != 0) {
            return words;
        }
        // std::string_view compares bytes as unsigned.
        const int bytes = a.rest.view().compare(b.rest.view());
        return bytes < 0 ? std::strong_ordering::less
                         : (bytes > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }

    friend bool operator==(const prefixed_order_key& a, const prefixed_order_key& b) noexcept
    {
        return a.words == b.words && a.rest.view() == b.rest.view();
    }
};

// The words of a key as a packed key, for sorts that order by the words
// first.
inline packed_order_key packed_words(const prefixed_order_key& key) noexcept
{
    packed_order_key packed;
    packed.words = key.words;
    return packed;
}

// Writes bits as put_bits does for a packed key.
constexpr void put_bits(prefixed_order_key& key, unsigned offset, std::uint64_t value, unsigned width) noexcept
{
    put_key_bits(key.words, offset, value, width);
}

} // namespace query_core
