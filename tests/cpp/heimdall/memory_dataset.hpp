/*
 * Supplies test doubles that keep a dataset entirely in memory: columns over a vector of 64-bit
 * integers, and a dataset that lists such columns. A column answers layout questions from the
 * column_layout it was built with and its size from the vector, unless a test overrides that size.
 * The dataset holds its columns by shared pointer, so a test that keeps a pointer of its own works
 * on the same column object as the dataset. Updates name a column by its name, while reads pick it
 * by its place in the list.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/column.hpp"
#include "heimdall/dataset.hpp"
#include "icm/shape.hpp"
#include "morvenic_core/types/type.hpp"

namespace heimdall_test {

// What a test column reports about its layout.
struct column_layout {
    // The fields are independent: none is derived from another or checked against the values. A
    // test can therefore describe a layout that the data itself does not have.
    bool has_chunk_sizes = false;
    std::int64_t max_chunk_size = 0;
    // Leaving this empty makes the column report itself as not chunked, whatever the two fields
    // above say.
    std::vector<std::int64_t> chunk_boundaries;
    icm::shape min_shape;
    icm::shape max_shape;
};

// An in-memory column of 64-bit integers. Only the operations the tests need
// do real work; the link operations keep their defaults unless `with_links`
// is set, in which case they answer with the rows they were asked for.
class memory_column final : public heimdall::column {
public:
    // The type is given apart from the values, so a column can present itself as another type
    // while it still stores 64-bit integers.
    memory_column(std::string name, morvenic_core::type type, std::vector<std::int64_t> values,
                  column_layout layout = {}, bool with_links = false);

    // Hands out the vector itself, so a test can change rows in place. Growing or shrinking it
    // changes size() at once, unless a size was set with report_size(). No lock guards it.
    std::vector<std::int64_t>& values() noexcept { return values_; }
    // Reports that size instead of the number of values.
    void report_size(std::int64_t size) noexcept { reported_size_ = size; }

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override { return type_; }
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return layout_.min_shape; }
    icm::shape max_shape() const override { return layout_.max_shape; }
    // An override of 0 counts as set, so a column with values can still report that it is empty.
    std::int64_t size() const override { return reported_size_.value_or(static_cast<std::int64_t>(values_.size())); }
    nd::dict metadata() const override;
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t row) const override;
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // Derived from the boundaries alone: a layout with has_chunk_sizes set and no boundaries is
    // still not chunked.
    bool is_chunked() const override { return !layout_.chunk_boundaries.empty(); }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    bool has_chunk_sizes() const override { return layout_.has_chunk_sizes; }
    std::int64_t max_chunk_size() const override { return layout_.max_chunk_size; }
    std::vector<std::int64_t> chunk_boundaries() const override { return layout_.chunk_boundaries; }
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
    async::promise<std::string> creds_key() override;
    // With links: the array [row].
    async::promise<nd::array> request_links_info(std::int64_t row, storage::fetch_options options) override;
    // With links: the array [start, end].
    async::promise<nd::array> request_links_info_range(std::int64_t start, std::int64_t end,
                                                       storage::fetch_options options) override;

    async::promise<void> update_row(std::int64_t row_offset, nd::array new_value) override;
    async::promise<void> update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                     nd::array new_value) override;
    void set_metadata(const std::string& key, nd::array value) override;
    void create_index(const morvenic_core::index_type& index_type) override;
    void drop_index(const morvenic_core::index_type& index_type) override;

private:
    std::string name_;
    morvenic_core::type type_;
    std::vector<std::int64_t> values_;
    column_layout layout_;
    bool with_links_;
    // Empty until report_size() is called; being optional, it needs no reserved number to mean
    // "not set".
    std::optional<std::int64_t> reported_size_;
};

// A writable in-memory dataset over memory columns; it cannot be reopened,
// so its JSON description is an empty object.
class memory_dataset final : public heimdall::dataset {
public:
    // Takes the list as given, without comparing the lengths of the columns. The order of the list
    // fixes the column indices.
    explicit memory_dataset(std::vector<std::shared_ptr<memory_column>> columns) : columns_(std::move(columns)) {}

    icm::json to_json() const override { return icm::json::object(); }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column> get_column(std::int32_t index) const override;

    async::promise<void> append_row(row_values row) override;
    async::promise<void> append_rows(row_values rows) override;
    // An unknown column name does not throw from the call: the returned promise fails with
    // column_does_not_exist, so a caller sees the error only when it gets the result.
    async::promise<void> update_row(std::int64_t row_id, std::string column_name, nd::array new_value) override;
    async::promise<void> update_rows(std::int64_t start_row_id, std::int64_t end_row_id, std::string column_name,
                                     nd::array new_value) override;
    async::promise<void> update_row(std::int64_t row_id, row_values new_values) override;
    async::promise<void> update_rows(std::int64_t start_row_id, std::int64_t end_row_id,
                                     row_values new_values) override;
    void delete_row(std::int64_t row_id) override;
    void delete_rows(std::vector<std::int64_t> row_ids) override;
    void delete_rows(std::int64_t start_row_id, std::int64_t end_row_id) override;

private:
    // Const, yet it gives a column that can be changed: constness covers the list of pointers, not
    // the columns they point to. The reference is good only as long as something owns the column.
    memory_column& column_named(const std::string& name) const;

    std::vector<std::shared_ptr<memory_column>> columns_;
};

// A 64-bit integer column of generic type.
std::shared_ptr<memory_column> int_column(std::string name, std::vector<std::int64_t> values,
                                          column_layout layout = {});

// The value of a one-element integer array.
std::int64_t int_value(async::promise<nd::array> p);

} // namespace heimdall_test
