#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "icm/json_wrapper/json.hpp"

namespace heimdall_common::impl {

// Two columns presented as one: the rows of `first`, then those of `second`.
// Requests are dispatched by row, and ranges split at the seam (N, the size of
// `first`, read afresh on every request); a range across the seam asks both
// parts and stacks the two results, first part first. Immutable; no lock.
class merged_column_base : public heimdall::column_view {
public:
    merged_column_base(std::shared_ptr<heimdall::column_view> first, std::shared_ptr<heimdall::column_view> second);

    [[nodiscard]] const std::shared_ptr<heimdall::column_view>& first() const noexcept { return first_; }
    [[nodiscard]] const std::shared_ptr<heimdall::column_view>& second() const noexcept { return second_; }

    const std::string& name() const override { return first_->name(); }
    morvenic_core::type type() const override { return first_->type(); }
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return min_shape_; }
    icm::shape max_shape() const override { return max_shape_; }
    std::int64_t size() const override;
    bool is_sequence() const override { return first_->is_sequence(); }
    std::int64_t sequence_length(std::int64_t row) const override;
    std::uint8_t htype() const override { return first_->htype(); }
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // Whether bytes can be fetched, and whether chunk sizes are known: both
    // parts must answer true.
    bool is_chunked() const override;
    bool has_chunk_sizes() const override;
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    std::int64_t max_chunk_size() const override;
    // The first part's boundaries, then the second's shifted by N.
    std::vector<std::int64_t> chunk_boundaries() const override;

    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                             storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t first, std::int64_t second,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

protected:
    // The values read from the second part, one row or a range of rows;
    // unchanged unless the labels need translating.
    virtual async::promise<nd::array> second_row_values(async::promise<nd::array> read);
    virtual async::promise<nd::array> second_range_values(async::promise<nd::array> read);

private:
    enum class range_kind : std::uint8_t { value, shape, bytes };
    async::promise<nd::array> split_range(std::int64_t start, std::int64_t end, range_kind kind,
                                          storage::fetch_options options);

    std::shared_ptr<heimdall::column_view> first_;
    std::shared_ptr<heimdall::column_view> second_;
    icm::shape min_shape_;
    icm::shape max_shape_;
};

// Any two columns of one htype (and, after the merge's casts, one dtype).
class merged_column final : public merged_column_base {
public:
    merged_column(std::shared_ptr<heimdall::column_view> first, std::shared_ptr<heimdall::column_view> second);

    // The first part's entries, then the second's for keys not present yet.
    nd::dict metadata() const override;
    // Throws heimdall_common::exception "Links info is not available for merged columns.".
    std::shared_ptr<heimdall::links_info_holder> links_info() override;

private:
    std::map<std::string, nd::array> metadata_;
};

// Two class-label columns: the second part's labels are translated into the
// merged list of class names (values only; shapes and bytes stay as stored).
class merged_class_label_column final : public merged_column_base {
public:
    merged_class_label_column(std::shared_ptr<heimdall::column_view> first,
                              std::shared_ptr<heimdall::column_view> second);

    // The merged metadata; empty when there is none.
    nd::dict metadata() const override;
    // Throws heimdall_common::exception "Links info is not available for merged class labels columns.".
    std::shared_ptr<heimdall::links_info_holder> links_info() override;

    [[nodiscard]] const label_table& labels() const noexcept { return *label_map_; }

protected:
    async::promise<nd::array> second_row_values(async::promise<nd::array> read) override;
    async::promise<nd::array> second_range_values(async::promise<nd::array> read) override;

private:
    icm::json info_;
    // Shared with the translation continuations, which may outlive the column.
    std::shared_ptr<const label_table> label_map_;
};

} // namespace heimdall_common::impl
