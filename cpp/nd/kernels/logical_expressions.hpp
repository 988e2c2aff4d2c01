#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "icm/bit_vector.hpp"
#include "icm/shape.hpp"
#include "nd/kernels/kernel_iterator.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// Elementwise AND (is_and) or OR of two operands.
template <bool is_and>
class binary_logical_kernel_expression {
public:
    binary_logical_kernel_expression(nd::array first, nd::array second) noexcept
        : first_(std::move(first))
        , second_(std::move(second))
    {
    }

    icm::shape shape() const { return first_.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;
    void nonzero(icm::bit_vector_view view) const;

    [[nodiscard]] const nd::array& first() const noexcept { return first_; }
    [[nodiscard]] const nd::array& second() const noexcept { return second_; }

private:
    nd::array first_;
    nd::array second_;
};

// Elementwise NOT of one operand; evaluates and copies itself.
class not_kernel_expression {
public:
    explicit not_kernel_expression(nd::array operand) noexcept : operand_(std::move(operand)) {}

    icm::shape shape() const { return operand_.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;
    nd::array eval() const;
    void copy_data(std::span<std::uint8_t> destination) const;
    void nonzero(icm::bit_vector_view view) const;

    [[nodiscard]] const nd::array& operand() const noexcept { return operand_; }

private:
    nd::array operand_;
};

// Packs the nonzero test of the first `count` elements of a contiguous
// typed span into the view's words (whole words overwritten, bits past
// `nbits` cleared); elements beyond `count` count as zero.
void pack_nonzero(nd::dtype d, std::span<const std::uint8_t> elements, icm::bit_vector_view view);

// Packs 64 flag bytes into one word: bit j is set where byte j is nonzero.
using flag_packer = std::uint64_t (*)(const std::uint8_t* flags) noexcept;
// The widest packer the processor runs, chosen once.
flag_packer select_flag_packer() noexcept;

} // namespace nd::impl
