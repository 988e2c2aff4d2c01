#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "icm/shape.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_source.hpp"
#include "morvenic_core/datafile/datafile_header.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/files/header_info.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// Reads a chunkV2 datafile whose rows all have one shape: the serialised
// header is followed by the rows back to back at a fixed stride, so single
// rows and runs of rows are read directly from their bytes, and shapes come
// from the record without any read. Whole-array reads deserialise the
// datafile once. Rows of str, object or bytes elements have no fixed
// stride; for them every value is taken from the whole array. Must be owned
// by a shared pointer.
class chunk_datafile_reader_v2_static final : public datafile_reader {
public:
    // `header` describes the stored object and its layout (its sequence
    // record, if any, is kept as given); `file_length` below 1: the datafile
    // is the whole object at `header.meta.path`.
    chunk_datafile_reader_v2_static(std::shared_ptr<storage::reader> storage, nd::type element_type,
                                    datafile_header header, std::uint32_t size, std::int64_t file_offset,
                                    std::int64_t file_length);

    [[nodiscard]] bool is_busy() const override { return false; }
    [[nodiscard]] std::uint64_t memory_estimate() const override { return source_.bytes(); }

    async::promise<nd::array> value(std::int32_t row) override;
    async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_values() override;

    // Arrays of the element dtype and the row (or range) shape without data.
    async::promise<nd::array> shape(std::int32_t row) override;
    async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_shapes() override;

    // The same as the value reads: the rows are stored uncompressed.
    async::promise<nd::array> bytes(std::int32_t row) override;
    async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_bytes() override;

private:
    std::shared_ptr<chunk_datafile_reader_v2_static> shared_self()
    {
        return std::static_pointer_cast<chunk_datafile_reader_v2_static>(shared_from_this());
    }
    // Whether rows can be read at a fixed stride (numeric and bool dtypes).
    [[nodiscard]] bool has_fixed_stride() const noexcept;
    // Row shape and stride from the record's shape; throws for a shape
    // without rows or with extents that cannot describe stored bytes.
    [[nodiscard]] icm::shape row_shape() const;
    [[nodiscard]] std::int64_t row_stride(const icm::shape& row_shape) const;
    [[nodiscard]] icm::shape range_shape(std::int64_t rows) const;
    // [data start + start × stride, data start + end × stride).
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> byte_range(std::int64_t start, std::int64_t end,
                                                                   std::int64_t stride) const;
    // Rows [start, end) read into memory of the allocator.
    async::promise<nd::array> read_into_allocator(std::int64_t start, std::int64_t end, icm::shape shape);
    async::promise<nd::array> rows_of_whole(std::int64_t start, std::int64_t end);

    impl::v2_datafile_source source_;
    nd::type element_type_;
    icm::shape shape_;
    std::uint32_t size_;
};

} // namespace morvenic_core
