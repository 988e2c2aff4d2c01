#pragma once

// The group index of distinct text keys, looked up by a hash of the text's
// bytes: no string object per row, only a view of the stored bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace sqx::impl {

// A hash of the bytes of `text`, seeded per process so that the probe
// sequences of stored texts cannot be arranged to collide. Words of the text
// are folded through 128-bit products; a short text (as keys usually are)
// costs one or two loads and one product.
std::uint64_t text_key_hash(std::string_view text) noexcept;

// The group index of each distinct text by open addressing over its hash.
// The texts are views the caller keeps alive while the index lives.
class text_groups {
public:
    // The group of `key` (whose hash is `hash`), or `next` after recording
    // it as a new key.
    std::int32_t find_or_add(std::string_view key, std::uint64_t hash, std::int32_t next)
    {
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        std::size_t at = static_cast<std::size_t>(hash) & mask_;
        while (slots_[at].group >= 0) {
            const slot& s = slots_[at];
            if (s.hash == hash && s.size == key.size() && same_bytes(s.data, key.data(), key.size())) {
                return s.group;
            }
            at = (at + 1) & mask_;
        }
        slots_[at] = {hash, key.data(), key.size(), next};
        ++count_;
        return next;
    }

private:
    struct slot {
        std::uint64_t hash = 0;
        const char* data = nullptr;
        std::size_t size = 0;
        std::int32_t group = -1;
    };

    // Whether the n bytes at a and b agree: a short text (as keys usually
    // are) in two overlapping loads of each, without a call.
    static bool same_bytes(const char* a, const char* b, std::size_t n) noexcept
    {
        if (n >= 8 && n <= 16) {
            return (load<std::uint64_t>(a) ^ load<std::uint64_t>(b)) == 0 &&
                   (load<std::uint64_t>(a + n - 8) ^ load<std::uint64_t>(b + n - 8)) == 0;
        }
        if (n >= 4 && n < 8) {
            return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
                   load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
        }
        return n == 0 || std::memcmp(a, b, n) == 0;
    }

    template <typename W>
    static W load(const char* p) noexcept
    {
        W w;
        std::memcpy(&w, p, sizeof(W));
        return w;
    }

    void grow()
    {
        std::vector<slot> old = std::move(slots_);
        const std::size_t size = old.empty() ? 256 : 2 * old.size();
        slots_.assign(size, slot{});
        mask_ = size - 1;
        for (const slot& s : old) {
            if (s.group >= 0) {
                std::size_t at = static_cast<std::size_t>(s.hash) & mask_;
                while (slots_[at].group >= 0) {
                    at = (at + 1) & mask_;
                }
                slots_[at] = s;
            }
        }
    }

    std::vector<slot> slots_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
};

} // namespace sqx::impl
