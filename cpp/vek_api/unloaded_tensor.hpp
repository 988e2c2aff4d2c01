#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "vek/dataset.hpp"

namespace vek_api {

// The column of a visible tensor whose metadata could not be loaded when the
// commit was checked out (a damaged or unreadable "tensor_meta.json", say):
// the rest of the dataset opens, and the tensor stays not loaded until a
// read loads it. The column shows the dataset's length (that of its
// shortest loaded tensor), so its rows line up with the other columns: every
// read tries the load again and, once it succeeds, is served by the
// tensor's column from then on; until then a read fails with the load's
// error. Descriptive questions answer for a column without stored facts
// until it is loaded. Any thread may call any operation.
class unloaded_tensor final : public heimdall::column_view {
public:
    unloaded_tensor(vek::listed_tensor listed, std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                    std::int64_t length);

    const std::string& name() const override { return listed_.name; }
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override;
    icm::shape min_shape() const override;
    icm::shape max_shape() const override;
    // The dataset's length, or the tensor's once loaded if that is less.
    std::int64_t size() const override;
    nd::dict metadata() const override;
    bool is_sequence() const override;
    std::int64_t sequence_length(std::int64_t row) const override;
    std::uint8_t htype() const override;
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override;
    std::shared_ptr<query_core::index_holder> index_holder() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    bool is_chunked() const override;
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    bool has_chunk_sizes() const override;
    std::int64_t max_chunk_size() const override;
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

    // The tensor's column once a load has succeeded; null before.
    std::shared_ptr<heimdall::column_view> loaded() const;

private:
    // The tensor's column, loading the tensor when it is not loaded yet.
    async::promise<std::shared_ptr<heimdall::column_view>> load() const;
    template <typename F>
    async::promise<nd::array> through(F read) const;

    vek::listed_tensor listed_;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint_;
    std::int64_t length_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<heimdall::column_view> loaded_;
};

} // namespace vek_api
