#include "heimdall_common/sample_arrays.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "icm/index_mapping_entries.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/row_gather.hpp"
#include "nd/kinds/row_groups.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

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
constexpr bool fixed_width_element = !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
                                     !std::is_same_v<T, std::span<const std::uint8_t>>;

// Rows [first, first + rows) of the source whose values lie at `data`.
struct scalar_segment {
    const std::uint8_t* data;
    std::int64_t first;
    std::int64_t rows;
};

// Appends the segments of a block of one number per row whose first row is
// source row `start`: the block itself when its values lie in its own
// memory, each piece of a stack of such blocks (a read over several
// datafiles), else the block's evaluation, kept alive in `kept`. False, with
// nothing appended, for a block of anything else.
bool add_scalar_segments(const nd::array& block, std::int64_t start, std::vector<scalar_segment>& segments,
                         std::vector<nd::array>& kept)
{
    if (block.is_null() || block.is_dynamic() || block.ndim() != 1 || !nd::is_numeric(block.dtype())) {
        return false;
    }
    if (holds_plain_numbers(block)) {
        segments.push_back({block.data().data(), start, static_cast<std::int64_t>(block.size())});
        return true;
    }
    if (const auto stacked = nd::impl::pieces_of_stack(block)) {
        const bool plain = std::all_of(stacked->pieces.begin(), stacked->pieces.end(), [&](const nd::array& piece) {
            return holds_plain_numbers(piece) && piece.dtype() == block.dtype() &&
                   piece.data().size() >= piece.size() * nd::dtype_size(piece.dtype());
        });
        if (plain) {
            for (std::size_t i = 0; i < stacked->pieces.size(); ++i) {
                const auto& piece = stacked->pieces[i];
                segments.push_back(
                    {piece.data().data(), start + stacked->offsets[i], static_cast<std::int64_t>(piece.size())});
            }
            return true;
        }
    }
    auto [dense, evaluated] = nd::try_eval(block);
    if (!evaluated || !dense.is_contiguous() || dense.dtype() != block.dtype() ||
        dense.data().size() < block.size() * nd::dtype_size(block.dtype())) {
        return false;
    }
    segments.push_back({dense.data().data(), start, static_cast<std::int64_t>(block.size())});
    kept.push_back(std::move(dense));
    return true;
}

// An array of shape [k] of dtype d whose bytes `fill` writes: memory of the
// allocator when it gives enough, else a vector of its own.
template <typename Fill>
nd::array gathered(nd::dtype d, std::size_t k, const std::shared_ptr<nd::array_allocator>& allocator, Fill&& fill)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(k) * nd::dtype_size(d);
    icm::shape shape{static_cast<std::int64_t>(k)};
    if (allocator && bytes != 0) {
        auto block = allocator->allocate(bytes, d, shape);
        if (block.data != nullptr && block.length >= bytes) {
            fill(block.data);
            return allocator->wrap(std::move(block), d, shape);
        }
    }
    return nd::visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        if constexpr (!fixed_width_element<T>) {
            // Not reached: callers pass numeric dtypes only.
            throw nd::unknown_dtype();
        } else {
            icm::vector<T> values(k, boost::container::default_init);
            fill(reinterpret_cast<std::uint8_t*>(values.data()));
            return nd::impl::make_vector_array_with_shape<T>(std::move(values), std::move(shape));
        }
    });
}

} // namespace

filtered_sample_array::filtered_sample_array(nd::array block, icm::index_mapping_t<long> rows, std::int64_t base_row)
    : block_(std::move(block))
    , rows_(std::move(rows))
    , base_row_(base_row)
    , shape_{static_cast<std::int64_t>(rows_.size())}
    , row_volume_(fixed_row_volume(block_))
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

