#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/sample_info_holder.hpp"
#include "heimdall_common/chained_column_view.hpp"
#include "heimdall_common/deferred_rows.hpp"
#include "heimdall_common/source_index_face.hpp"
#include "icm/index_mapping.hpp"
#include "query_core/index_holder.hpp"

namespace heimdall_common {

// Chosen rows of a column, in a chosen order and possibly repeated: position
// p shows source row rows[p]. An entry equal to the source's size when the
// selection was made is the missing-row marker: that position reads as a
// null of the column's dtype in every read form (values, shapes, bytes;
// single rows and ranges), also after the source has grown past it.
//
// Never stacks a filtered column on another: filtering a filtered column
// chains the selections over the first one's source. Filtering a group column
// selects whole groups and yields a group column of the same kind. A column
// with per-sample information yields a filtered column that keeps it.
std::shared_ptr<heimdall::column_view> make_filtered_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            icm::index_mapping_t<long> rows);

// The same over rows listed on first use: the column counts them at once
// and lists them only for a read. Over a filtered or group column, or one
// with per-sample information, the rows are listed at once.
std::shared_ptr<heimdall::column_view> make_filtered_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::shared_ptr<const deferred_rows> rows);

namespace impl {

class filtered_column : public source_index_face<chained_column_view> {
public:
    // `marker`: the missing-row marker, the source's size when the selection
    // was made.
    filtered_column(std::shared_ptr<heimdall::column_view> source, icm::index_mapping_t<long> rows,
                    std::int64_t marker);
    filtered_column(std::shared_ptr<heimdall::column_view> source, std::shared_ptr<const deferred_rows> rows,
                    std::int64_t marker);

    // The selection, listed by this call when it was deferred (which may
    // throw what listing throws).
    [[nodiscard]] const icm::index_mapping_t<long>& rows() const { return deferred_ ? deferred_->get() : listed_; }
    // The missing-row marker. Rows the source gained after the selection
    // was made are never shown: the marker stays what it was.
    [[nodiscard]] std::int64_t marker() const noexcept { return marker_; }

    std::int64_t size() const override;
    std::int64_t sequence_length(std::int64_t position) const override;

    async::promise<nd::array> request_sample(std::int64_t position, storage::fetch_options options) override;
    async::promise<nd::array> request_sample(std::int64_t position, std::span<const std::int64_t> indices,
                                             storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_a(std::int64_t position, bool decode_stored_bytes,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_b(std::int64_t position, std::int64_t first, std::int64_t second,
                                                       storage::fetch_options options) override;
    // Dense selections (2k >= hi - lo for k rows spanning [lo, hi]) are one
    // block read of the source, returned as a view over the block; scattered
    // ones are read row by row and joined. A scattered selection of 64 rows
    // or more without the marker is read one block per run of rows that lie
    // at most 64 KiB apart (by the row width of a fixed-width column, else
    // by the source's estimated bytes), when that joins rows: one run is a
    // view over its block, several are joined by row. Blocks of one number
    // per row give their picked rows copied out at once instead, into memory
    // of `allocator` when one is given.
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t position, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t position, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

    // The index face: the source's index answers for the selected rows.
    // False under a WHERE filter or without an order expression.
    bool can_order_by(const query_core::top_k_request& request) const override;
    // The row filter (positions of this column) is translated into source
    // rows, the source's index is searched, and the returned source rows are
    // mapped back to the first position showing each.
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;

protected:
    // The selected source row at a position given by a caller (normalised
    // against this column's size).
    std::int64_t source_row(std::int64_t position) const;
    // Whether a source row is the missing-row marker.
    bool is_marker(std::int64_t row) const { return row == marker_; }
    nd::array null_value() const;

private:
    enum class read_kind : std::uint8_t { value, shape, bytes };
    struct span_read;
    async::promise<nd::array> read_one(std::int64_t row, read_kind kind, storage::fetch_options options);
    // `allocator`, for value reads: where rows copied out at once may land.
    async::promise<nd::array> read_span(std::int64_t start, std::int64_t end, read_kind kind,
                                        storage::fetch_options options, std::shared_ptr<nd::array_allocator> allocator);

    icm::index_mapping_t<long> listed_;
    // Set instead of `listed_` for a deferred selection.
    std::shared_ptr<const deferred_rows> deferred_;
    std::int64_t marker_;
};

// A filtered column over a source that keeps information per sample.
class filtered_sample_info_holder final : public filtered_column, public heimdall::sample_info_holder {
public:
    filtered_sample_info_holder(std::shared_ptr<heimdall::column_view> source, icm::index_mapping_t<long> rows,
                                std::int64_t marker, std::shared_ptr<heimdall::sample_info_holder> source_info);

    // This column itself.
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override;

    // The empty value (no information) at a position of the marker.
    async::promise<icm::const_simd_json> request_sample_info(std::int64_t position,
                                                             storage::fetch_options options) override;
    // One request per selected row, joined in order.
    async::promise<std::vector<icm::const_simd_json>>
    request_sample_info_range(std::int64_t start, std::int64_t end, storage::fetch_options options) override;
    async::promise<std::vector<icm::const_simd_json>> request_all_sample_info(storage::fetch_options options) override;

private:
    std::shared_ptr<heimdall::sample_info_holder> source_info_;
};

} // namespace impl
} // namespace heimdall_common
