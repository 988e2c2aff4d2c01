#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "icm/shape.hpp"
#include "morvenic_core/datafile/datafile_format.hpp"
#include "morvenic_core/datafile/datafile_header.hpp"
#include "morvenic_core/statistics.hpp"
#include "nd/files/header_info.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"
#include "storage/dispatch/records.hpp"

namespace morvenic_core {

// True when at least one of the first three counters is not zero.
bool statistics_present(const column_statistics& statistics) noexcept;

// The statistics of a datafile's values, computed when first asked for
// instead of when the datafile is written: the values are kept until then
// and released after. Concurrent first reads compute once, under the lock;
// the others wait for that result.
class deferred_statistics {
public:
    // `nullable_pairs`: the values are a nullable column's stored pairs.
    deferred_statistics(nd::array values, nd::type element_type, bool nullable_pairs = false) noexcept;

    // compute_column_statistics (or compute_nullable_column_statistics) of
    // the values and element type.
    [[nodiscard]] const column_statistics& get() const;

private:
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_{false};
    mutable nd::array values_;
    nd::type element_type_;
    bool nullable_pairs_ = false;
    mutable column_statistics statistics_;
};

// A handle to one stored datafile (a whole object, or the byte range
// [file_offset, file_offset + file_length) of one). Copies share one record
// that never changes after it is built, so handles cross threads freely.
class datafile {
public:
    struct data {
        std::string path;
        std::uint64_t bytes = 0;
        // Nanoseconds since the Unix epoch; 0 when read from JSON.
        std::int64_t last_modified = 0;
        std::string checksum;
        icm::shape shape;
        std::int32_t header_size = 0;
        bool is_static = false;
        bool has_schema = false;
        std::unique_ptr<const nd::sequence_record> sequence;
        datafile_format format;
        // Rows; never above 2^31 - 1.
        std::int64_t size = 0;
        // The statistics written with the datafile (and with its
        // descriptor); empty when they are deferred.
        column_statistics statistics;
        // Set for a datafile whose statistics are computed on first read;
        // they are never written with its descriptor.
        std::shared_ptr<const deferred_statistics> deferred;
        std::uint64_t file_offset = 0;
        std::uint64_t file_length = 0;
    };

    // Holds no record.
    datafile() noexcept = default;
    datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows);
    datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows,
             std::uint64_t file_offset, std::uint64_t file_length);
    datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows,
             column_statistics statistics, std::uint64_t file_offset, std::uint64_t file_length);
    // Statistics computed from `deferred` when first read.
    datafile(storage::resource_meta meta, nd::header_info info, datafile_format format, std::int32_t rows,
             std::shared_ptr<const deferred_statistics> deferred);
    explicit datafile(std::shared_ptr<const data> record) noexcept : record_(std::move(record)) {}

    [[nodiscard]] explicit operator bool() const noexcept { return record_ != nullptr; }
    [[nodiscard]] const data& operator*() const noexcept { return *record_; }
    [[nodiscard]] const data* operator->() const noexcept { return record_.get(); }
    [[nodiscard]] const std::shared_ptr<const data>& record() const noexcept { return record_; }

    // The statistics of the datafile's values: the written ones, or the
    // deferred ones, computed on the first call.
    [[nodiscard]] const column_statistics& statistics() const
    {
        return record_->deferred ? record_->deferred->get() : record_->statistics;
    }
    [[nodiscard]] bool has_statistics() const { return statistics_present(statistics()); }
    // The row count as readers and writers use it.
    [[nodiscard]] std::int32_t row_count() const noexcept { return static_cast<std::int32_t>(record_->size); }

private:
    std::shared_ptr<const data> record_;
};

// Reads one descriptor object: the current form ("f2"/"formatV2") or the
// first form ("format" with "t"/"type"). Throws icm::exception "Key not
// found" for a missing required key and the JSON library's errors for values
// of the wrong type or range; a row count or header size that does not fit
// 0 to 2^31 - 1, and a byte range whose end passes 2^64, are out of range.
datafile datafile_from_json(const icm::const_simd_json& document);

// The current form with short keys: "p", "c", "f2", "s", "b", "st", "hs",
// "h", "sh", then "cs" when statistics are present and "fo", "fl" when
// either is not zero.
icm::json datafile_to_json(const datafile& file);

namespace impl {

// [] for no dimensions, [-2] for the dynamic shape, else the extents.
icm::json shape_to_json(const icm::shape& shape);
// An array of signed integers by the shape-list rule; a value that is not an
// array gives no dimensions.
icm::shape shape_from_json(const icm::const_simd_json& value);
// An integer from 0 to 2^31 - 1 (row counts and header sizes); others are
// out of range.
std::int32_t read_count32(const icm::const_simd_json& value);

} // namespace impl

} // namespace morvenic_core