bool filtered_sample_array::text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts,
                                      bool* missing) const
{
    if (first > rows_.size() || count > rows_.size() - first) {
        return false;
    }
    // Many rows in an order of their own (a grouped read): the block rows
    // they span are read in place at once, then picked, when they are not
    // many more than the rows asked for.
    constexpr std::uint64_t many = 256;
    if (count >= many) {
        icm::vector<long> shown(count, boost::container::default_init);
        icm::copy_entries(rows_, first, first + count, shown.data());
        const auto [low, high] = std::minmax_element(shown.begin(), shown.end());
        const std::int64_t lo = *low - base_row_;
        const std::int64_t hi = *high - base_row_;
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        if (lo >= 0 && span <= 4 * count) {
            std::vector<std::string_view> block_texts(span);
            std::vector<char> block_missing(span);
            // A block row between them that is no text leaves the rows to
            // the reading below.
            if (nd::text_rows(block_, static_cast<std::uint64_t>(lo), span, block_texts.data(),
                              reinterpret_cast<bool*>(block_missing.data()))) {
                for (std::uint64_t k = 0; k < count; ++k) {
                    const auto at = static_cast<std::size_t>(shown[k] - base_row_ - lo);
                    texts[k] = block_texts[at];
                    missing[k] = block_missing[at] != 0;
                }
                return true;
            }
        }
    }
    std::uint64_t k = 0;
    while (k < count) {
        const std::int64_t start = rows_[first + k] - base_row_;
        std::uint64_t run = 1;
        while (k + run < count && rows_[first + k + run] - base_row_ == start + static_cast<std::int64_t>(run)) {
            ++run;
        }
        if (start < 0 || !nd::text_rows(block_, static_cast<std::uint64_t>(start), run, texts + k, missing + k)) {
            return false;
        }
        k += run;
    }
    return true;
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
    // The shown rows in batches: each batch's positions read out of the
    // selection at once, checked, then gathered in one pass.
    constexpr std::size_t batch_rows = 4096;
    const std::size_t count = std::min<std::uint64_t>(rows_.size(), destination.size() / row_bytes);
    icm::vector<long> shown(std::min(count, batch_rows), boost::container::default_init);
    for (std::size_t first = 0; first < count; first += batch_rows) {
        const std::size_t n = std::min(batch_rows, count - first);
        icm::copy_entries(rows_, first, first + n, shown.data());
        for (std::size_t i = 0; i < n; ++i) {
            if (static_cast<std::uint64_t>(shown[i] - base_row_) >= block_rows) {
                throw nd::invalid_operation("Subscript index is out of array bounds.");
            }
        }
        nd::gather_rows(bytes.data(), row_bytes, std::span<const long>(shown.data(), n), base_row_,
                        destination.data() + first * row_bytes);
    }
}

group_sample_array::group_sample_array(std::shared_ptr<const nd::array> block, std::vector<run> parts)
    : block_(std::move(block))
    , parts_(std::move(parts))
    , shape_{static_cast<std::int64_t>(parts_.size())}
{
}

template <typename U>
U group_sample_array::raw(std::uint64_t k) const
{
    return (*block_)[static_cast<std::uint64_t>(parts_[k].offset)].template raw<U>(0);
}
ND_RAW_READS(group_sample_array);

std::optional<nd::row_groups> group_sample_array::groups() const
{
    nd::row_groups out;
    out.block = *block_;
    out.first.reserve(parts_.size());
    out.count.reserve(parts_.size());
    for (const run& r : parts_) {
        if (r.block != block_ || r.offset < 0 || r.length < 0) {
            return std::nullopt;
        }
        out.first.push_back(static_cast<std::uint64_t>(r.offset));
        out.count.push_back(static_cast<std::uint64_t>(r.length));
    }
    return out;
}

nd::array group_sample_array::subscript(std::uint64_t i) const
{
    const run& r = parts_[i];
    if (holds_plain_numbers(*r.block)) {
        // A run of a block of plain numbers is a view over its values.
        return nd::range(*r.block, static_cast<std::uint64_t>(r.offset),
                         static_cast<std::uint64_t>(r.offset + r.length));
    }
    return nd::array::make_holder<subgroup_sample_array>(block_->ndim(), block_->dtype(), nd::array::flag_dynamic_shape,
                                                         r.block, r.offset, r.length);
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

bool subgroup_sample_array::text_rows(std::uint64_t first, std::uint64_t count, std::string_view* texts,
                                      bool* missing) const
{
    const auto length = static_cast<std::uint64_t>(length_);
    if (offset_ < 0 || first > length || count > length - first) {
        return false;
    }
    return nd::text_rows(*block_, static_cast<std::uint64_t>(offset_) + first, count, texts, missing);
}

namespace {

const nd::text_rows_registration<filtered_sample_array> filtered_texts;
const nd::text_rows_registration<subgroup_sample_array> subgroup_texts;
const nd::row_groups_registration<group_sample_array>
    group_rows([](const nd::array& a) -> std::optional<nd::row_groups> {
        return static_cast<const nd::array::concrete_holder_<group_sample_array>&>(*a.holder()).impl().groups();
    });

} // namespace

nd::array make_filtered_sample_array(nd::array block, icm::index_mapping_t<long> rows, std::int64_t base_row,
                                     const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (!block.is_null() && !block.is_dynamic() && block.ndim() == 1 && nd::is_numeric(block.dtype())) {
        // A list is read straight from its storage; other selections are
        // read out at once.
        const std::size_t n = rows.size();
        icm::vector<long> copied;
        const long* entries = nullptr;
        if (rows.kind() == icm::index_mapping_t<long>::list_kind) {
            entries = rows.list_values().data();
        } else {
            copied.resize(n, boost::container::default_init);
            icm::copy_entries(rows, 0, n, copied.data());
            entries = copied.data();
        }
        const std::int64_t start = base_row;
        if (auto picked = gather_scalar_rows({&block, 1}, {&start, 1}, {entries, n}, allocator)) {
            return std::move(*picked);
        }
    }
    const auto ndim = block.ndim();
    const auto dtype = block.dtype();
    // Rows of fixed-shape numbers are copied out all at once by evaluation.
    const bool copies = fixed_row_volume(block) != 0 && nd::is_numeric(dtype) && nd::dtype_size(dtype) != 0;
    const auto flags =
        static_cast<std::uint8_t>(nd::array::flag_dynamic_shape | (copies ? nd::array::flag_lazy_copy : 0));
    return nd::array::make_holder<filtered_sample_array>(ndim, dtype, flags, std::move(block), std::move(rows),
                                                         base_row);
}

namespace {

// The segments of the blocks (as `gather_scalar_rows` takes them), or
// nothing when one does not hold plain numbers of the first block's dtype.
bool scalar_segments_of(std::span<const nd::array> blocks, std::span<const std::int64_t> starts,
                        std::vector<scalar_segment>& segments, std::vector<nd::array>& kept)
{
    if (blocks.empty() || blocks.size() != starts.size()) {
        return false;
    }
    const nd::dtype d = blocks.front().dtype();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].dtype() != d || !add_scalar_segments(blocks[b], starts[b], segments, kept)) {
            return false;
        }
    }
    return true;
}

