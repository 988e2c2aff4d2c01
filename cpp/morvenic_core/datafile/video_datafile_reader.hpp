#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/values/type.hpp"

namespace storage {
class reader;
} // namespace storage

namespace morvenic_core {

// Presents one stored video datafile as a lazy array of its frames, shape
// [frames, height, width, channels] of uint8, without reading the file: each
// read asks the storage reader for a URL of the object and the process's
// video frame extractor for the video's information; frames are decoded
// only when the array is read. Must be owned by a shared pointer.
class video_datafile_reader final : public datafile_reader {
public:
    // `usage` is shared by every array the reader makes, so the reader is
    // busy while one of them lives.
    video_datafile_reader(std::shared_ptr<storage::reader> storage, std::string path, std::uint64_t bytes,
                          nd::type element_type, std::uint8_t compression, std::uint32_t rows,
                          std::shared_ptr<int> usage);

    [[nodiscard]] bool is_busy() const override { return usage_ && usage_.use_count() > 1; }
    [[nodiscard]] std::uint64_t memory_estimate() const override { return bytes_; }

    // The whole video, whatever the row or the bounds.
    async::promise<nd::array> value(std::int32_t row) override;
    async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) override;
    // Of a datafile of stored size 0: a null array of the element type,
    // without touching storage. URL and extractor failures arrive in the
    // promise.
    async::promise<nd::array> all_values() override;

    // Shapes and stored bytes are not offered: each throws
    // std::runtime_error "Not implemented" from the call.
    async::promise<nd::array> shape(std::int32_t row) override;
    async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_shapes() override;
    async::promise<nd::array> bytes(std::int32_t row) override;
    async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_bytes() override;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] std::uint8_t compression() const noexcept { return compression_; }
    [[nodiscard]] std::uint32_t rows() const noexcept { return rows_; }

private:
    std::shared_ptr<storage::reader> storage_;
    std::string path_;
    std::uint64_t bytes_;
    nd::type element_type_;
    std::uint8_t compression_;
    std::uint32_t rows_;
    std::shared_ptr<int> usage_;
};

} // namespace morvenic_core
