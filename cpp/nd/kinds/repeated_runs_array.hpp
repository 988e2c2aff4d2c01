#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace nd::impl {

// Rows that are runs of one value each, as a grouping's key column reads
// them: row r is value run(r) of `values` repeated length(r) times, the
// array make_dynamic_repeated_array makes of it, made only when the row is
// asked for. One holder stands for every run, so reading all of them costs
// no array per run; a reader that knows the kind takes the values and the
// lengths as they are.
//
// `values` is a one-dimensional array with one row per entry of `lengths`:
// dense fixed-width numbers (contiguous, one value per row), or texts. The
// rows are the runs first .. first + count - 1, or the runs a list names (in
// its order, repeats kept). One dimension more than a repeated value; shape()
// answers only the row count. Flags 0x01, shared holder. Rows at or beyond
// the count throw nd::index_out_of_bounds.
class repeated_runs_array {
public:
    using lengths_type = std::vector<std::int64_t>;
    using runs_type = std::vector<std::size_t>;

    repeated_runs_array(nd::array values, std::shared_ptr<const lengths_type> lengths, std::size_t first,
                        std::size_t count);
    repeated_runs_array(nd::array values, std::shared_ptr<const lengths_type> lengths,
                        std::shared_ptr<const runs_type> runs);

    icm::shape shape() const { return shape_; }
    // Element 0 of row i: the value of its run, converted by nd::array::value.
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;

    // The number of rows.
    [[nodiscard]] std::size_t count() const noexcept { return count_; }
    // The run of row r, and its length; r < count().
    [[nodiscard]] std::size_t run(std::size_t r) const noexcept { return runs_ ? (*runs_)[r] : first_ + r; }
    [[nodiscard]] std::int64_t length(std::size_t r) const noexcept { return (*lengths_)[run(r)]; }
    // One value per run (see the class comment).
    [[nodiscard]] const nd::array& values() const noexcept { return values_; }

private:
    std::size_t checked(std::uint64_t i) const;

    nd::array values_;
    std::shared_ptr<const lengths_type> lengths_;
    // Null for the range of runs first_ .. first_ + count_ - 1.
    std::shared_ptr<const runs_type> runs_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    icm::shape shape_;
};

// The runs first .. first + count - 1, or the runs `runs` names. Values of
// another form (not one-dimensional, not one row per length, numbers not
// dense) and runs past the lengths throw nd::invalid_operation.
nd::array make_repeated_runs_array(nd::array values, std::shared_ptr<const std::vector<std::int64_t>> lengths,
                                   std::size_t first, std::size_t count);
nd::array make_repeated_runs_array(nd::array values, std::shared_ptr<const std::vector<std::int64_t>> lengths,
                                   std::vector<std::size_t> runs);

} // namespace nd::impl
