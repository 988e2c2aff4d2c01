/*
 * Presents two columns end to end and answers whatever needs no row read: size, shape bounds,
 * chunk layout and metadata. Shape bounds and metadata are merged once at construction, while
 * sizes and chunk facts are asked of the parts on each call. Values read from the second part pass
 * through two hooks, one for a single row and one for a range. The base hooks hand the read back
 * untouched; the class-label column overrides them to renumber labels through a table built in its
 * constructor.
 */
#include "heimdall_common/merged_column.hpp"

#include <algorithm>
#include <utility>

#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"

namespace heimdall_common::impl {

using async::targets::here;

namespace {

// A dynamic shape counts as rank 0, so the merges below take no extents from it.
std::size_t rank_of(const icm::shape& s)
{
    return s.is_dynamic() ? 0 : s.size();
}

// Dimensions that one shape lacks keep the lower bound 1. Merging [2, 5] with [3] gives [2, 1].
icm::shape merged_min(const icm::shape& a, const icm::shape& b)
{
    const std::size_t rank = std::max(rank_of(a), rank_of(b));
    const std::size_t common = std::min(rank_of(a), rank_of(b));
    std::vector<std::int64_t> extents(rank, 1);
    for (std::size_t d = 0; d < common; ++d) {
        extents[d] = std::min(a[d], b[d]);
    }
    return icm::shape(std::span<const std::int64_t>(extents));
}

// A dimension that one shape lacks is read as 1, so the longer shape's extent normally wins.
// Merging [2, 5] with [3] gives [3, 5].
icm::shape merged_max(const icm::shape& a, const icm::shape& b)
{
    const std::size_t rank = std::max(rank_of(a), rank_of(b));
    std::vector<std::int64_t> extents(rank, 1);
    for (std::size_t d = 0; d < rank; ++d) {
        // The rank test keeps the index inside the shorter shape.
        const std::int64_t x = d < rank_of(a) ? a[d] : 1;
        const std::int64_t y = d < rank_of(b) ? b[d] : 1;
        extents[d] = std::max(x, y);
    }
    return icm::shape(std::span<const std::int64_t>(extents));
}

// A dictionary as JSON: null when it is empty.
icm::json metadata_json(const nd::dict& d)
{
    if (d.keys().empty()) {
        return icm::json();
    }
    return icm::json::parse(nd::dict_to_text(d));
}

// The labels of one sample translated through the table, as a
// one-dimensional array of the target dtype.
nd::array translate(const nd::array& sample, const label_table& table, nd::dtype target)
{
    // Counts elements over all dimensions, so a sample of higher rank comes out flattened.
    const std::uint64_t count = sample.volume();
    icm::vector<std::int32_t> labels;
    labels.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto label = sample.value<std::int32_t>(i);
        const auto found = table.find(label);
        // A label without an entry in the table keeps its number. With the table {0: 2}, the
        // labels 0 and 5 become 2 and 5.
        labels.push_back(found == table.end() ? label : found->second);
    }
    // Labels are handled as 32-bit integers and cast at the end, so that the result has the dtype
    // the caller asked for.
    return nd::cast(nd::impl::make_vector_array(std::move(labels)), target);
}

// Each row is translated on its own, since rows may hold different numbers of labels.
nd::array translate_rows(const nd::array& rows, const label_table& table, nd::dtype target)
{
    icm::vector<nd::array> translated;
    translated.reserve(rows.size());
    for (const nd::array row : rows) {
        translated.push_back(translate(row, table, target));
    }
    return nd::impl::make_dynamic_array(std::move(translated));
}

} // namespace

// The shape bounds are computed from the members, not the parameters, which have been moved from
// by then. This relies on first_ and second_ being declared before the two shapes, because members
// are initialized in declaration order.
merged_column_base::merged_column_base(std::shared_ptr<heimdall::column_view> first,
                                       std::shared_ptr<heimdall::column_view> second)
    : first_(std::move(first))
    , second_(std::move(second))
    , min_shape_(merged_min(first_->min_shape(), second_->min_shape()))
    , max_shape_(merged_max(first_->max_shape(), second_->max_shape()))
{
}

std::int64_t merged_column_base::size() const
{
    return first_->size() + second_->size();
}

// The row is used as given, without normalizing. If the first part has 4 rows, row 6 is row 2 of
// the second.
std::int64_t merged_column_base::sequence_length(std::int64_t row) const
{
    const std::int64_t n = first_->size();
    return row < n ? first_->sequence_length(row) : second_->sequence_length(row - n);
}

