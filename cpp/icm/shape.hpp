#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "icm/vector.hpp"

namespace icm {

// The extents of an n-dimensional value. Up to three extents live inline;
// more are kept in one immutable vector shared by all copies. The single
// extent -2 (given to the signed constructors) makes the dynamic-shape marker,
// which has no dimensions.
class shape {
public:
    using value_type = std::int64_t;
    using size_type = std::size_t;
    using const_iterator = const std::int64_t*;
    using iterator = const_iterator;
    using extent_vector = icm::vector<std::int64_t>;

    enum kind_type : std::uint8_t {
        scalar_kind = 0,
        one_kind = 1,
        two_kind = 2,
        three_kind = 3,
        heap_kind = 4,
        dynamic_kind = 5,
    };

    // The extent that, given alone, marks a dynamic shape.
    static constexpr std::int64_t dynamic_extent = -2;
    // The extent printed as "None": a dimension of unknown length.
    static constexpr std::int64_t unknown_extent = -1;

    shape() noexcept : kind_(scalar_kind) {}
    shape(std::initializer_list<std::int64_t> extents);
    explicit shape(std::span<const std::int64_t> extents);
    // Extents that cannot carry the dynamic marker: zero-extended.
    explicit shape(std::span<const std::uint32_t> extents);
    explicit shape(std::span<const std::uint64_t> extents);

    shape(const shape& other) noexcept;
    shape(shape&& other) noexcept;
    shape& operator=(const shape& other) noexcept;
    shape& operator=(shape&& other) noexcept;
    ~shape();

    // Signed 64-bit extents, copied; the list rules above.
    static shape from_extents(const std::int64_t* extents, std::size_t count);
    // A run [first, last) of another shape's extents.
    static shape from_range(const_iterator first, const_iterator last);
    // Signed 32-bit extents, sign-extended; the list rules above.
    static shape from_dims(std::span<const std::int32_t> extents);
    static shape from_dims(const std::int32_t* extents, std::size_t count);
    // The dynamic-shape marker.
    static shape dynamic() noexcept;

    [[nodiscard]] kind_type kind() const noexcept { return static_cast<kind_type>(kind_); }
    [[nodiscard]] bool is_dynamic() const noexcept { return kind_ == dynamic_kind; }
    // Number of dimensions (0 for the scalar shape and the dynamic marker).
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::size_t ndim() const noexcept { return size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }

    // First extent, or null for the scalar shape and the dynamic marker.
    [[nodiscard]] const std::int64_t* data() const noexcept;
    [[nodiscard]] const_iterator begin() const noexcept { return data(); }
    [[nodiscard]] const_iterator end() const noexcept { return data() + size(); }

    // Extent at position i; 0 for the scalar shape and the dynamic marker.
    // The position is not tested against size().
    [[nodiscard]] std::int64_t operator[](std::size_t i) const noexcept;
    [[nodiscard]] std::int64_t front() const noexcept { return (*this)[0]; }
    [[nodiscard]] std::int64_t back() const noexcept { return (*this)[size() - 1]; }

    // Product of all extents (1 for no extents).
    [[nodiscard]] std::int64_t volume() const noexcept;
    // Product of the extents at positions [first, last); 1 for an empty range.
    [[nodiscard]] std::int64_t volume(std::size_t first, std::size_t last) const noexcept;
    // Product of all extents but the first.
    [[nodiscard]] std::int64_t stride0() const noexcept;

    // Same kind and equal extents.
    friend bool operator==(const shape& a, const shape& b) noexcept;

    // "()", "(unknown)", "(3)", "(3, None)", ...
    [[nodiscard]] std::string to_string() const;

private:
    void assign_extents(const std::int64_t* extents, std::size_t count, bool allow_dynamic);
    template <typename E>
    void assign_widened(const E* extents, std::size_t count, bool allow_dynamic);
    void release() noexcept;
    void copy_from(const shape& other) noexcept;
    void move_from(shape& other) noexcept;

    union {
        std::int64_t inline_[3];
        std::shared_ptr<const extent_vector> heap_;
    };
    std::uint8_t kind_;
};

std::ostream& operator<<(std::ostream& os, const shape& s);

} // namespace icm
