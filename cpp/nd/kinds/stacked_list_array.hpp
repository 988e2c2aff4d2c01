#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// The list of pieces that a stacked list array owns.
using piece_list = icm::vector<nd::array>;

// A list of arrays stacked along the first dimension: rows of piece 0, then
// rows of piece 1, and so on. Holds the pieces, an owner it keeps alive, the
// first row of every piece, the stacked shape (total rows, then the first
// piece's row shape) and the first piece's row volume.
template <typename Container>
class vstacked_list_array_base {
public:
    // Row iterator: the piece holding the current row and the row itself.
    class iterator {
    public:
        iterator(const vstacked_list_array_base* array, std::int64_t piece, std::int64_t row) noexcept
            : array_(array)
            , piece_(piece)
            , row_(row)
        {
        }

        nd::array operator*() const;
        iterator& operator++();
        iterator& operator--();
        iterator& operator+=(std::int64_t n);
        iterator& operator-=(std::int64_t n);
        friend std::int64_t operator-(const iterator& a, const iterator& b) noexcept { return a.row_ - b.row_; }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.row_ == b.row_; }

        [[nodiscard]] std::int64_t piece() const noexcept { return piece_; }
        [[nodiscard]] std::int64_t row() const noexcept { return row_; }

    private:
        const vstacked_list_array_base* array_;
        std::int64_t piece_;
        std::int64_t row_;
    };

    vstacked_list_array_base(Container pieces, std::shared_ptr<void> owner);

    icm::shape shape() const { return shape_; }
    // Row i of the stacked array: the piece's own sub-array.
    nd::array subscript(std::uint64_t i) const;
    nd::iterator begin() const;
    nd::iterator end() const;

    [[nodiscard]] const Container& pieces() const noexcept { return pieces_; }
    [[nodiscard]] const std::shared_ptr<void>& owner() const noexcept { return owner_; }
    [[nodiscard]] const icm::vector<std::int64_t>& offsets() const noexcept { return offsets_; }
    [[nodiscard]] std::int64_t stride0() const noexcept { return stride0_; }
    // The piece holding row i: the last piece with rows whose first row is at
    // most i.
    [[nodiscard]] std::int64_t piece_of_row(std::int64_t i) const noexcept;

protected:
    Container pieces_;
    std::shared_ptr<void> owner_;
    icm::vector<std::int64_t> offsets_;
    icm::shape shape_;
    std::int64_t stride0_ = 0;
};

// Pieces of one dtype and one row shape, none with a dynamic shape. Evaluates
// itself and copies its elements out itself (flags 0x0C).
template <typename T, typename Container>
class vstacked_list_array : public vstacked_list_array_base<Container> {
public:
    using vstacked_list_array_base<Container>::vstacked_list_array_base;

    template <typename U>
    U raw(std::uint64_t i) const;
    // Always throws nd::non_numeric_dtype naming object (after the row lookup).
    nd::dict dict_at(std::uint64_t i) const
        requires std::is_same_v<T, nd::dict>;
    nd::array eval() const;
    void copy_data(std::span<std::uint8_t> destination) const;
};

// Pieces whose rows differ in shape, or that are dynamic, null or of another
// dtype. Carries the dynamic-shape flag only; evaluation walks its rows.
template <typename T, typename Container>
class dynamic_vstacked_list_array : public vstacked_list_array_base<Container> {
public:
    using vstacked_list_array_base<Container>::vstacked_list_array_base;

    template <typename U>
    U raw(std::uint64_t i) const;
};

// The pieces of an array of the fixed stacked kind and the first row of
// each, valid while the array lives; nothing for an array of any other kind.
// Lets a reader of chosen rows take them from the pieces themselves instead
// of copying the whole stack into one buffer first.
struct stacked_pieces {
    std::span<const nd::array> pieces;
    std::span<const std::int64_t> offsets;
};
std::optional<stacked_pieces> pieces_of_stack(const nd::array& a);
// The same for an array of the dynamic stacked kind (rows of different
// shapes, or missing rows, stacked).
std::optional<stacked_pieces> pieces_of_dynamic_stack(const nd::array& a);

// The fixed kind of dtype d over the pieces (shared holder, ndim of the
// stacked shape, flags 0x0C). dtype unknown throws nd::unknown_dtype.
nd::array make_vstacked_list_array(nd::dtype d, piece_list pieces, std::shared_ptr<void> owner);
// The dynamic kind (shared holder, dtype d, ndim of the first piece, flags
// 0x01).
nd::array make_dynamic_vstacked_list_array(nd::dtype d, piece_list pieces, std::shared_ptr<void> owner);

} // namespace nd::impl
