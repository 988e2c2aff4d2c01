#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morvenic_core/datafile/datafile_writer.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// Writes one video sample as a datafile of its own whose content is the
// video file exactly as given. New datafiles are named at the dataset root
// ("xx/<23 characters>.mp4"), whatever the path prefix.
class video_datafile_writer final : public datafile_writer {
public:
    video_datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix, nd::type element_type,
                          std::uint8_t compression);

    std::string new_datafile_path() override;
    // Row 0 of `rows` is the whole video file as one bytes value; its bytes
    // become the datafile unchanged. A null array or null row 0 fails with
    // nd::invalid_operation "Null array".
    async::promise<serialized_datafile> serialize(nd::array rows) override;

    [[nodiscard]] const nd::type& element_type() const noexcept { return element_type_; }
    [[nodiscard]] std::uint8_t compression() const noexcept { return compression_; }

private:
    nd::type element_type_;
    std::uint8_t compression_;
};

namespace impl {

// The datafile content of a video sample, on the calling thread.
serialized_datafile encode_video_datafile(const nd::array& rows);

} // namespace impl

} // namespace morvenic_core
