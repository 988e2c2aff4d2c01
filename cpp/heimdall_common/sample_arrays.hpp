#pragma once

// Views over one fetched block of rows, the values of the filtered and group
// columns' range reads: nothing is copied, copies of the array share the view,
// and the view keeps the block alive. Each has one extent (positions, runs or
// rows) and the dynamic-shape flag; the block's dtype and dimension count.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "icm/index_mapping.hpp"
#include "icm/shape.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/row_groups.hpp"
#include "nd/values/array.hpp"

namespace heimdall_common::impl {

// The rows of a block picked and ordered by a selection: position i shows
// block row rows[i] - base_row.
class filtered_sample_array {
public:
    filtered_sample_array(nd::array block, icm::index_mapping_t<long> rows, std::int64_t base_row);

    icm::shape shape() const { return shape_; }
    // Element 0 of the row shown at position k.
    template <typename U>
    U raw(std::uint64_t k) const;
    nd::array subscript(std::uint64_t i) const;
    // The shown rows' elements in order, as many as fit in `destination`,
    // for a block of fixed-shape numbers (the array then carries the
    // lazy-copy flag): one copy per row, no row arrays made.
    void copy_data(std::span<std::uint8_t> destination) const;
    // The texts of positions [first, first + count), read in place from the
    // block a run of consecutive block rows at a time (nd::text_rows).
    bool text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing) const;

private:
    nd::array row(std::uint64_t i) const { return block_[static_cast<std::uint64_t>(rows_[i] - base_row_)]; }

    nd::array block_;
    icm::index_mapping_t<long> rows_;
    std::int64_t base_row_;
    icm::shape shape_;
    // Elements per block row when the block has a fixed shape (raw reads then
    // go straight to the block); 0 otherwise.
    std::uint64_t row_volume_;
};

// One run of consecutive rows of a block.
struct run {
    std::shared_ptr<const nd::array> block;
    std::int64_t offset;
    std::int64_t length;
};

// A block cut into consecutive runs, one per group.
class group_sample_array {
public:
    group_sample_array(std::shared_ptr<const nd::array> block, std::vector<run> parts);

    icm::shape shape() const { return shape_; }
    // Element 0 of the first row of run k.
    template <typename U>
    U raw(std::uint64_t k) const;
    // Run i as a subgroup sample array.
    nd::array subscript(std::uint64_t i) const;
    // The block and its runs (nd::groups_of_rows).
    std::optional<nd::row_groups> groups() const;

private:
    std::shared_ptr<const nd::array> block_;
    std::vector<run> parts_;
    icm::shape shape_;
};

// One run of a block: its rows in order.
class subgroup_sample_array {
public:
    subgroup_sample_array(std::shared_ptr<const nd::array> block, std::int64_t offset, std::int64_t length) noexcept
        : block_(std::move(block))
        , offset_(offset)
        , length_(length)
    {
    }

    icm::shape shape() const { return icm::shape{length_}; }
    template <typename U>
    U raw(std::uint64_t k) const;
    nd::array subscript(std::uint64_t i) const;
    // The texts of the run's rows [first, first + count) in place, read from
    // the block (nd::text_rows).
    bool text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts, bool* missing) const;

private:
    std::shared_ptr<const nd::array> block_;
    std::int64_t offset_;
    std::int64_t length_;
};

// The array over a filtered sample array. A block of one number per row
// gives its picked rows copied out at once instead, as one array of shape
// [k] (in memory of `allocator` when one is given, so that a read landing in
// a caller's buffer is not copied again): every reader of a view over such a
// block would gather them one element at a time.
nd::array make_filtered_sample_array(nd::array block, icm::index_mapping_t<long> rows, std::int64_t base_row,
                                     const std::shared_ptr<nd::array_allocator>& allocator = nullptr);

// Rows picked out of several blocks of one number per row: position i shows
// row rows[i] of the block whose rows [starts[b], starts[b] + size) hold it.
// `starts` ascend and the blocks do not overlap; every row lies in one.
// Nothing when a block does not hold plain numbers of the first block's
// dtype: the caller then joins the rows themselves.
std::optional<nd::array> gather_scalar_rows(std::span<const nd::array> blocks, std::span<const std::int64_t> starts,
                                            std::span<const long> rows,
                                            const std::shared_ptr<nd::array_allocator>& allocator);

// As `gather_scalar_rows`, for rows given in pieces, one after the other,
// that ascend through all the pieces (the parts of a merged selection, read
// where they lie instead of copied into one list first).
std::optional<nd::array> gather_ascending_scalar_rows(std::span<const nd::array> blocks,
                                                      std::span<const std::int64_t> starts,
                                                      std::span<const std::span<const long>> pieces,
                                                      const std::shared_ptr<nd::array_allocator>& allocator);

// The block with one null row of dtype `d` appended (as a dynamic array of
// its rows), for a selection that shows the missing-row marker.
nd::array append_null_row(const nd::array& block, nd::dtype d);

// The block cut into runs of the given lengths, in order.
nd::array make_group_sample_array(nd::array block, const std::vector<std::int64_t>& lengths);

} // namespace heimdall_common::impl
