#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "async/shared_promise.hpp"
#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_source.hpp"
#include "morvenic_core/datafile/datafile_header.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/files/header_info.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// Reads a chunkV2 datafile whose rows differ in shape: its serialised
// header lists every row's shape and byte offset. The header is read and
// parsed once before any single-row or shape answer; each single row is then
// read on its own. Ranges of text rows may go straight into memory of an
// array allocator; every other range, and all rows, come from the whole
// datafile, deserialised once. Must be owned by a shared pointer.
class chunk_datafile_reader_v2_dynamic final : public datafile_reader {
public:
    // `file_length` below 1: the datafile is the whole object at
    // `header.meta.path`.
    chunk_datafile_reader_v2_dynamic(std::shared_ptr<storage::reader> storage, nd::type element_type,
                                     datafile_header header, std::uint32_t size, std::int64_t file_offset,
                                     std::int64_t file_length);

    [[nodiscard]] bool is_busy() const override { return false; }
    [[nodiscard]] std::uint64_t memory_estimate() const override { return source_.bytes(); }

    async::promise<nd::array> value(std::int32_t row) override;
    // Before the header is loaded, finds the row in the header's bytes
    // without building its tables (locate_v2_row) and keeps nothing; once
    // it is loaded, or when the bytes do not show the row, value(row).
    async::promise<nd::array> lone_value(std::int32_t row) override;
    // Starts the read of the header's bytes, which the lone rows then find
    // themselves in (as above) instead of each reading them after the call.
    // The bytes are kept for the reader's life; a read that failed is not
    // kept: the next lone row reads them again, and keeps them.
    void expect_lone_values() override;
    async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_values() override;

    // Arrays of the element dtype and the rows' shapes without data.
    async::promise<nd::array> shape(std::int32_t row) override;
    async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_shapes() override;

    // The same as the value reads: the rows are stored uncompressed.
    async::promise<nd::array> bytes(std::int32_t row) override;
    async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_bytes() override;

private:
    std::shared_ptr<chunk_datafile_reader_v2_dynamic> shared_self()
    {
        return std::static_pointer_cast<chunk_datafile_reader_v2_dynamic>(shared_from_this());
    }
    async::promise<nd::array> rows_of_whole(std::int64_t start, std::int64_t end);
    // Text rows [start, end) in one read into memory of the allocator, or
    // from the whole datafile when the allocator declines or a row is not
    // plain text.
    async::promise<nd::array> strings_into_allocator(std::shared_ptr<nd::array_allocator> allocator, std::int64_t start,
                                                     std::int64_t end);
    // The empty array of the shapes of rows [start, end).
    async::promise<nd::array> shapes_of(std::int64_t start, std::int64_t end);

    // The header's bytes for a lone row: those read ahead (read again when
    // that read failed), or read now for this row alone.
    async::promise<base::read_buffer> lone_header_bytes();

    impl::v2_datafile_source source_;
    nd::type element_type_;
    std::uint32_t size_;
    std::mutex ahead_mutex_;
    // The header's bytes read on expect_lone_values.
    std::optional<async::shared_promise<base::read_buffer>> ahead_;
};

} // namespace morvenic_core
