#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace nd {

// The elements of an evaluated array read as T: its own bytes when they lie
// on T's alignment, otherwise an aligned copy of them kept in `copy`. Stored
// and sliced bytes need not be aligned (an in-memory datafile packs its
// samples end to end, an inline scalar lies inside the array value), and a
// typed load off the alignment is undefined.
template <typename T>
std::span<const T> aligned_elements(const array& evaluated, icm::vector<T>& copy)
{
    const std::span<const std::uint8_t> bytes = evaluated.data();
    const std::size_t n = bytes.size() / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
        return evaluated.typed_data<T>();
    }
    if (n == 0) {
        return {};
    }
    copy.resize(n);
    std::memcpy(static_cast<void*>(copy.data()), bytes.data(), n * sizeof(T));
    return {copy.data(), n};
}

} // namespace nd
