#pragma once

// The group index of distinct number keys, shared by the groupings that
// look keys up by hash.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace sqx::impl {

// The group index of each distinct number key, by open addressing over the
// key's bits: a lookup is a multiply and a few probes, never an allocation.
// The caller maps NaN to one group and -0.0 to 0.0 first, so that equal keys
// have equal bits.
template <typename V>
class number_groups {
public:
    // The group of `key`, or `next` after recording it as a new key.
    std::int32_t find_or_add(V key, std::int32_t next)
    {
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        std::size_t at = slot_of(key);
        while (slots_[at].group >= 0) {
            if (slots_[at].key == key) {
                return slots_[at].group;
            }
            at = (at + 1) & mask_;
        }
        slots_[at] = {key, next};
        ++count_;
        return next;
    }

private:
    struct slot {
        V key{};
        std::int32_t group = -1;
    };

    std::size_t slot_of(V key) const noexcept
    {
        using bits_type = std::conditional_t<sizeof(V) == 8, std::uint64_t, std::uint32_t>;
        const auto bits = static_cast<std::uint64_t>(std::bit_cast<bits_type>(key));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void grow()
    {
        std::vector<slot> old = std::move(slots_);
        const std::size_t size = old.empty() ? 64 : 2 * old.size();
        slots_.assign(size, slot{});
        mask_ = size - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (const slot& s : old) {
            if (s.group >= 0) {
                std::size_t at = slot_of(s.key);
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
    unsigned shift_ = 64;
};

} // namespace sqx::impl
