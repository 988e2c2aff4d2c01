#include "heimdall_common/sample_arrays.hpp"

#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "icm/vector.hpp"
#include "nd/dict.hpp"
#include "nd/dtype.hpp"
#include "nd/eval.hpp"
#include "nd/exceptions.hpp"
#include "nd/dynamic_array.hpp"
#include "nd/none_array.hpp"
#include "nd/range_array.hpp"
#include "nd/vector_array.hpp"

namespace heimdall_common::impl {

namespace {

// Elements per row of a fixed-shape array of at least one dimension; 0 for
// a dynamic-shape array.
std::uint64_t fixed_row_volume(const nd::array& block)
{
    if (block.is_null() || block.is_dynamic() || block.ndim() == 0 || block.ndim() == 255) {
        return 0;
    }
    const icm::shape s = block.shape();
    std::uint64_t volume = 1;
    for (std::size_t d = 1; d < s.size(); ++d) {
        volume *= static_cast<std::uint64_t>(s[d]);
    }
    return volume;
}

// A block of one number per row whose values lie in its own memory: the
// rows a selection picks from it are copied out at once, since every reader
// of a view over it would gather them one element at a time.
bool holds_plain_numbers(const nd::array& block) noexcept
{
    return !block.is_null() && block.is_contiguous() && !block.is_dynamic() && block.ndim() == 1 &&
           nd::is_numeric(block.dtype());
}

template <typename T>
constexpr bool fixed_width_element =
    !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
    !std::is_same_v<T, std::span<const std::uint8_t>>;

// Block row rows[i] - base_row at position i, as one vector array.
nd::array gather_rows(const nd::array& block, const icm::index_mapping_t<long>& rows, std::int64_t base_row)
{
    return nd::visit_dtype(block.dtype(), [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        if constexpr (!fixed_width_element<T>) {
            // Not reached: the caller picks numeric blocks only.
            return nd::array::make_holder<filtered_sample_array>(block.ndim(), block.dtype(),
                                                                 nd::array::flag_dynamic_shape, block, rows, base_row);
        } else {
            const std::uint8_t* source = block.data().data();
            const std::size_t n = rows.size();
            icm::vector<T> values(n, boost::container::default_init);
            const auto copy = [&](std::size_t i, long row) {
                std::memcpy(&values[i], source + static_cast<std::size_t>(row - base_row) * sizeof(T), sizeof(T));
            };
            if (rows.kind() == icm::index_mapping_t<long>::list_kind) {
                // A list is read straight from its storage, not through the
                // per-index dispatch over the mapping's kinds.
                const long* list = rows.list_values().data();
                for (std::size_t i = 0; i < n; ++i) {
                    copy(i, list[i]);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    copy(i, rows[i]);
                }
            }
            return nd::impl::make_vector_array_with_shape<T>(std::move(values),
                                                             icm::shape{static_cast<std::int64_t>(n)});
        }
    });
}

} // namespace

filtered_sample_array::filtered_sample_array(nd::array block, icm::index_mapping_t<long> rows, std::int64_t base_row)
    : block_(std::move(block)), rows_(std::move(rows)), base_row_(base_row),
      shape_{static_cast<std::int64_t>(rows_.size())}, row_volume_(fixed_row_volume(block_))
{
}

template <typename U>
U filtered_sample_array::raw(std::uint64_t k) const
{
    const auto block_row = static_cast<std::uint64_t>(rows_[k] - base_row_);
    if (row_volume_ != 0) {
        return block_.template raw<U>(block_row * row_volume_);
    }
    return row(k).template raw<U>(0);
}
ND_RAW_READS(filtered_sample_array);

nd::array filtered_sample_array::subscript(std::uint64_t i) const
{
    return row(i);
}

void filtered_sample_array::copy_data(std::span<std::uint8_t> destination) const
{
    const nd::array dense = nd::eval(block_);
    const auto bytes = dense.data();
    const std::uint64_t row_bytes = row_volume_ * nd::dtype_size(dense.dtype());
    const std::uint64_t block_rows = block_.size();
    if (row_bytes == 0 || bytes.size() < block_rows * row_bytes) {
        throw nd::invalid_operation("Subscript index is out of array bounds.");
    }
    std::uint64_t written = 0;
    for (const auto shown : rows_) {
        if (written + row_bytes > destination.size()) {
            break;
        }
        const auto block_row = static_cast<std::uint64_t>(shown - base_row_);
        if (block_row >= block_rows) {
            throw nd::invalid_operation("Subscript index is out of array bounds.");
        }
        std::memcpy(destination.data() + written, bytes.data() + block_row * row_bytes, row_bytes);
        written += row_bytes;
    }
}

group_sample_array::group_sample_array(std::shared_ptr<const nd::array> block, std::vector<run> parts)
    : block_(std::move(block)), parts_(std::move(parts)), shape_{static_cast<std::int64_t>(parts_.size())}
{
}

template <typename U>
U group_sample_array::raw(std::uint64_t k) const
{
    return (*block_)[static_cast<std::uint64_t>(parts_[k].offset)].template raw<U>(0);
}
ND_RAW_READS(group_sample_array);

nd::array group_sample_array::subscript(std::uint64_t i) const
{
    const run& r = parts_[i];
    if (holds_plain_numbers(*r.block)) {
        // A run of a block of plain numbers is a view over its values.
        return nd::range(*r.block, static_cast<std::uint64_t>(r.offset), static_cast<std::uint64_t>(r.offset + r.length));
    }
    return nd::array::make_holder<subgroup_sample_array>(block_->ndim(), block_->dtype(),
                                                         nd::array::flag_dynamic_shape, r.block, r.offset, r.length);
}

template <typename U>
U subgroup_sample_array::raw(std::uint64_t k) const
{
    return (*block_)[k + static_cast<std::uint64_t>(offset_)].template raw<U>(0);
}
ND_RAW_READS(subgroup_sample_array);

nd::array subgroup_sample_array::subscript(std::uint64_t i) const
{
    return (*block_)[i + static_cast<std::uint64_t>(offset_)];
}

nd::array make_filtered_sample_array(nd::array block, icm::index_mapping_t<long> rows, std::int64_t base_row)
{
    if (holds_plain_numbers(block)) {
        return gather_rows(block, rows, base_row);
    }
    const auto ndim = block.ndim();
    const auto dtype = block.dtype();
    // Rows of fixed-shape numbers are copied out all at once by evaluation.
    const bool copies = fixed_row_volume(block) != 0 && nd::is_numeric(dtype) && nd::dtype_size(dtype) != 0;
    const auto flags = static_cast<std::uint8_t>(nd::array::flag_dynamic_shape |
                                                 (copies ? nd::array::flag_lazy_copy : 0));
    return nd::array::make_holder<filtered_sample_array>(ndim, dtype, flags, std::move(block), std::move(rows),
                                                         base_row);
}

nd::array append_null_row(const nd::array& block, nd::dtype d)
{
    icm::vector<nd::array> rows;
    rows.reserve(block.size() + 1);
    for (nd::array row : block) {
        rows.push_back(std::move(row));
    }
    rows.push_back(nd::impl::make_none_array(0, d));
    return nd::impl::make_dynamic_array(std::move(rows));
}

nd::array make_group_sample_array(nd::array block, const std::vector<std::int64_t>& lengths)
{
    auto shared = std::make_shared<const nd::array>(std::move(block));
    std::vector<run> parts;
    parts.reserve(lengths.size());
    std::int64_t offset = 0;
    for (const std::int64_t length : lengths) {
        parts.push_back(run{shared, offset, length});
        offset += length;
    }
    const auto ndim = shared->ndim();
    const auto dtype = shared->dtype();
    return nd::array::make_holder<group_sample_array>(ndim, dtype, nd::array::flag_dynamic_shape, std::move(shared),
                                                      std::move(parts));
}

} // namespace heimdall_common::impl
