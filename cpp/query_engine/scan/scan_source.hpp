#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/types.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/schema_view.hpp"
#include "nd/values/array.hpp"

namespace bifrost {
class async_prefetcher;
}

namespace query_engine {

// Materialised values of one column, kept by a source whose columns are
// prefetchable. A dataset view source marks no column so and keeps none.
struct scan_cached_chunk {
    std::vector<nd::array> arrays;
    std::vector<std::vector<std::uint8_t>> buffers;
};

struct scan_column_cache {
    scan_column_cache();
    scan_column_cache(const scan_column_cache&) = delete;
    scan_column_cache& operator=(const scan_column_cache&) = delete;
    // Destroys the prefetchers first (which stops them), then the entries.
    ~scan_column_cache();

    std::vector<std::vector<scan_cached_chunk>> entries;
    std::vector<std::unique_ptr<bifrost::async_prefetcher>> prefetchers;
};

// What the table function `morvenic_scan` reads a dataset through. Column
// indexes are `int`, row positions `int64_t`. The descriptive operations
// read immutable state and may be called from any engine thread; `value`
// blocks its caller on the main queue and must not run on the main-queue
// thread. The identity the table function takes is the source's address.
class scan_source {
public:
    scan_source() = default;
    scan_source(const scan_source&) = delete;
    scan_source& operator=(const scan_source&) = delete;
    virtual ~scan_source();

    virtual int column_count() const = 0;
    virtual std::string column_name(int i) const = 0;
    virtual duckdb::LogicalType column_engine_type(int i) const = 0;
    virtual bool column_nullable(int i) const = 0;
    virtual bool column_is_list(int i) const = 0;
    virtual bool column_is_opaque(int i) const = 0;
    virtual bool column_is_binary(int i) const = 0;
    virtual bool column_as_text(int i) const = 0;
    virtual bool column_is_video(int i) const = 0;
    virtual bool column_is_link(int i) const = 0;
    virtual bool column_is_prefetchable(int i) const = 0;
    virtual std::int64_t row_count() const = 0;
    // The committed rows, and the rows held in an uncommitted buffer.
    virtual std::int64_t scan_row_count() const = 0;
    virtual std::int64_t pending_row_count() const = 0;
    // The row identity shown in references for the row at `row`.
    virtual std::int64_t row_id(std::int64_t row) const = 0;
    virtual std::string link_dataset_id() const = 0;
    virtual std::string table_name() const = 0;
    // The dataset view behind the source; may be empty.
    virtual const std::shared_ptr<heimdall::dataset_view>& dataset_view() const = 0;
    virtual bool has_column(int i) const = 0;
    // Throws std::bad_weak_ptr when the view no longer holds the column.
    virtual std::shared_ptr<heimdall::column_view> column(int i) const = 0;
    // One sample read synchronously through the main queue.
    virtual nd::array value(int i, std::int64_t row) const = 0;
    virtual scan_column_cache& column_cache() = 0;
    virtual bool column_needs_fetch(int i) const = 0;
};

// The scan source over a dataset view; the only implementation. It shares the
// view and its schema and owns its (always empty) column cache.
class dataset_view_scan_source final : public scan_source {
public:
    dataset_view_scan_source(std::shared_ptr<heimdall::dataset_view> view, const std::string& name);
    ~dataset_view_scan_source() override;

    int column_count() const override;
    std::string column_name(int i) const override;
    duckdb::LogicalType column_engine_type(int i) const override;
    bool column_nullable(int i) const override;
    bool column_is_list(int i) const override;
    bool column_is_opaque(int i) const override;
    bool column_is_binary(int i) const override;
    bool column_as_text(int i) const override;
    bool column_is_video(int i) const override;
    bool column_is_link(int i) const override;
    bool column_is_prefetchable(int i) const override;
    std::int64_t row_count() const override;
    std::int64_t scan_row_count() const override;
    std::int64_t pending_row_count() const override;
    std::int64_t row_id(std::int64_t row) const override;
    std::string link_dataset_id() const override;
    std::string table_name() const override;
    const std::shared_ptr<heimdall::dataset_view>& dataset_view() const override;
    bool has_column(int i) const override;
    std::shared_ptr<heimdall::column_view> column(int i) const override;
    nd::array value(int i, std::int64_t row) const override;
    scan_column_cache& column_cache() override;
    bool column_needs_fetch(int i) const override;

private:
    std::shared_ptr<heimdall::dataset_view> view_;
    std::shared_ptr<heimdall::schema_view> schema_;
    std::string name_;
    scan_column_cache column_cache_;
};

} // namespace query_engine
