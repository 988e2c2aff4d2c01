#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "nd/values/eval.hpp"
#include "py_core/python_gate.hpp"
#include "py_core/video_frame_extractor.hpp"
#include "python_test_scope.hpp"

namespace py = pybind11;

namespace {

// Installs a stand-in `morvframe` whose answers the test writes in Python;
// `calls` records the arguments of each call.
void install_decoder(const char* get_info_body, const char* extract_body)
{
    python_test::ensure_interpreter();
    py_core::open_python_gate();
    // The functions defined through this scope outlive it: a Python function keeps its globals
    // dictionary alive, and `m` is looked up there on each call.
    python_test::scope s;
    // Python's import takes a module found in sys.modules without searching further. Each install
    // adds a new module, so `calls` starts out empty.
    s.run("import sys, types\n"
          "m = types.ModuleType('morvframe')\n"
          "m.calls = []\n"
          "sys.modules['morvframe'] = m\n");
    // Each body is placed after a four-space indent, so it should be a single line; further lines
    // would have to bring their own indent. The joined string is a temporary that lives until run
    // returns, which keeps the c_str pointer valid.
    s.run((std::string("def get_info(location):\n    m.calls.append(('info', location))\n    ") + get_info_body +
           "\nm.get_info = get_info\n"
           "def extract_frames(location, indices):\n    m.calls.append(('frames', location, indices))\n    " +
           extract_body + "\nm.extract_frames = extract_frames\n")
              .c_str());
}

// Returns the live list of the module installed now, not a copy, so it has to be fetched again
// after another install.
py::list calls()
{
    return py::module_::import("morvframe").attr("calls");
}

TEST(video_frame_extractor, reads_the_information_as_truncated_numbers)
{
    struct info_case {
        const char* answer;
        codecs::video_info expected;
    };
    // Numbers are cut toward zero: 10.9 becomes 10 and -3.9 becomes -3, and True counts as 1.
    // Missing keys leave zero, and a bytes key works like a text key. 2.0**64 is one above the
    // largest uint64 and is held at that maximum, while 2.0**63 fits exactly. In the expected
    // values the width comes before the height.
    const std::vector<info_case> cases = {
        {"return {'num_frames': 10.9, 'height': 480, 'width': 640, 'num_channels': 3, 'duration': 20.5,"
         " 'time_base_num': 1, 'time_base_den': 12800}",
         {0, 640, 480, 10, 3, 0.0, 20, 1, 12800}},
        {"return {b'num_frames': 2, 'fps': 29.97, 'time_base_num': -3.9, 'height': True}",
         {0, 0, 1, 2, 0, 29.97, 0, -3, 0}},
        {"return {'num_frames': 2.0**64, 'duration': 2.0**63}",
         {0, 0, 0, std::numeric_limits<std::uint64_t>::max(), 0, 0.0, std::uint64_t{1} << 63, 0, 0}},
        {"return {}", {}},
    };
    // One extractor serves all the installs, so the check of `calls` passes only if get_info finds
    // the current module each time.
    py_core::video_frame_extractor extractor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        install_decoder(c.answer, "return []");
        EXPECT_EQ(extractor.get_info("/data/v.mp4").get(), c.expected);
        EXPECT_EQ(py::repr(calls()).cast<std::string>(), "[('info', '/data/v.mp4')]");
    }
}

TEST(video_frame_extractor, answers_of_the_wrong_form_fail_with_the_cast_error)
{
    py_core::video_frame_extractor extractor;
    for (const char* answer : {"return None", "return [1, 2]", "return {'fps': 'fast'}", "return {3: 1}"}) {
        SCOPED_TRACE(answer);
        install_decoder(answer, "return []");
        try {
            (void)extractor.get_info("v.mp4");
            ADD_FAILURE() << "no exception";
        } catch (const py::cast_error& e) {
            // rfind with position 0 can match only at the start, so this tests a prefix without
            // searching the rest of the text.
            EXPECT_EQ(std::string(e.what()).rfind("Unable to cast Python instance of type ", 0), 0u) << e.what();
        }
        // A Python error left pending after the C++ exception was caught could surface in a later,
        // unrelated Python call.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST(video_frame_extractor, sends_the_selected_indices_and_keeps_numpys_shape)
{
    // Each index i gives a 1 x 1 x 2 frame holding i and i + 1, so the values show which frame
    // stands at each position.
    install_decoder("return {}", "return [[[[i, i + 1]]] for i in indices]");
    py_core::video_frame_extractor extractor;
    struct selection_case {
        std::string name;
        std::function<nd::array()> call;
        std::string sent;
    };
    // slice(2, 8, 3) selects 2 and 5, as the end 8 is excluded. The list keeps its order and its
    // repeated 7.
    const std::vector<selection_case> cases = {
        {"slice of 32-bit indices",
         [&] { return extractor.extract_frames("v.mp4", icm::index_mapping_t<int>::slice(2, 8, 3)).get(); },
         "[('frames', 'v.mp4', [2, 5])]"},
        {"list of 64-bit indices",
         [&] {
             return extractor.extract_frames("v.mp4", icm::index_mapping_t<long>::list({7, 0, 7})).get();
         },
         "[('frames', 'v.mp4', [7, 0, 7])]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        py::module_::import("morvframe").attr("calls") = py::list();
        const nd::array frames = nd::eval(c.call());
        EXPECT_EQ(py::repr(calls()).cast<std::string>(), c.sent);
        ASSERT_EQ(frames.shape()[1], 1);
        ASSERT_EQ(frames.shape()[2], 1);
        ASSERT_EQ(frames.shape()[3], 2);
        EXPECT_EQ(frames.dtype(), nd::dtype::int64);
        // Takes the indices from the first recorded call: element 0 is the tag 'frames', 1 the
        // location and 2 the index list.
        const auto first = calls()[0].cast<py::tuple>()[2].cast<std::vector<long>>();
        ASSERT_EQ(frames.shape()[0], static_cast<std::int64_t>(first.size()));
        for (std::size_t k = 0; k < first.size(); ++k) {
            // Two values per frame put frame k at the flat positions 2k and 2k + 1. For [2, 5] the
            // four values are 2, 3, 5, 6.
            EXPECT_EQ(frames.value<std::int64_t>(2 * k), first[k]);
            EXPECT_EQ(frames.value<std::int64_t>(2 * k + 1), first[k] + 1);
        }
    }
}

TEST(video_frame_extractor, python_errors_reach_the_caller_as_they_were_raised)
{
    install_decoder("raise KeyError('no such video')", "raise ValueError('decoder broke')");
    py_core::video_frame_extractor extractor;
    try {
        (void)extractor.get_info("v.mp4");
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_KeyError));
    }
    try {
        (void)extractor.extract_frames("v.mp4", icm::index_mapping_t<int>::single_index(0));
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
    }
    // A module that cannot be imported is the import's error.
    py::module_::import("sys").attr("modules")["morvframe"] = py::none();
    // None in sys.modules makes Python's import raise ModuleNotFoundError, a subclass of
    // ImportError, so matches accepts it. The entry stays None until install_decoder replaces it.
    try {
        (void)extractor.get_info("v.mp4");
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ImportError));
    }
}

} // namespace
