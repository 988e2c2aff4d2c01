#pragma once

#include <string>

#include "codecs/video_frame_extractor.hpp"

namespace py_core {

// The video frame extractor of the Python module: hands every request to
// the Python module `morvframe` (imported on each call) and turns its
// answers into native values. Any thread may call; each call takes the
// interpreter lock through the Python gate for its whole length, so calls
// are serialised with all other Python work. Failures are thrown from the
// call (a Python error as pybind11::error_already_set, a result of the wrong
// form as pybind11::cast_error); the returned promise is always fulfilled.
class video_frame_extractor final : public codecs::video_frame_extractor {
public:
    // morvframe.extract_frames(location, [indices...]) through numpy.asarray:
    // the array keeps numpy's shape and dtype, frames in selection order.
    async::promise<nd::array> extract_frames(const std::string& location,
                                             const icm::index_mapping_t<int>& selection) override;
    async::promise<nd::array> extract_frames(const std::string& location,
                                             const icm::index_mapping_t<long>& selection) override;
    // morvframe.get_info(location): a dict of numbers; missing keys read 0.
    async::promise<codecs::video_info> get_info(const std::string& location) override;
};

} // namespace py_core
