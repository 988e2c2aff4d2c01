/*
 * Serves rows, per-sample JSON and columns from memory through the heimdall view interfaces. A
 * memory_dataset hands out shared columns by index, a memory_column answers row requests from its
 * one array, and a memory_info_holder attached through the public info field supplies the JSON.
 * Requests come back as promises that are already fulfilled, and fetch options have no effect on
 * the answer. Nothing here locks, so the public fields of a column have to be set before other
 * threads read it.
 */
#pragma once

// Small in-memory columns and datasets for the query tests: a column holds
// its rows as one array and optionally per-sample information; everything
// answers at once.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/sample_info_holder.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/strided_single.hpp"
#include "nd/values/dict.hpp"

namespace test_columns {

// Entry i belongs to row i. The holder does not know the column it is attached to, so the test
// must supply as many entries as there are rows it asks for.
class memory_info_holder final : public heimdall::sample_info_holder {
public:
    explicit memory_info_holder(std::vector<icm::const_simd_json> infos) : infos_(std::move(infos)) {}

    async::promise<icm::const_simd_json> request_sample_info(std::int64_t row, storage::fetch_options) override
    {
        // at() throws std::out_of_range for a row past the end, and for a negative row too, since
        // the cast turns it into a huge index. The exception leaves the call itself and does not
        // travel in the promise.
        return async::make_fulfilled_promise(icm::const_simd_json(infos_.at(static_cast<std::size_t>(row))));
    }
    async::promise<std::vector<icm::const_simd_json>> request_sample_info_range(std::int64_t start, std::int64_t end,
                                                                                storage::fetch_options) override
    {
        // The range is half-open: start 1 and end 3 give entries 1 and 2. The iterators are
        // unchecked, so 0 <= start <= end <= size must hold.
        return async::make_fulfilled_promise(
            std::vector<icm::const_simd_json>(infos_.begin() + start, infos_.begin() + end));
    }
    async::promise<std::vector<icm::const_simd_json>> request_all_sample_info(storage::fetch_options) override
    {
        return async::make_fulfilled_promise(std::vector<icm::const_simd_json>(infos_));
    }

private:
    std::vector<icm::const_simd_json> infos_;
};

class memory_column : public heimdall::column_view {
public:
    memory_column(std::string name, nd::array rows, morvenic_core::type type)
        : name_(std::move(name))
        , rows_(std::move(rows))
        , type_(std::move(type))
    {
    }

    // Null until a test sets it, and sample_info() then returns null as well.
    std::shared_ptr<memory_info_holder> info;
    nd::dict meta;
    // Neither shape is derived from rows_. A test that depends on the reported bounds has to set
    // both.
    icm::shape min{1};
    icm::shape max{1};

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override { return type_; }
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return min; }
    icm::shape max_shape() const override { return max; }
    std::int64_t size() const override { return static_cast<std::int64_t>(rows_.size()); }
    nd::dict metadata() const override { return meta; }
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t) const override { return 0; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override { return info; }
    async::promise<nd::array> request_shapes(storage::fetch_options o) override
    {
        // Goes through the virtual range version, so a subclass that overrides request_range_shape
        // changes this answer too.
        return request_range_shape(0, size(), o);
    }
    bool is_chunked() const override { return false; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options) override
    {
        // The shape and byte requests answer with a fixed int32 1, whatever the rows hold, so
        // their results carry no information about the data.
        return async::make_fulfilled_promise(nd::array(std::int32_t{1}));
    }
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override { return 0; }
    std::vector<std::int64_t> chunk_boundaries() const override { return {}; }
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options) override
    {
        // The index is cast to unsigned without a check here, so row -1 would become 2^64 - 1.
        return async::make_fulfilled_promise(rows_[static_cast<std::uint64_t>(row)]);
    }
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t>,
                                             storage::fetch_options o) override
    {
        // The extra argument is dropped and the whole row returned, as in the two variants below.
        // All three reach the virtual one-row request, so overriding that one is enough to change
        // them.
        return request_sample(row, o);
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool, storage::fetch_options o) override
    {
        return request_sample(row, o);
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t, std::int64_t,
                                                       storage::fetch_options o) override
    {
        return request_sample(row, o);
    }
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        // Takes the rows as a stride with step 1 over the one array; the allocator argument is not
        // used.
        return async::make_fulfilled_promise(nd::stride(rows_, icm::index_mapping_t<long>::slice(start, end, 1)));
    }
    async::promise<nd::array> request_sample_shape(std::int64_t, storage::fetch_options) override
    {
        return async::make_fulfilled_promise(nd::array(std::int32_t{1}));
    }
    async::promise<nd::array> request_range_shape(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return async::make_fulfilled_promise(nd::array(std::int32_t{1}));
    }
    async::promise<nd::array> request_bytes(std::int64_t, storage::fetch_options) override
    {
        return async::make_fulfilled_promise(nd::array(std::int32_t{1}));
    }
    async::promise<nd::array> request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return async::make_fulfilled_promise(nd::array(std::int32_t{1}));
    }

private:
    std::string name_;
    nd::array rows_;
    morvenic_core::type type_;
};

class memory_dataset final : public heimdall::dataset_view {
public:
    explicit memory_dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns) : columns_(std::move(columns))
    {
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        // A negative or too large index throws std::out_of_range. The column is returned as a
        // shared pointer, so it can outlive the dataset.
        return columns_.at(static_cast<std::size_t>(index));
    }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

} // namespace test_columns