nd::invalid_operation out_of_bounds()
{
    return nd::invalid_operation("Subscript index is out of array bounds.");
}

// Gathers ascending `rows` out of the segments from segment `segment` on,
// which moves to the segment of the last row.
void gather_ascending(std::span<const scalar_segment> segments, std::size_t& segment, std::uint64_t width,
                      std::span<const long> rows, std::uint8_t* out)
{
    std::size_t i = 0;
    for (; segment < segments.size() && i < rows.size(); ++segment) {
        const auto& s = segments[segment];
        if (rows[i] < s.first) {
            throw out_of_bounds();
        }
        const auto end = static_cast<std::size_t>(
            std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end(), s.first + s.rows) -
            rows.begin());
        nd::gather_rows(s.data, width, rows.subspan(i, end - i), s.first, out + i * width);
        i = end;
        if (i == rows.size()) {
            // The next piece of rows may start in this segment too.
            break;
        }
    }
    if (i != rows.size()) {
        throw out_of_bounds();
    }
}

} // namespace

std::optional<nd::array> gather_scalar_rows(std::span<const nd::array> blocks, std::span<const std::int64_t> starts,
                                            std::span<const long> rows,
                                            const std::shared_ptr<nd::array_allocator>& allocator)
{
    std::vector<scalar_segment> segments;
    std::vector<nd::array> kept;
    if (!scalar_segments_of(blocks, starts, segments, kept)) {
        return std::nullopt;
    }
    const nd::dtype d = blocks.front().dtype();
    const std::uint64_t width = nd::dtype_size(d);
    return gathered(d, rows.size(), allocator, [&](std::uint8_t* out) {
        // A filter's rows ascend: their bounds are their ends, and the rows
        // of each segment are found by a search instead of a test per row.
        const bool ascending = std::is_sorted(rows.begin(), rows.end());
        if (segments.size() == 1) {
            const auto [lowest, highest] = ascending ? std::pair{rows.front(), rows.back()} : nd::row_bounds(rows);
            if (lowest < segments.front().first || highest - segments.front().first >= segments.front().rows) {
                throw out_of_bounds();
            }
            nd::gather_rows(segments.front().data, width, rows, segments.front().first, out);
            return;
        }
        if (ascending) {
            std::size_t segment = 0;
            gather_ascending(segments, segment, width, rows, out);
            return;
        }
        // Rows in any order: each stretch of positions whose rows lie in one
        // segment is one gather.
        const auto segment_after = [](long r, const scalar_segment& s) { return r < s.first; };
        std::size_t k = 0;
        std::size_t i = 0;
        while (i < rows.size()) {
            const auto inside = [&](long r) {
                return r >= segments[k].first && r - segments[k].first < segments[k].rows;
            };
            if (!inside(rows[i])) {
                k = static_cast<std::size_t>(
                        std::upper_bound(segments.begin(), segments.end(), rows[i], segment_after) - segments.begin()) -
                    1;
                if (k >= segments.size() || !inside(rows[i])) {
                    throw out_of_bounds();
                }
            }
            std::size_t j = i + 1;
            while (j < rows.size() && inside(rows[j])) {
                ++j;
            }
            nd::gather_rows(segments[k].data, width, rows.subspan(i, j - i), segments[k].first, out + i * width);
            i = j;
        }
    });
}

std::optional<nd::array> gather_ascending_scalar_rows(std::span<const nd::array> blocks,
                                                      std::span<const std::int64_t> starts,
                                                      std::span<const std::span<const long>> pieces,
                                                      const std::shared_ptr<nd::array_allocator>& allocator)
{
    std::vector<scalar_segment> segments;
    std::vector<nd::array> kept;
    if (!scalar_segments_of(blocks, starts, segments, kept)) {
        return std::nullopt;
    }
    const nd::dtype d = blocks.front().dtype();
    const std::uint64_t width = nd::dtype_size(d);
    std::size_t k = 0;
    for (const auto& piece : pieces) {
        k += piece.size();
    }
    return gathered(d, k, allocator, [&](std::uint8_t* out) {
        std::size_t segment = 0;
        for (const auto& piece : pieces) {
            gather_ascending(segments, segment, width, piece, out);
            out += piece.size() * width;
        }
    });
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
