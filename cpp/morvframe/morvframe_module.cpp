// The Python module `morvframe`: the video decoding that the module's frame
// extractor calls, over the video library. Locations are local files (as
// the local and in-memory storage readers sign them).
//
//   get_info(location) -> dict of numbers: num_frames, height, width,
//       num_channels, fps, duration, time_base_num, time_base_den
//   extract_frames(location, indices) -> numpy uint8 array
//       [len(indices), height, width, 3], frames in the order of `indices`
//
// Decoding runs with the interpreter lock released. A frame index outside
// the video raises IndexError; anything else that is not a decodable local
// video raises RuntimeError.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/map_file.hpp"
#include "base/read_buffer.hpp"
#include "video/exception.hpp"
#include "video/frame_decoder.hpp"
#include "video/local_video.hpp"

namespace py = pybind11;

namespace {

video::stream_info read_info(const std::string& location)
{
    py::gil_scoped_release unlocked;
    const auto bytes = video::map_local_video(location);
    auto info = video::frame_decoder({bytes.data(), bytes.size()}).info();
    base::require_unchanged(bytes);
    return info;
}

py::dict get_info(const std::string& location)
{
    const auto info = read_info(location);
    py::dict d;
    d["num_frames"] = info.num_frames;
    d["height"] = info.height;
    d["width"] = info.width;
    d["num_channels"] = info.num_channels;
    d["fps"] = info.fps;
    d["duration"] = info.duration;
    d["time_base_num"] = info.time_base_num;
    d["time_base_den"] = info.time_base_den;
    return d;
}

py::array extract_frames(const std::string& location, const std::vector<std::int64_t>& indices)
{
    // The frame size is known only once the file is open, so the numpy
    // array is made between opening and decoding.
    std::unique_ptr<base::read_buffer> bytes;
    std::unique_ptr<video::frame_decoder> decoder;
    {
        py::gil_scoped_release unlocked;
        bytes = std::make_unique<base::read_buffer>(video::map_local_video(location));
        decoder = std::make_unique<video::frame_decoder>(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
        base::require_unchanged(*bytes);
    }
    const auto& info = decoder->info();
    py::array_t<std::uint8_t> frames({static_cast<py::ssize_t>(indices.size()), static_cast<py::ssize_t>(info.height),
                                      static_cast<py::ssize_t>(info.width), static_cast<py::ssize_t>(3)});
    std::uint8_t* out = frames.mutable_data();
    const auto size = static_cast<std::size_t>(frames.size());
    {
        py::gil_scoped_release unlocked;
        decoder->decode(indices, {out, size});
        // The frames were decoded from the mapping: a file cut meanwhile
        // may have given zeros for its packets.
        base::require_unchanged(*bytes);
    }
    return frames;
}

} // namespace

PYBIND11_MODULE(morvframe, m)
{
    m.doc() = "Video frame decoding for _morvenic";
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const video::frame_out_of_range& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        }
    });
    m.def("get_info", &get_info, py::arg("location"));
    m.def("extract_frames", &extract_frames, py::arg("location"), py::arg("indices"));
}
