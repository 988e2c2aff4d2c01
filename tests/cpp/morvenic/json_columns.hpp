#pragma once

// Small stand-ins for the column layer: each column writes its rows as one
// JSON array per commit under the column's storage prefix and reads them
// back from storage, so containers can be tested through a real commit log.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morvenic/column.hpp"
#include "morvenic/data_container_base.hpp"

namespace morvenic_test {

// The parts of a column view that the container never asks for.
template <typename Base>
class unused_reads : public Base {
public:
    using Base::Base;
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return {}; }
    icm::shape max_shape() const override { return {}; }
    std::int64_t size() const override;
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t) const override { return 0; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    async::promise<nd::array> request_shapes(storage::fetch_options) override { return unsupported(); }
    bool is_chunked() const override { return false; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options) override { return unsupported(); }
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override { return 0; }
    std::vector<std::int64_t> chunk_boundaries() const override { return {}; }
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_sample(std::int64_t, std::span<const std::int64_t>,
                                             storage::fetch_options) override
    {
        return unsupported();
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool, storage::fetch_options o) override
    {
        return request_sample(row, o);
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t, std::int64_t, std::int64_t,
                                                       storage::fetch_options) override
    {
        return unsupported();
    }
    async::promise<nd::array> request_sample_shape(std::int64_t, storage::fetch_options) override
    {
        return unsupported();
    }
    async::promise<nd::array> request_range_shape(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return unsupported();
    }
    async::promise<nd::array> request_bytes(std::int64_t, storage::fetch_options) override { return unsupported(); }
    async::promise<nd::array> request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return unsupported();
    }

private:
    static async::promise<nd::array> unsupported();
};

// Reads rows [start, end) of a column as the container places them.
async::promise<nd::array> read_json_rows(const morvenic::column_view& column, std::int64_t start, std::int64_t end,
                                         const std::map<std::uint64_t, nd::array>& unstored);

class json_column_view final : public unused_reads<morvenic::column_view> {
public:
    using unused_reads::unused_reads;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        return read_json_rows(*this, start, end, {});
    }
};

class json_column final : public unused_reads<morvenic::column> {
public:
    using unused_reads::unused_reads;

    void flush_pending(bool final) override;
    async::promise<std::vector<std::unique_ptr<morvenic::impl::data_container_operation>>>
    take_commit_operations(std::uint32_t segment, std::uint32_t segment_end) override;
    void settle_after_commit() override;
    void restore_after_failed_commit() override;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override;

    // Makes the next writes of every column fail.
    static std::atomic<bool> fail_writes;

private:
    struct written_rows {
        std::uint32_t first_offset = 0;
        async::promise<morvenic_core::datafile> file;
    };
    struct written_updates {
        morvenic::impl::row_id_range_set rows;
        async::promise<morvenic_core::datafile> file;
    };

    std::vector<written_rows> rows_in_flight_;
    std::vector<written_updates> updates_in_flight_;
    // Values written but not yet committed, by row id.
    std::map<std::uint64_t, nd::array> unstored_;
    // What the last final flush took, kept until the commit settles.
    std::vector<nd::array> taken_rows_;
    std::uint32_t taken_from_ = 0;
    std::map<std::uint64_t, nd::array> taken_updates_;
};

class json_column_factory final : public morvenic::column_factory {
public:
    std::shared_ptr<morvenic::column> make_writable(std::uint32_t id, morvenic_core::type column_type,
                                                    std::weak_ptr<morvenic::impl::data_container_base> owner,
                                                    std::uint32_t next_offset) override;
    std::shared_ptr<morvenic::column_view> make_read_only(std::uint32_t id, morvenic_core::type column_type,
                                                          std::weak_ptr<morvenic::impl::data_container_base> owner) override;
};

// Installs the JSON columns and the operation registry.
void install_json_columns();

} // namespace morvenic_test
