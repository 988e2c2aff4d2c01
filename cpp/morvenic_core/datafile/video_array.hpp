#pragma once

#include <memory>
#include <string>

#include "codecs/video_frame_extractor.hpp"
#include "nd/values/array.hpp"

namespace morvenic_core {

class video_datafile_reader;

namespace impl {

// The lazy array of a stored video's frames: uint8, shape [num_frames,
// height, width, num_channels] from `info`, nothing decoded when made. Each
// read of pixels asks the process's current extractor for exactly the
// frames it needs and blocks its thread until they arrive: one frame for an
// element or a sub-array, one request for a range, a stride or eval.
// Nothing is cached. The array keeps `reader` and `usage` alive.
nd::array make_video_array(std::shared_ptr<video_datafile_reader> reader, std::string url,
                           const codecs::video_info& info, std::shared_ptr<int> usage);

} // namespace impl

} // namespace morvenic_core
