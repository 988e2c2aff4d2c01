#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morvenic_core/datafile/chunk_datafile_reader_v2_source.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// Reads a chunkV2 datafile of struct rows. A struct row cannot be decoded
// on its own: every value read works on the whole datafile, deserialised
// once, while shapes need only the serialised header. An array allocator is
// never used. Must be owned by a shared pointer.
class chunk_datafile_reader_v2_struct final : public datafile_reader {
public:
    // `file_length` below 1: the datafile is the whole object at `path`.
    chunk_datafile_reader_v2_struct(std::shared_ptr<storage::reader> storage, nd::type element_type, std::string path,
                                    std::uint64_t bytes, std::int64_t header_size, std::uint32_t size,
                                    std::int64_t file_offset, std::int64_t file_length);

    [[nodiscard]] bool is_busy() const override { return false; }
    [[nodiscard]] std::uint64_t memory_estimate() const override { return source_.bytes(); }

    async::promise<nd::array> value(std::int32_t row) override;
    async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_values() override;

    // Arrays of the element dtype and the rows' shapes without data.
    async::promise<nd::array> shape(std::int32_t row) override;
    async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_shapes() override;

    // The same as the value reads.
    async::promise<nd::array> bytes(std::int32_t row) override;
    async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_bytes() override;

private:
    std::shared_ptr<chunk_datafile_reader_v2_struct> shared_self()
    {
        return std::static_pointer_cast<chunk_datafile_reader_v2_struct>(shared_from_this());
    }
    template <typename F>
    async::promise<nd::array> after_header(F&& shapes);
    // Whether the rows are sequences of structs rather than structs.
    [[nodiscard]] bool holds_sequences() const noexcept;

    impl::v2_datafile_source source_;
    nd::type element_type_;
    std::uint32_t size_;
};

} // namespace morvenic_core