async::promise<nd::array> merged_column_base::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

bool merged_column_base::is_chunked() const
{
    return first_->is_chunked() && second_->is_chunked();
}

bool merged_column_base::has_chunk_sizes() const
{
    return first_->has_chunk_sizes() && second_->has_chunk_sizes();
}

async::promise<nd::array> merged_column_base::request_all_bytes(storage::fetch_options options)
{
    return request_range_bytes(0, size(), options);
}

// The smaller figure is used, so the answer exceeds neither part's own maximum.
std::int64_t merged_column_base::max_chunk_size() const
{
    return std::min(first_->max_chunk_size(), second_->max_chunk_size());
}

// If the first part has 4 rows and boundaries {2, 4}, and the second has {3, 5}, the result is {2,
// 4, 7, 9}.
std::vector<std::int64_t> merged_column_base::chunk_boundaries() const
{
    const std::int64_t n = first_->size();
    auto ends = first_->chunk_boundaries();
    for (const std::int64_t end : second_->chunk_boundaries()) {
        ends.push_back(end + n);
    }
    return ends;
}

async::promise<nd::array> merged_column_base::second_row_values(async::promise<nd::array> read)
{
    return read;
}

async::promise<nd::array> merged_column_base::second_range_values(async::promise<nd::array> read)
{
    return read;
}

merged_column::merged_column(std::shared_ptr<heimdall::column_view> first,
                             std::shared_ptr<heimdall::column_view> second)
    : merged_column_base(std::move(first), std::move(second))
{
    // The accessors need this-> because the constructor parameters have the same names and are
    // already moved from. The order of the two parts decides which entry wins when both have a
    // key.
    for (const auto* part : {this->first().get(), this->second().get()}) {
        const nd::dict d = part->metadata();
        for (const auto& key : d.keys()) {
            if (!metadata_.contains(key)) {
                metadata_.emplace(key, d.at(key));
            }
        }
    }
}

nd::dict merged_column::metadata() const
{
    // The dictionary takes over a fresh copy, so metadata_ stays intact for later calls.
    nd::dict::byte_ordered_map copy(metadata_.begin(), metadata_.end());
    return nd::dict(std::move(copy));
}

std::shared_ptr<heimdall::links_info_holder> merged_column::links_info()
{
    throw exception("Links info is not available for merged columns.");
}

merged_class_label_column::merged_class_label_column(std::shared_ptr<heimdall::column_view> first,
                                                     std::shared_ptr<heimdall::column_view> second)
    : merged_column_base(std::move(first), std::move(second))
{
    // As in merged_column, this-> reaches the stored parts instead of the moved-from parameters.
    // The call yields the merged metadata and the label table together.
    auto merged =
        merge_class_label_info(metadata_json(this->first()->metadata()), metadata_json(this->second()->metadata()));
    info_ = std::move(merged.first);
    label_map_ = std::make_shared<const label_table>(std::move(merged.second));
}

nd::dict merged_class_label_column::metadata() const
{
    // Null, an empty object and an empty array all count as no metadata. Anything else goes
    // through text, because the dictionary is built from a different JSON type than info_.
    if (info_.is_null() || ((info_.is_object() || info_.is_array()) && info_.size() == 0)) {
        return nd::dict(nd::dict::byte_ordered_map{});
    }
    return nd::dict(icm::const_json::parse(info_.dump()));
}

std::shared_ptr<heimdall::links_info_holder> merged_class_label_column::links_info()
{
    throw exception("Links info is not available for merged class labels columns.");
}

// The continuation holds its own reference to the table and a target dtype worked out now, so it
// needs nothing from the column when it runs. The target is the first part's dtype, which makes
// both parts' values agree.
async::promise<nd::array> merged_class_label_column::second_row_values(async::promise<nd::array> read)
{
    return std::move(read).then([table = label_map_, target = dtype_of(first()->type())](
                                    nd::array sample) { return translate(sample, *table, target); },
                                here());
}

// Same captures as for a single row, with the table applied row by row.
async::promise<nd::array> merged_class_label_column::second_range_values(async::promise<nd::array> read)
{
    return std::move(read).then([table = label_map_, target = dtype_of(first()->type())](
                                    nd::array rows) { return translate_rows(rows, *table, target); },
                                here());
}

} // namespace heimdall_common::impl
