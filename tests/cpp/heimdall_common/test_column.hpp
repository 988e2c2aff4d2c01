#pragma once

// An in-memory column for the adapter tests: rows of 64-bit integers, either
// scalars or rows of one fixed width. It records every request it serves so
// that a test can see which rows an adapter asked for; the record is
// reachable only through accessors taking its lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/sample_info_holder.hpp"
#include "query_core/index_holder.hpp"

namespace heimdall_common_test {

// One request the column served: its kind ("sample", "range", "shape",
// "shapes", "bytes", "bytes_range") and rows (end is start + 1 for one row).
struct served_request {
    std::string kind;
    std::int64_t start;
    std::int64_t end;
    friend bool operator==(const served_request&, const served_request&) = default;
};

class test_column final : public heimdall::column_view {
public:
    // Scalar rows: row i is values[i].
    test_column(std::string name, std::vector<std::int64_t> values);
    // Rows of `width` values each, row i being values[i * width ...].
    test_column(std::string name, std::vector<std::int64_t> values, std::int64_t width);

    void set_type(morvenic_core::type t) { type_ = std::move(t); }
    void set_metadata(nd::dict d) { metadata_ = std::move(d); }
    void set_index(std::shared_ptr<query_core::index_holder> index) { index_ = std::move(index); }
    void set_sample_info(std::shared_ptr<heimdall::sample_info_holder> info) { info_ = std::move(info); }
    void set_shapes(icm::shape low, icm::shape high) { shapes_ = std::make_pair(std::move(low), std::move(high)); }
    void set_chunks(std::vector<std::int64_t> ends, std::int64_t chunk_size)
    {
        chunk_ends_ = std::move(ends);
        chunk_size_ = chunk_size;
    }

    // Ranges served as pieces of at most `rows` rows joined without a copy
    // (as a column over several datafiles serves them); 0 serves one block.
    void set_range_pieces(std::int64_t rows) { piece_rows_ = rows; }

    // Shows only the first `rows` of its rows (at most as many as it holds),
    // from any thread: a column that grows, or loses rows, as a dataset's
    // column does while views over it are alive.
    void set_rows(std::int64_t rows);

    std::vector<served_request> served() const;
    void forget_served();

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override { return type_; }
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override;
    icm::shape max_shape() const override;
    std::int64_t size() const override { return rows_.load(std::memory_order_acquire); }
    nd::dict metadata() const override { return metadata_; }
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t row) const override { return row; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override { return info_; }
    std::shared_ptr<query_core::index_holder> index_holder() override { return index_; }
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    bool is_chunked() const override { return true; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    bool has_chunk_sizes() const override { return !chunk_ends_.empty(); }
    std::int64_t max_chunk_size() const override { return chunk_size_; }
    std::vector<std::int64_t> chunk_boundaries() const override { return chunk_ends_; }
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    // Indices address one element of a row of width > 0.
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
    // The row's values as 8 little-endian bytes each (dtype uint8).
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    void record(std::string kind, std::int64_t start, std::int64_t end) const;
    nd::array row_value(std::int64_t row) const;
    nd::array rows_value(std::int64_t start, std::int64_t end) const;
    std::int64_t checked_row(std::int64_t row) const;
    std::pair<std::int64_t, std::int64_t> checked_range(std::int64_t start, std::int64_t end) const;

    std::string name_;
    std::vector<std::int64_t> values_;
    std::int64_t width_;
    // The rows shown: at most those `values_` holds.
    std::atomic<std::int64_t> rows_;
    morvenic_core::type type_;
    nd::dict metadata_;
    std::shared_ptr<query_core::index_holder> index_;
    std::shared_ptr<heimdall::sample_info_holder> info_;
    std::vector<std::int64_t> chunk_ends_;
    std::int64_t chunk_size_ = 0;
    std::int64_t piece_rows_ = 0;
    std::optional<std::pair<icm::shape, icm::shape>> shapes_;

    mutable std::mutex served_mutex_;
    mutable std::vector<served_request> served_;
};

std::shared_ptr<test_column> scalar_column(std::string name, std::vector<std::int64_t> values);
// Rows of one width; row i holds width values starting at i * 10.
std::shared_ptr<test_column> wide_column(std::string name, std::int64_t rows, std::int64_t width);

// An index holder that answers nothing; for columns that must report one.
class no_index final : public query_core::index_holder {
public:
    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "none"; }
    bool can_order_by(const query_core::top_k_request&) const override { return false; }
    bool supports_text_search(const query_core::text_search_info&) const override { return false; }
    bool supports_inverted_search() const override { return false; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request&,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        return async::make_fulfilled_promise(icm::vector<query_core::query_result>{});
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>{});
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>{});
    }
};

// A dataset view over a list of columns with a fixed JSON form.
class test_dataset final : public heimdall::dataset_view {
public:
    test_dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns, icm::json form)
        : columns_(std::move(columns))
        , form_(std::move(form))
    {
    }
    icm::json to_json() const override { return form_; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return columns_[static_cast<std::size_t>(index)];
    }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
    icm::json form_;
};

// The values of a read as integers: element 0 of each row in order, or
// nullopt for a row that is a null value.
std::vector<std::optional<std::int64_t>> row_values(const nd::array& rows);
// Every element of each row, in order.
std::vector<std::vector<std::int64_t>> row_elements(const nd::array& rows);
std::vector<std::int64_t> elements(const nd::array& value);

// The values 100, 101, ... of `n` rows.
inline std::vector<std::int64_t> hundreds(std::int64_t n)
{
    std::vector<std::int64_t> v;
    for (std::int64_t i = 0; i < n; ++i) {
        v.push_back(100 + i);
    }
    return v;
}

} // namespace heimdall_common_test
