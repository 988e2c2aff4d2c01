#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

namespace impl {

// A column of numbers of no dimensions with missing rows, as one contiguous
// array of values and one flag per row: row i is value i as a number of no
// dimensions, or the null value of the missing dtype (no dimensions) when it
// is marked missing. It reads as the list of those rows does (dtype that of
// the values, or the missing dtype when every row is missing), without an
// array per row. Header: ndim 1, shared holder, flags 0x01.
class masked_array {
public:
    struct holder_t {
        // Contiguous, one dimension, one value per row; the value of a
        // missing row is never read.
        nd::array values;
        // One flag per row when any row is missing, else empty.
        icm::vector<std::uint8_t> missing;
        nd::dtype missing_dtype = nd::dtype::int64;
    };

    explicit masked_array(std::shared_ptr<const holder_t> state) noexcept : state_(std::move(state)) {}

    icm::shape shape() const { return icm::shape{static_cast<std::int64_t>(rows())}; }
    // Element i converted by nd::array::value; a missing row reads as the
    // null value does.
    template <typename U>
    U raw(std::uint64_t i) const;
    // Row i; nd::index_out_of_bounds past the rows.
    array subscript(std::uint64_t i) const;

    [[nodiscard]] std::uint64_t rows() const noexcept { return state_->values.size(); }
    [[nodiscard]] const holder_t& state() const noexcept { return *state_; }

private:
    std::shared_ptr<const holder_t> state_;
};

} // namespace impl

// The rows of `values` (contiguous, one dimension, of a fixed-width dtype)
// with row i missing where `missing[i]` is not 0; `missing` is empty or holds
// one flag per row (an empty one, or one of no set flag, marks none). A
// missing row reads as the null value of `missing_dtype`.
array make_masked_array(array values, icm::vector<std::uint8_t> missing, nd::dtype missing_dtype);

// The rows of `pieces`, each an array of this kind or a plain contiguous
// array of numbers of one dimension (rows none of which is missing), all of
// one dtype, joined into one array of this kind (values and flags copied
// once); nothing when a piece is of another form or dtype, or none is of
// this kind.
std::optional<array> join_masked(std::span<const array> pieces);

// The values and flags behind an array of this kind, valid while it lives;
// null for an array of any other kind.
const impl::masked_array::holder_t* masked_parts_of(const array& a) noexcept;

} // namespace nd
