// Writes a sample video to standard output, for the Python tests:
//   morvenic_sample_video FRAMES WIDTH HEIGHT
// The colours of frame k are those of test_video::left_colour(k) and
// right_colour(k).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/video/sample_video.hpp"

int main(int argc, char** argv)
{
    test_video::sample_options options;
    if (argc == 4) {
        options.frames = std::atoi(argv[1]);
        options.width = std::atoi(argv[2]);
        options.height = std::atoi(argv[3]);
    } else if (argc != 1) {
        std::fputs("usage: morvenic_sample_video [FRAMES WIDTH HEIGHT]\n", stderr);
        return 2;
    }
    try {
        const auto bytes = test_video::make_sample_video(options);
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
