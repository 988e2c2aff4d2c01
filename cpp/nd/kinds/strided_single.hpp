#pragma once

#include <cstdint>

#include "icm/index_mapping.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd {

// Rows of a selected along its first dimension by the mapping, without
// copying: the holder's own stride when it offers one (flag 0x10), else a
// view (shared holder) that translates every read into a read of a. The
// mapped rows are checked when elements are read. Throws nd::unknown_dtype
// for a fixed-shape source of unknown dtype and icm::out_of_range for a
// zero-dimensional one.
array stride(const array& a, icm::index_mapping_t<long>&& m);

namespace impl {

// A fixed-shape source seen through one mapping of its first dimension
// (header: the view's ndim, T's dtype, flags 0). A single-index mapping
// presents the source's row itself.
template <typename T, typename V>
class single_strided_array;

template <typename T>
class single_strided_array<T, long> {
public:
    single_strided_array(icm::shape shape, nd::array source, icm::index_mapping_t<long> mapping)
        : shape_(std::move(shape))
        , source_(std::move(source))
        , mapping_(std::move(mapping))
    {
    }

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    // Object views: checks the position, then throws nd::non_numeric_dtype
    // "object" (dictionaries come out through subscript).
    nd::dict dict_at(std::uint64_t i) const
        requires std::is_same_v<T, nd::dict>;
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const nd::array& source() const noexcept { return source_; }
    [[nodiscard]] const icm::index_mapping_t<long>& mapping() const noexcept { return mapping_; }

private:
    [[nodiscard]] bool single() const noexcept
    {
        return mapping_.kind() == icm::index_mapping_t<long>::single_index_kind;
    }

    icm::shape shape_;
    nd::array source_;
    icm::index_mapping_t<long> mapping_;
};

// A dynamic-shape source seen through one mapping of its first dimension
// (header: the source's ndim and dtype, flags 0x01).
template <typename V>
class single_dynamic_strided_array;

template <>
class single_dynamic_strided_array<long> {
public:
    single_dynamic_strided_array(nd::array source, icm::index_mapping_t<long> mapping);

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const nd::array& source() const noexcept { return source_; }

private:
    nd::array source_;
    icm::index_mapping_t<long> mapping_;
    icm::shape shape_;
};

// Row mapping[i] of a view whose first extent is mapping.size(); throws
// nd::invalid_operation "Subscript index is out of array bounds." when i is
// past the view or the row is outside [0, rows).
std::int64_t mapped_row(const icm::index_mapping_t<long>& mapping, std::uint64_t i, std::int64_t rows);

// The stored bits of a typed element at the width W.
template <typename W, typename T>
W bits_of(T value) noexcept
{
    static_assert(sizeof(T) <= sizeof(W));
    W out = 0;
    std::memcpy(&out, &value, sizeof(T));
    return out;
}

// Whether T's own width is read by translating the index (numeric types
// other than int128).
template <typename T>
inline constexpr bool has_native_read =
    !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
    !std::is_same_v<T, std::span<const std::uint8_t>> && !std::is_same_v<T, __int128>;

} // namespace impl
} // namespace nd
